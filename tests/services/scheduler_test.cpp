// The service scheduler: cycles on a manual clock, the pending-job checks,
// graph registration every 10 minutes, fetch status of each step, recovery
// from a monitor that throws, the took-too-long line; and two real cycles
// through storage against a real Redis and memcached.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "dal/dal.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "models/service_types.h"
#include "services/services.h"
#include "../common/wait.h"
#include "scheduled_services.h"
#include "servers.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;

// Turns log capture on for as long as the object lives. Count matches whole lines exactly, so a
// line with any extra text is not counted.
struct LogCapture {
  LogCapture() { util::log::StartCapture(); }
  ~LogCapture() { util::log::StopCapture(); }
  std::size_t Count(const std::string& line) const {
    auto l = util::log::Captured();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }
};

// What the scheduler reported, kept in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;  // "metric svc m v", "status svc log", "graphs svc n"
  std::vector<std::uint64_t> status_times;

  // Metric events drop their timestamp, and status times are kept apart in status_times. A status
  // with an empty log still ends in a space: a clean fetch for service a becomes "status a ".
  services::Reporter Reporter() {
    return {[this](const std::string& s, const std::string& m, std::uint64_t, double v) {
              add(fmt::format("metric {} {} {}", s, m, v));
            },
            [this](const std::string& s, std::uint64_t t, const std::string& log) {
              add(fmt::format("status {} {}", s, log));
              std::lock_guard lock(mu);
              status_times.push_back(t);
            },
            [this](const std::string& s, const std::vector<models::Graph>& g) {
              add(fmt::format("graphs {} {}", s, g.size()));
            }};
  }
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Swaps the list out, so each call returns only the events since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

// A monitor whose steps do what the test says.
struct Script {
  // A non-empty error makes that step fail with it. connect is checked by the fixture's connect
  // callback, and collect and graphs by the monitor.
  util::Error connect, collect, graphs;
  bool throws = false;
  std::chrono::nanoseconds takes{0};  // advances the manual clock inside CollectData
};

// A service monitor whose outcome comes from a Script, so no network is used. Each Close bumps a
// counter shared with the fixture, which lets tests count how many monitors were built and then
// closed.
class ScriptedMonitor : public services::serviceImpl {
 public:
  ScriptedMonitor(Script s, util::ManualClock* clock, std::atomic<int>* closes)
      : s_(std::move(s)), clock_(clock), closes_(closes) {}
  void Close() override { (*closes_)++; }
  // The clock is advanced before the throw or the error return, so a slow step still counts as
  // elapsed time even when it fails. On success it yields two samples whose values (1 and 2)
  // appear in the recorded "metric" events.
  std::pair<services::Samples, util::Error> CollectData() override {
    if (s_.takes.count() > 0) clock_->Advance(s_.takes);
    if (s_.throws) throw std::runtime_error("client library blew up");
    if (s_.collect) return {{}, s_.collect};
    return {{services::MakeSample("x.one", 5, 1), services::MakeSample("x.two", 5, 2)}, {}};
  }
  // Exactly one graph, which is why a registration is recorded as "graphs <name> 1".
  std::pair<services::Graphs, util::Error> GetGraphs(const std::string& name) override {
    if (s_.graphs) return {{}, s_.graphs};
    return {{services::linesGraph(name, "One", {"x.one"})}, {}};
  }
  void SetDebug(bool) override {}

 private:
  Script s_;
  util::ManualClock* clock_;
  std::atomic<int>* closes_;
};

// The config is never dialled in SchedulerTest, because the agent's connect callback is replaced
// by a scripted one.
models::Service svc(const std::string& name) {
  models::Service s;
  s.Name = name;
  s.Type = models::kServiceRedis;
  s.Config = R"({"address":"127.0.0.1:1","pass":""})";
  return s;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // A fixed starting time keeps the scheduler's timestamps the same from run to run.
  void SetUp() override { clock_ = std::make_shared<util::ManualClock>(1'700'000'000); }
  void TearDown() override { agent_.reset(); }

  void StartAgent() {
    services::AgentOptions o;
    o.clock = clock_;
    o.reporter = rec_.Reporter();
    // Read under mu_, so a test can change list_ between cycles while the agent's thread calls
    // this.
    o.list = [this]() -> std::pair<std::vector<models::Service>, util::Error> {
      std::lock_guard lock(mu_);
      return {list_, list_err_};
    };
    // operator[] gives a default Script (every step succeeds) for a name with no script. A connect
    // error returns no monitor, so nothing is closed for it.
    o.connect = [this](const models::Service& s) -> std::pair<std::unique_ptr<services::serviceImpl>, util::Error> {
      Script sc;
      {
        std::lock_guard lock(mu_);
        sc = scripts_[s.Name];
      }
      if (sc.connect) return {nullptr, sc.connect};
      return {std::make_unique<ScriptedMonitor>(sc, clock_.get(), &closes_), util::Error()};
    };
    agent_ = std::make_unique<services::ServiceAgent>(std::move(o));
    agent_->Start();
  }
  void SetList(std::vector<models::Service> l) {
    std::lock_guard lock(mu_);
    list_ = std::move(l);
  }
  void SetScript(const std::string& name, Script s) {
    std::lock_guard lock(mu_);
    scripts_[name] = std::move(s);
  }
  // One tick of the scheduler, then waits until its jobs are done.
  void Cycle(std::chrono::seconds step = 60s) {
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    clock_->Advance(step);
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    ASSERT_TRUE(agent_->WaitIdle(10s));
  }

  std::shared_ptr<util::ManualClock> clock_;
  Recorder rec_;
  std::atomic<int> closes_{0};
  std::mutex mu_;
  std::vector<models::Service> list_;
  util::Error list_err_;
  std::map<std::string, Script> scripts_;
  std::unique_ptr<services::ServiceAgent> agent_;
};

// The period is 60 s: after 59 s nothing has run, and the extra second fires the first cycle.
// Within a job, metrics come first, then graphs, then the status.
TEST_F(SchedulerTest, FirstCycleComesOnePeriodAfterStart) {
  LogCapture log;
  SetList({svc("a")});
  StartAgent();
  EXPECT_EQ(log.Count("serviceAgent: started"), 1u);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(59s);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  ASSERT_TRUE(agent_->WaitIdle(1s));
  EXPECT_TRUE(rec_.Take().empty());
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  ASSERT_TRUE(agent_->WaitIdle(10s));
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{"metric a x.one 1", "metric a x.two 2", "graphs a 1", "status a "}));
  agent_->Stop();
  EXPECT_EQ(log.Count("serviceAgent: stop requested"), 1u);
  EXPECT_EQ(log.Count("serviceAgent: stopped successfully"), 1u);
}

// Jobs run on several workers, so the events are sorted before comparing.
TEST_F(SchedulerTest, EachFailingStepBecomesTheFetchLog) {
  SetList({svc("conn"), svc("coll"), svc("graph")});
  // The Script fields go in order: connect, collect, graphs, throws, takes. The status text of
  // ErrBadInput is "Bad input".
  SetScript("conn", {dal::ErrBadInput, {}, {}, false, {}});
  SetScript("coll", {{}, util::Error::New("dial tcp 127.0.0.1:1: connect: connection refused"), {}, false, {}});
  SetScript("graph", {{}, {}, util::Error::New("graphs failed"), false, {}});
  StartAgent();
  Cycle();
  auto events = rec_.Take();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"metric graph x.one 1", "metric graph x.two 2", "status coll dial tcp "
                                              "127.0.0.1:1: connect: connection refused",
                                              "status conn Bad input", "status graph graphs failed"}));
  // coll and graph got monitors and were closed. conn failed before one was built.
  EXPECT_EQ(closes_, 2) << "built monitors are closed, the unbuilt one is not";

  // The graph failure leaves the graphs due: they are tried at the next cycle.
  SetScript("graph", {});
  Cycle();
  events = rec_.Take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "graphs graph 1"), 1);
}

// Cycle 1 registers graphs at start+60 s. Cycles 2–10 send none. Cycle 11, at start+660 s, is 600
// s later and sends them again.
TEST_F(SchedulerTest, GraphsEveryTenMinutesAndRegistrationPruned) {
  SetList({svc("a")});
  StartAgent();
  auto graphsSent = [&] {
    auto e = rec_.Take();
    return std::count(e.begin(), e.end(), "graphs a 1");
  };
  Cycle();
  EXPECT_EQ(graphsSent(), 1);
  for (int i = 0; i < 9; i++) {
    Cycle();
    EXPECT_EQ(graphsSent(), 0) << "cycle " << i + 2;
  }
  Cycle();  // 600 seconds after the first registration
  EXPECT_EQ(graphsSent(), 1);

  // Absent from a whole cycle's list: the registration is forgotten.
  SetList({});
  Cycle();
  // second is false when the agent has no entry for the name. A cycle whose list lacks "a" drops
  // it, so the next cycle registers graphs at once.
  EXPECT_FALSE(agent_->getService("a").second);
  SetList({svc("a")});
  Cycle();
  EXPECT_EQ(graphsSent(), 1);
}

TEST_F(SchedulerTest, PendingJobsAreCountedAndTooManySkipTheCycle) {
  LogCapture log;
  StartAgent();
  // Jobs that wait: five workers held inside a first collection each.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  // The first agent is swapped for one whose connect blocks on gate. Workers stay busy, and jobs
  // queue up behind them.
  agent_.reset();
  services::AgentOptions o;
  o.clock = clock_;
  o.reporter = rec_.Reporter();
  o.list = [this]() -> std::pair<std::vector<models::Service>, util::Error> {
    std::lock_guard lock(mu_);
    return {list_, {}};
  };
  o.connect = [&](const models::Service&) -> std::pair<std::unique_ptr<services::serviceImpl>, util::Error> {
    entered++;
    gate.wait();
    return {nullptr, dal::ErrBadInput};
  };
  agent_ = std::make_unique<services::ServiceAgent>(std::move(o));
  agent_->Start();
  // A seeded entry that no listed service matches. Whether it survives shows whether a cycle ran
  // its pruning.
  agent_->setService("old", clock_->SystemNow());

  std::vector<models::Service> l;
  for (int i = 0; i < 105; i++) l.push_back(svc("s" + std::to_string(i)));
  SetList(l);
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  clock_->Advance(60s);  // 105 jobs: 5 taken, 100 wait
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  // Exactly five jobs get in, one per worker; the other 100 of the 105 wait.
  ASSERT_TRUE(korvane_test::WaitUntil([&] { return entered >= 5; }));
  ASSERT_EQ(entered, 5);
  SetList({svc("x")});
  // 100 pending only warns, and the cycle runs, queueing x's job. That makes 101 pending for the
  // next cycle.
  clock_->Advance(60s);  // exactly 100 waiting: warned, and the cycle runs
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(log.Count("serviceagent: warning: 100 pending jobs at start of collection cycle"), 1u);
  EXPECT_FALSE(agent_->getService("old").second) << "the cycle ran: the map was pruned";
  agent_->setService("old", clock_->SystemNow());
  // 101 is over the limit of 100: the cycle is skipped whole, so "old" is not pruned and no job is
  // added.
  clock_->Advance(60s);  // 101 waiting: skipped, map untouched
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(log.Count("serviceagent: warning: too many pending jobs (101>100), skipping this collection cycle"), 1u);
  EXPECT_TRUE(agent_->getService("old").second);
  release.set_value();
  ASSERT_TRUE(agent_->WaitIdle(10s));
  // 105 from the first cycle plus 1 from x. The skipped cycle added none.
  EXPECT_EQ(entered, 106);
}

// The exception is caught and logged in two lines, and the monitor is still closed. No status is
// stored for that fetch.
TEST_F(SchedulerTest, AThrowingMonitorIsCaughtAndTheWorkerGoesOn) {
  LogCapture log;
  SetList({svc("boom")});
  SetScript("boom", {{}, {}, {}, true, {}});
  StartAgent();
  Cycle();
  EXPECT_EQ(log.Count("serviceagent: failed for service [boom], recovering"), 1u);
  EXPECT_EQ(log.Count("error was: client library blew up"), 1u);
  EXPECT_EQ(closes_, 1) << "closed after the failure";
  EXPECT_TRUE(rec_.Take().empty()) << "no fetch status stored";
  // Every worker still takes jobs.
  SetScript("boom", {});
  std::vector<models::Service> many;
  // Ten jobs with the same name: ten "status boom " events show that the workers go on taking jobs
  // after the throw.
  for (int i = 0; i < 10; i++) many.push_back(svc("boom"));
  SetList(many);
  Cycle();
  auto events = rec_.Take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "status boom "), 10);
}

// Exactly 6 s logs nothing; 6.2 s logs, with the duration written as "6.2s".
TEST_F(SchedulerTest, TookTooLongOnlyAboveSixSeconds) {
  LogCapture log;
  SetList({svc("slow")});
  SetScript("slow", {{}, {}, {}, false, 6s});
  StartAgent();
  Cycle();
  EXPECT_EQ(log.Count("serviceagent: warning: took too long (6s) to collect metrics for service slow"), 0u);
  SetScript("slow", {{}, {}, {}, false, 6200ms});
  Cycle();
  EXPECT_EQ(log.Count("serviceagent: warning: took too long (6.2s) to collect metrics for service slow"), 1u);
}

// A failing list source runs no job and stores no status.
TEST_F(SchedulerTest, AFailedListSkipsTheCycleSilently) {
  SetList({svc("a")});
  list_err_ = dal::ErrShutdown;
  StartAgent();
  Cycle();
  EXPECT_TRUE(rec_.Take().empty());
}

TEST(ServiceConnect, TypesConfigurationsAndFailures) {
  LogCapture log;
  struct Case {
    std::uint64_t type;
    std::string config;
    util::Error want;
    std::string log;
  };
  const Case cases[] = {
      {models::kServiceRedis, R"({"address":"127.0.0.1:6379","pass":"x"})", {}, ""},
      {models::kServiceMemcache, R"({"address":"127.0.0.1:11211"})", {}, ""},
      {models::kServiceHttpURL, R"({"url":"http://127.0.0.1/","method":"GET"})", {}, ""},
      {models::kServiceDocker, R"({"url":"unix:///var/run/docker.sock"})", {}, ""},
      {models::kServicePHP_FPM, R"({"url":"http://127.0.0.1/status"})", {}, ""},
      {models::kServiceHAProxy, R"({"url":"http://127.0.0.1/stats"})", {}, ""},
      {models::kServiceRedis, R"({"address":)", dal::ErrInternal, "serviceAgent: service [svc]: bad json: "},
      {42, "{}", dal::ErrBadInput, "serviceAgent: unknown service type 42"},
  };
  // For the cases with a log line, a captured line only has to start with it, since the bad-json
  // line goes on with parser detail.
  for (const auto& c : cases) {
    models::Service s;
    s.Name = "svc";
    s.Type = c.type;
    s.Config = c.config;
    auto [m, err] = services::connect(s, true);
    EXPECT_EQ(err, c.want) << c.type << " " << err.Message();
    // A monitor comes back exactly when no error is expected.
    EXPECT_EQ(m != nullptr, !c.want) << c.type;
    if (!c.log.empty()) {
      auto lines = util::log::Captured();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.log, 0) == 0; }))
          << c.log;
    }
  }
  models::Service bad;
  bad.Name = "hap";
  bad.Type = models::kServiceHAProxy;
  bad.Config = R"({"url":"ftp://127.0.0.1/"})";
  // An HAProxy URL with a scheme other than the expected ones fails at connect, not later at
  // collection.
  EXPECT_EQ(services::connect(bad, false).second.Message(), "bad scheme for URL: ftp");
}

// The scheduler builds every kind of the table of service kinds (that each
// record has its monitor's MakeMonitor is checked where it is built).
TEST(ServiceConnect, EveryKindOfTheTableIsBuiltByItsRecordsMonitor) {
  for (const models::ServiceType& t : models::ServiceTypes()) {
    // Only kinds whose record keys are exactly {"url"} are built here. They all take the same URL
    // config.
    if (t.RecordKeys != std::vector<std::string>{"url"}) continue;  // the monitors that connect only when collecting
    models::Service s;
    s.Name = "svc";
    s.Type = t.Type;
    s.Config = R"({"url":"http://127.0.0.1/"})";
    auto [m, err] = services::connect(s, false);
    EXPECT_FALSE(err) << t.Name << " " << err.Message();
    EXPECT_NE(m, nullptr) << t.Name;
  }
}

// ---- two real cycles through storage ----

using SchedulerStorageTest = services_test::ScheduledServices;

TEST_F(SchedulerStorageTest, TwoCyclesAgainstRealServers) {
  services_test::Redis redis;
  ASSERT_TRUE(redis.Start("pw")) << redis.Error();
  services_test::Memcached mc;
  ASSERT_TRUE(mc.Start()) << mc.Error();
  // The fmt braces are doubled so that the JSON's own braces come out literally.
  Add("cache", models::kServiceMemcache, fmt::format(R"({{"address":"127.0.0.1:{}"}})", mc.Port()));
  Add("kv", models::kServiceRedis, fmt::format(R"({{"address":"127.0.0.1:{}","pass":"pw"}})", redis.Port()));
  Add("kv-badpass", models::kServiceRedis,
      fmt::format(R"({{"address":"127.0.0.1:{}","pass":"not-the-pw"}})", redis.Port()));

  Cycles(2);
  auto list = Services();
  EXPECT_EQ(list["cache"].LastFetchLog, "");
  EXPECT_EQ(list["kv"].LastFetchLog, "");
  EXPECT_NE(list["cache"].LastFetchTS, 0u);
  // The wrong password's server error reaches the fetch log, but the password itself must not.
  EXPECT_NE(list["kv-badpass"].LastFetchLog.find("WRONGPASS"), std::string::npos) << list["kv-badpass"].LastFetchLog;
  EXPECT_EQ(list["kv-badpass"].LastFetchLog.find("not-the-pw"), std::string::npos);

  EXPECT_EQ(DashGraphs("kv"), (std::vector<std::string>{"In-memory Items", "Memory Usage", "Open Connections",
                                                        "Cache Hit Rate", "Operations per Second",
                                                        "Evictions per Second", "Expirations per Second"}));
  // The memcached monitor registers 11 graphs and 22 metrics in storage after two cycles.
  EXPECT_EQ(DashGraphs("cache").size(), 11u);
  EXPECT_EQ(Metrics("cache").size(), 22u);

  // A stopped server puts its error into the fetch log.
  mc.Stop();
  Cycles(1);
  EXPECT_NE(Services()["cache"].LastFetchLog.find("connection refused"), std::string::npos);
}

}  // namespace
