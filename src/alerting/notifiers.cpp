/*
 * Shared sending machinery for notifiers. Notifiers owns the options, clock, templates and a
 * default HTTP client with 5-second timeouts that follows redirects. It starts detached sender
 * threads, counts them under mu_, and lets a caller wait until the count reaches zero.
 * postIncidentAlert adds a bounded retry loop for incident services.
 */
#include "alerting/notifiers.h"

#include <exception>
#include <stop_token>
#include <system_error>
#include <thread>

#include "util/log.h"

namespace alerting {
namespace {

constexpr std::chrono::milliseconds kClientTimeout{5000};

util::http::Client makeClient(const NotifierOptions& opts, std::chrono::milliseconds timeout, bool redirects) {
  util::http::ClientOptions o;
  o.timeout = timeout;
  // The connect phase gets the same limit as the whole request; the CA file comes from the
  // options.
  o.connect_timeout = timeout;
  o.follow_redirects = redirects;
  o.ca_file = opts.addresses.CaFile;
  return util::http::Client(o);
}

}  // namespace

Notifiers::Notifiers(NotifierOptions opts, std::shared_ptr<util::Clock> clock)
    : opts_(std::move(opts)),
      clock_(std::move(clock)),
      templates_(tmpl::Builder().Build()),
      client_(makeClient(opts_, kClientTimeout, true)) {}

util::http::Client Notifiers::NewClient(std::chrono::milliseconds timeout, bool followRedirects) const {
  return makeClient(opts_, timeout, followRedirects);
}

void Notifiers::Sleep(std::chrono::nanoseconds d) const {
  // A default stop_token never requests a stop, so the sleep always runs its full length.
  clock_->SleepUntil(clock_->Now() + d, std::stop_token());
}

void Notifiers::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // The count is raised before the thread exists, so WaitIdle cannot see zero between Spawn and
    // the thread's start.
    senders_++;
  }
  try {
    // self keeps the Notifiers alive until the thread ends; exceptions are caught so the count is
    // still lowered.
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        util::Logf("alerter: sender thread failed: {}", e.what());
      }
      util::http::ReleaseThreadState();
      self->SenderEnded();
    }).detach();
  } catch (const std::system_error& e) {
    util::Logf("alerter: cannot start a sender thread: {}", e.what());
    // When the thread cannot be created, the count raised above is undone.
    SenderEnded();
  }
}

void Notifiers::SenderEnded() {
  std::lock_guard lock(mu_);
  senders_--;
  // Every waiter wakes and rechecks the count.
  idle_.notify_all();
}

bool Notifiers::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns false if senders remain when the limit runs out.
  return idle_.wait_for(lock, limit, [&] { return senders_ == 0; });
}

void WarnNotConfigured(std::string_view name) {
  util::Logf("warning: {} referred to in notification rule but not configured, ignoring", name);
}

void WarnUnknown(std::string_view what, const std::string& name) {
  util::Logf("warning: unknown {} [{}] referred to in notification rule, ignoring", what, name);
}

Delivery postIncidentAlert(const Notifiers& n, const util::http::Client& client, const util::http::Request& req,
                           std::string_view name, std::string_view who,
                           const std::function<std::string(std::string)>& redact) {
  // Only transport errors retry, with a pause between attempts but none after the last. Any HTTP
  // response ends the loop, with its status classified by DeliveryOf.
  for (int attempt = 1; attempt <= kIncidentAttempts; attempt++) {
    util::http::Response resp;
    if (util::Error e = client.Do(req, &resp)) {
      // Error messages go through redact, since they may contain the URL.
      util::Logf("{}: {}: request: {}", name, who, redact(e.Message()));
      util::Logf("{}: failed attempt {}/{}", name, attempt, kIncidentAttempts);
      if (attempt < kIncidentAttempts) n.Sleep(kIncidentRetryPause);
      continue;
    }
    const Delivery d = DeliveryOf(resp.status, resp.status >= 200 && resp.status <= 299);
    if (d != Delivery::kDelivered) {
      util::Logf("{}: {}: failed HTTP code {}, response was:\n{}", name, who, resp.status, resp.body);
    }
    return d;
  }
  return Delivery::kFailed;
}

}  // namespace alerting
