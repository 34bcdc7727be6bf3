// A source group whose stored pattern the check of a pattern refuses (stored
// by an older server, or by hand) against real storage: the start names it
// once, and the alerter's line names the group and the check's words while
// the graphs of other sources are checked as ever.
#include <string>

#include "alerting/alerter.h"
#include "alerting/evaluator.h"
#include "alerting_fixture.h"
#include "dal/source_groups.h"
#include "dal/sqlite.h"
#include "models/source_pattern.h"

namespace alerting_test {
namespace {

constexpr const char* kBackReference = "(a)\\1";

class RefusedPatternTest : public AlerterTest {
 protected:
  // A pattern group "px" matching "^web", then its pattern set to rx in
  // main.db, as an older server or a hand edit leaves it.
  void storeGroupWithPattern(const std::string& rx) {
    models::SourceGroupPosixRx g;
    g.Name = "px";
    g.Type = models::kSourceGroupPosixRx;
    g.Regex = "^web";
    models::Dashboard d{0, "px", models::kDashSourceGroup, {}};
    d.Graphs.MarkMade();
    util::Error err = storage_->Queues().PostAndWait(
        [&](dal::MainDB& db) { return db.CrossTable().CreateSourceGroupPosixRx(g, d); });
    ASSERT_FALSE(err) << err;
    const std::string sql = "UPDATE sourcegroup SET config='" + rx + "' WHERE name='px'";
    err = storage_->Queues().PostAndWait([&](dal::MainDB& db) {
      const dal::sqlite::SqlError e = db.db().Exec(sql);
      return e.message.empty() ? util::Error{} : util::Error::New(e.message);
    });
    ASSERT_FALSE(err) << err;
  }
};

TEST_F(RefusedPatternTest, TheStartNamesTheGroupOnce) {
  storeGroupWithPattern(kBackReference);
  ASSERT_FALSE(storage_->Fini());
  storage_.reset();
  util::log::StartCapture();
  storage_.emplace(dal::StorageOptions{dir_.Path(), false});
  ASSERT_FALSE(storage_->Start());
  const std::string line = "dal: source group \"px\": its pattern is refused: " +
                           models::SourcePatternProblem(kBackReference) +
                           "; the group shows no members and its thresholds are not checked until its pattern is "
                           "edited (Manage Source Groups)";
  EXPECT_EQ(LoggedCount(line), 1u);
  std::size_t mentions = 0;
  for (const std::string& l : util::log::Captured()) mentions += l.find("\"px\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(mentions, 1u) << "one line names the group";
}

TEST_F(RefusedPatternTest, TheAlertersLineNamesTheGroupAndWhyAndOtherGraphsAreChecked) {
  const std::uint64_t t = now();
  AddSamples("web1", "cpu", {{t - 10, 95}});
  storeGroupWithPattern(kBackReference);
  std::vector<models::Graph> graphs = {
      Graph("group cpu", {Metric("px", "cpu", {{"critub", 90}}, 1)}),
      Graph("web1 cpu", {Metric("web1", "cpu", {{"critub", 90}})}),
  };
  CreateDash("prod", &graphs);
  alerting::Alerter a(evaluator_, nullptr, clock_);
  a.Run();
  EXPECT_TRUE(Logged(fmt::format("alerter: the thresholds of graph {} are not checked: the pattern is refused: {}; "
                                 "edit the pattern of the source group \"px\" (Manage Source Groups); its previous "
                                 "alerts stay",
                                 graphs[0].Id, models::SourcePatternProblem(kBackReference))));
  const models::EmailContentData s = a.GetState();
  ASSERT_EQ(s.Crits.size(), 1u);
  EXPECT_EQ(s.Crits[0].GraphId, graphs[1].Id) << "the graph of the source is checked";
}

}  // namespace
}  // namespace alerting_test
