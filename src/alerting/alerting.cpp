// The Alerting object behind alerting.h. Start builds the configured parts
// (notifiers, router, alerter) and puts them in place of the default ones.
#include "alerting/alerting.h"

#include "alerting/alerter.h"
#include "alerting/evaluator.h"
#include "alerting/routing.h"

namespace alerting {

struct Alerting::Parts {
  std::shared_ptr<Evaluator> evaluator;
  std::shared_ptr<Notifiers> notifiers;
  std::unique_ptr<Alerter> alerter;  // absent before Start
};

Alerting::Alerting(AlertingOptions opts, dal::Queues storage)
    // opts is copied, not moved: the store takes its series queries, and the
    // order in which the arguments are made is not fixed.
    : Alerting(opts, std::make_shared<DalStore>(std::move(storage), opts.series), util::SystemClock()) {}

Alerting::Alerting(AlertingOptions opts, std::shared_ptr<Store> store, std::shared_ptr<util::Clock> clock)
    : opts_(std::move(opts)), store_(std::move(store)), clock_(std::move(clock)) {
  auto p = std::make_shared<Parts>();
  p->evaluator = std::make_shared<Evaluator>(store_, clock_);
  // Test sends may come before Start (the web servers start first): they go
  // with the configured settings and templates, never a built-in address.
  // A template that cannot be loaded is said by Start.
  p->notifiers = std::make_shared<Notifiers>(opts_.notifiers, clock_);
  (void)p->notifiers->LoadTemplates();
  parts_ = std::move(p);
}

Alerting::~Alerting() = default;

std::shared_ptr<Alerting::Parts> Alerting::PartsInUse() const {
  std::lock_guard lock(mu_);
  return parts_;
}

util::Error Alerting::Start() {
  auto p = std::make_shared<Parts>();
  p->notifiers = std::make_shared<Notifiers>(opts_.notifiers, clock_);
  if (util::Error e = p->notifiers->StartEmail()) return e;
  p->evaluator = std::make_shared<Evaluator>(store_, clock_);
  auto router = std::make_shared<Router>(store_, p->notifiers);
  const auto interval =
      opts_.runInterval > std::chrono::nanoseconds::zero() ? opts_.runInterval : Alerter::kRunInterval;
  p->alerter = std::make_unique<Alerter>(p->evaluator, router, clock_, interval);
  {
    std::lock_guard lock(mu_);
    parts_ = p;
  }
  p->alerter->Start();
  return {};
}

void Alerting::Stop() {
  std::shared_ptr<Parts> p = PartsInUse();
  if (p->alerter) p->alerter->Stop();
}

std::pair<std::optional<models::GraphBreachInfo>, util::Error> Alerting::CheckGraph(const models::Graph& g) const {
  return PartsInUse()->evaluator->CheckGraph(g);
}

util::Error Alerting::UpdateOneGraph(std::uint64_t id) const { return PartsInUse()->evaluator->UpdateOneGraph(id); }

models::EmailContentData Alerting::GetState() const {
  std::shared_ptr<Parts> p = PartsInUse();
  return p->alerter ? p->alerter->GetState() : models::EmailContentData{};
}

std::shared_ptr<Notifiers> Alerting::NotifiersInUse() const { return PartsInUse()->notifiers; }

}  // namespace alerting
