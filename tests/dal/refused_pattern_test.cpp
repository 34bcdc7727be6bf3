// A source group whose stored pattern the check of a pattern refuses (stored
// by an older server, or by hand): every read of its members fails with the
// error that names the group and the check's words, before a statement runs
// the pattern, and the start names each such group once. Other groups read
// as ever.
#include <string>
#include <vector>

#include "dal/cross_table_ops.h"
#include "dal/errors.h"
#include "dal/series_table.h"
#include "dal/source_groups.h"
#include "models/source_pattern.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

constexpr const char* kBackReference = "(a)\\1";

std::string refusedText(const std::string& group, const std::string& rx) {
  return "the pattern is refused: " + models::SourcePatternProblem(rx) + "; edit the pattern of the source group \"" +
         group + "\" (Manage Source Groups)";
}

class RefusedPatternTest : public StoreOpsTest {
 protected:
  // A pattern group stored with rx as it is (storage takes what the APIs checked).
  void storeGroup(const std::string& name, const std::string& rx) {
    ASSERT_FALSE(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup(name, rx), GroupDash(name)));
  }
};

TEST(StoredPatternProblem, OnlyARegularExpressionGroupsPatternIsChecked) {
  const std::string words = models::SourcePatternProblem(kBackReference);
  ASSERT_FALSE(words.empty());
  struct Case {
    std::uint64_t kind;
    const char* config;
    std::string want;
  } cases[] = {
      {models::kSourceGroupPosixRx, kBackReference, words},
      {models::kSourceGroupPosixRx, "^web[0-9]+$", ""},
      {models::kSourceGroupShellRx, kBackReference, ""},  // matched by LIKE, no regular expression
      {models::kSourceGroupList, kBackReference, ""},
      {models::kSourceGroupAws, kBackReference, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dal::StoredPatternProblem(c.kind, c.config), c.want) << c.kind << " " << c.config;
    util::Error err = dal::PatternRefused("g", c.kind, c.config);
    EXPECT_EQ(static_cast<bool>(err), !c.want.empty()) << c.kind << " " << c.config;
    if (err) {
      EXPECT_TRUE(err.Is(dal::ErrPatternRefused));
      EXPECT_NE(err, dal::ErrDatabase);
      EXPECT_EQ(err.Message(), refusedText("g", c.config));
    }
  }
}

TEST_F(RefusedPatternTest, EveryReadOfTheMembersSaysWhichGroupAndWhyWithoutRunningThePattern) {
  AddSource("aa");
  AddSeries("aa", "cpu");
  storeGroup("bad", kBackReference);
  storeGroup("good", "^a");
  ClearLog();
  const std::string want = refusedText("bad", kBackReference);

  auto [has, hasErr] = db().SourceGroups().SourceGroupHasSources("bad");
  auto [metrics, metricsErr] = db().CrossTable().GetMetricsForSourceGroup("bad");
  dal::SeriesQuery q;
  q.source = "bad";
  q.metric = "cpu";
  q.from = 1;
  q.to = 2000000000;
  q.combineType = 1;
  auto [ids, found, idsErr] = db().CrossTable().ResolveGroup(q);
  for (const util::Error& err : {hasErr, metricsErr, idsErr}) {
    EXPECT_TRUE(err.Is(dal::ErrPatternRefused)) << err.Message();
    EXPECT_EQ(err.Message(), want);
  }
  // Each read says so in the log; no statement ran the pattern.
  EXPECT_EQ(Lines(), std::vector<std::string>(3, "dal: the members of source group [bad] cannot be read: " + want));

  // The group beside it, and the same group once its pattern is mended.
  EXPECT_EQ(db().SourceGroups().SourceGroupHasSources("good"), (std::pair<bool, util::Error>{true, {}}));
  Exec("UPDATE sourcegroup SET config='^a' WHERE name='bad'");
  EXPECT_EQ(db().SourceGroups().SourceGroupHasSources("bad"), (std::pair<bool, util::Error>{true, {}}));
  EXPECT_EQ(db().CrossTable().GetMetricsForSourceGroup("bad").first, std::vector<std::string>{"cpu"});
}

TEST_F(RefusedPatternTest, TheStartNamesEachRefusedGroupOnce) {
  storeGroup("bad", kBackReference);
  storeGroup("good", "^web");
  storeGroup("worse", "((a{1,100}){1,100}){1,100}");
  Exec("INSERT INTO sourcegroup (name, type, config) VALUES ('shell', 1, '(a)\\1')");
  ClearLog();
  db().SourceGroups().LogRefusedPatterns();
  std::vector<std::string> want;
  for (const char* name : {"bad", "worse"}) {
    const std::string rx = db().SourceGroups().SourceGroupRow(name).first.config;
    want.push_back("dal: source group \"" + std::string(name) + "\": its pattern is refused: " +
                   models::SourcePatternProblem(rx) +
                   "; the group shows no members and its thresholds are not checked until its pattern is edited "
                   "(Manage Source Groups)");
  }
  EXPECT_EQ(Lines(), want);
}

}  // namespace
}  // namespace storeops_test
