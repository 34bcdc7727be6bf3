// A test fixture that runs the real scheduler against real storage in a
// temporary folder: services are added to main.db, cycles are driven by a
// manual clock (the period is injected), and the fetch logs, dashboards and
// stored metrics are read back through storage; every sample value handed
// to storage is also kept (Reported) so tests can compare cycles.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/main_db.h"
#include "dal/series_table.h"
#include "dal/services.h"
#include "dal/sources.h"
#include "servers.h"
#include "services/services.h"
#include "util/clock.h"

namespace services_test {

class ScheduledServices : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<dal::Storage>(dal::StorageOptions{dir_.Path() + "/"});
    ASSERT_FALSE(storage_->Start());
    started_ = true;
  }
  void TearDown() override {
    if (agent_) agent_->Stop();
    agent_.reset();
    if (started_) storage_->Fini();
  }

  void Add(const std::string& name, std::uint64_t type, const std::string& config) {
    models::Service s;
    s.Name = name;
    s.Type = type;
    s.Config = config;
    ASSERT_FALSE(storage_->Queues().PostAndWait([s](dal::MainDB& db) { return db.CrossTable().AddService(s); })) << name;
  }

  // Runs n scheduler cycles and waits until their jobs and storage posts are done.
  void Cycles(int n) {
    if (!agent_) {
      clock_ = std::make_shared<util::ManualClock>(util::UnixSeconds(std::chrono::system_clock::now()));
      services::AgentOptions o;
      o.storage = storage_->Queues();
      o.clock = clock_;
      o.reporter = services::StorageReporter(storage_->Queues());
      o.reporter.metric = [this, store = o.reporter.metric](const std::string& service, const std::string& metric,
                                                            std::uint64_t ts, double value) {
        {
          std::lock_guard lock(reported_mu_);
          reported_[service + "/" + metric].push_back(value);
        }
        store(service, metric, ts, value);
      };
      agent_ = std::make_unique<services::ServiceAgent>(std::move(o));
      agent_->Start();
    }
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(clock_->AwaitSleepers(1));
      clock_->Advance(std::chrono::seconds(60));
      ASSERT_TRUE(clock_->AwaitSleepers(1));
      ASSERT_TRUE(agent_->WaitIdle(std::chrono::seconds(60)));
    }
    Barrier();
  }

  // Waits until every post made so far on both storage queues has run.
  void Barrier() {
    const dal::Queues queues = storage_->Queues();
    using PostFn = util::Error (dal::Queues::*)(dal::processFunc) const;
    for (PostFn post : {static_cast<PostFn>(&dal::Queues::PostToBulk), static_cast<PostFn>(&dal::Queues::Post)}) {
      std::promise<void> p;
      auto f = p.get_future();
      ASSERT_FALSE((queues.*post)([&p] { p.set_value(); }));
      f.wait();
    }
  }

  std::map<std::string, models::Service> Services() {
    auto [list, err] = services::getServices(storage_->Queues());
    EXPECT_FALSE(err);
    std::map<std::string, models::Service> out;
    for (auto& s : list) out[s.Name] = s;
    return out;
  }

  // The titles of the graphs on a source's own dashboard, in order.
  // The source's own dashboard as storage keeps it.
  models::Dashboard Dash(const std::string& source) {
    auto [dash, err] = storage_->Queues().PostAndWait([source](dal::MainDB& db) -> std::pair<models::Dashboard, util::Error> {
      auto [src, e] = db.Sources().GetSource(source);
      if (e) return {{}, e};
      return db.Dashboards().GetDash(src.DashId);
    });
    EXPECT_FALSE(err) << source << ": " << err.Message();
    return dash;
  }
  std::vector<std::string> DashGraphs(const std::string& source) {
    std::vector<std::string> names;
    for (const auto& g : Dash(source).Graphs) names.push_back(g.Name);
    return names;
  }

  // The values of one service's metric handed to storage, in order.
  std::vector<double> Reported(const std::string& service, const std::string& metric) {
    std::lock_guard lock(reported_mu_);
    return reported_[service + "/" + metric];
  }

  std::vector<std::string> Metrics(const std::string& source) {
    auto [metrics, err] = storage_->Queues().PostAndWait([source](dal::MainDB& db) { return db.Series().GetMetricsForSource(source); });
    EXPECT_FALSE(err) << source << ": " << err.Message();
    return metrics;
  }

  TempTree dir_{"korvane-svc"};
  std::unique_ptr<dal::Storage> storage_;
  bool started_ = false;
  std::shared_ptr<util::ManualClock> clock_;
  std::unique_ptr<services::ServiceAgent> agent_;
  std::mutex reported_mu_;
  // Guarded by reported_mu_: "service/metric" -> values reported, in order.
  std::map<std::string, std::vector<double>> reported_;
};

}  // namespace services_test
