// The process's one alerting instance behind the operations of alerting.h.
// Start builds it (store, evaluator, notifiers, router, alerter); it stays
// after Stop, so the web layer, which stops later, keeps working with it.
#include "alerting/alerting.h"

#include <memory>
#include <mutex>

#include "alerting/alerter.h"
#include "alerting/evaluator.h"
#include "alerting/notifiers.h"
#include "alerting/routing.h"
#include "alerting/store.h"

namespace alerting {
namespace {

struct Instance {
  std::shared_ptr<Evaluator> evaluator;
  std::shared_ptr<Notifiers> notifiers;
  std::unique_ptr<Alerter> alerter;  // absent before Start
};

std::mutex g_mu;
// Guarded by g_mu: the instance; replaced by Start, never reset.
std::shared_ptr<Instance> g_instance;

// The current instance; before Start one with the default settings.
std::shared_ptr<Instance> instance() {
  std::lock_guard lock(g_mu);
  if (!g_instance) {
    auto in = std::make_shared<Instance>();
    in->evaluator = std::make_shared<Evaluator>(std::make_shared<DalStore>(), util::SystemClock());
    in->notifiers = std::make_shared<Notifiers>(NotifierOptions{}, util::SystemClock());
    g_instance = std::move(in);
  }
  return g_instance;
}

}  // namespace

util::Error Start(bool debug, models::MailConfigStatic mail, models::NotifierConfigStatic notify,
                  std::chrono::nanoseconds runInterval) {
  auto clock = util::SystemClock();
  auto store = std::make_shared<DalStore>();
  NotifierOptions opts;
  opts.debug = debug;
  opts.mail = std::move(mail);
  opts.addresses = std::move(notify);
  auto in = std::make_shared<Instance>();
  in->notifiers = std::make_shared<Notifiers>(std::move(opts), clock);
  if (util::Error e = in->notifiers->StartEmail()) return e;
  in->evaluator = std::make_shared<Evaluator>(store, clock);
  auto router = std::make_shared<Router>(store, in->notifiers);
  const auto interval = runInterval > std::chrono::nanoseconds::zero() ? runInterval : Alerter::kRunInterval;
  in->alerter = std::make_unique<Alerter>(in->evaluator, router, clock, interval);
  {
    std::lock_guard lock(g_mu);
    g_instance = in;
  }
  in->alerter->Start();
  return {};
}

void Stop() {
  std::shared_ptr<Instance> in = instance();
  if (in->alerter) in->alerter->Stop();
}

std::pair<std::optional<models::GraphBreachInfo>, util::Error> CheckGraph(models::Graph g) {
  return instance()->evaluator->CheckGraph(g);
}

util::Error UpdateOneGraph(std::uint64_t id) { return instance()->evaluator->UpdateOneGraph(id); }

models::EmailContentData GetState() {
  std::shared_ptr<Instance> in = instance();
  return in->alerter ? in->alerter->GetState() : models::EmailContentData{};
}

std::string TestEmail(models::NDEmail dest) { return alerting::TestEmail(*instance()->notifiers, dest); }

std::string TestHipChat(const std::string& room, const std::string& token, const std::string& server) {
  return alerting::TestHipChat(*instance()->notifiers, room, token, server);
}

std::string TestSlack(const std::string& channel, const std::string& url) {
  return alerting::TestSlack(*instance()->notifiers, channel, url);
}

std::string TestPB(const std::string& token) { return alerting::TestPB(*instance()->notifiers, token); }

std::string TestWebhook(const std::string& url) { return alerting::TestWebhook(*instance()->notifiers, url); }

}  // namespace alerting
