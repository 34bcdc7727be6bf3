// Source group reading and discovery support: typed records, listings and
// names, stored members, fetch logs and instance ids.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "dal/cross_table_ops.h"
#include "dal/errors.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "store_ops_fixture_helper.h"

namespace storeops_test {
namespace {

using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrInternal;
using dal::ErrNotFound;

// Each helper makes a group of one kind together with its dashboard. An ASSERT inside a void
// helper ends only the helper, so the test itself runs on after a failed creation.
class GroupReadingTest : public StoreOpsTest {
 protected:
  void list(const std::string& name, std::vector<std::string> members) {
    models::SourceGroupList g;
    g.Name = name;
    g.Sources = std::move(members);
    ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(g, GroupDash(name))) << name;
  }
  void shell(const std::string& name, const std::string& rx) {
    models::SourceGroupShellRx g;
    g.Name = name;
    g.Type = 1;
    g.Regex = rx;
    ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(g, GroupDash(name))) << name;
  }
  // Region 9 and one tag with an empty value, both read back unchanged in
  // AwsGroupCarriesItsSettingsButNoMembers.
  void aws(const std::string& name) {
    models::SourceGroupAws g;
    g.Name = name;
    g.Type = 3;
    g.AccessKeyId = "AKID";
    g.SecretAccessKey = "secret";
    g.Region = 9;
    g.Tags = {{"env", ""}};
    ASSERT_FALSE(db().CrossTable().CreateSourceGroupAws(g, GroupDash(name))) << name;
  }
  // Every alternative of the record variant must have a Name member for this visit to compile.
  static std::string nameOf(const dal::SourceGroupRecord& r) {
    return std::visit([](const auto& g) { return g.Name; }, r);
  }
};

// Members b, a, C, a come back as C, a, a, b: sorted by bytes, with the repeat kept.
TEST_F(GroupReadingTest, ListMembersComeBackInByteOrderWithRepeats) {
  AddSource("b");
  AddSource("a");
  AddSource("C");
  list("grp", {"b", "a", "C", "a"});
  auto [rec, err] = db().SourceGroups().GetSourceGroup("grp");
  ASSERT_FALSE(err);
  const auto* g = std::get_if<models::SourceGroupList>(&rec);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Sources, (std::vector<std::string>{"C", "a", "a", "b"}));
  EXPECT_EQ(g->Type, 0u);
  EXPECT_TRUE(db().SourceGroups().SourceGroupHasSources("grp").first);
}

// Apart from the settings given at creation, the aws record carries the fetch time and log written
// by UpdateSourceGroupLog. It has no members until discovery stores some.
TEST_F(GroupReadingTest, AwsGroupCarriesItsSettingsButNoMembers) {
  aws("cloud");
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupLog("cloud", 1234, "throttled"));
  auto [rec, err] = db().SourceGroups().GetSourceGroup("cloud");
  ASSERT_FALSE(err);
  const auto* g = std::get_if<models::SourceGroupAws>(&rec);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->AccessKeyId, "AKID");
  EXPECT_EQ(g->SecretAccessKey, "secret");
  EXPECT_EQ(g->Region, 9u);
  EXPECT_EQ(g->Tags, (std::vector<models::AwsTagKeyAndValue>{{"env", ""}}));
  EXPECT_EQ(g->LastFetchTS, 1234u);
  EXPECT_EQ(g->LastFetchLog, "throttled");
  EXPECT_FALSE(db().SourceGroups().SourceGroupHasSources("cloud").first);  // not filled yet

  auto [ofType, err2] = db().SourceGroups().GetSourceGroupsOfType(3);
  ASSERT_EQ(ofType.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<models::SourceGroupAws>(ofType[0]));
  EXPECT_TRUE(db().SourceGroups().GetSourceGroupsOfType(2).first.empty());
}

// One aws config that will not decode fails GetAllSourceGroups with ErrInternal.
// GetAllSourceGroupsInfo, which returns only name and type, still lists both groups, alpha first.
TEST_F(GroupReadingTest, OneBadAwsConfigFailsTheFullListingOnly) {
  shell("alpha", "a*");
  aws("cloud");
  Exec("UPDATE sourcegroup SET config='{oops' WHERE name='cloud'");
  EXPECT_EQ(db().SourceGroups().GetAllSourceGroups().second, ErrInternal);
  EXPECT_TRUE(Logged("bad aws config json in db for source group cloud: "));
  auto [infos, err] = db().SourceGroups().GetAllSourceGroupsInfo();
  ASSERT_FALSE(err);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[1].Name, "cloud");
  EXPECT_EQ(infos[1].Type, 3u);

  // An unknown type fails both the full read and the membership check with ErrInternal, each with
  // its own log line.
  Exec("UPDATE sourcegroup SET type=7 WHERE name='cloud'");
  EXPECT_EQ(db().SourceGroups().GetSourceGroup("cloud").second, ErrInternal);
  EXPECT_TRUE(Logged("source group type 7 not implemented yet"));
  EXPECT_EQ(db().SourceGroups().SourceGroupHasSources("cloud").second, ErrInternal);
  EXPECT_TRUE(Logged("sourcegroups: bad data in table for [cloud]"));
}

// GetSourceGroupNames sorts ignoring case, while GetAllSourceGroups sorts by bytes, putting
// "Beta2" and "Gamma" first. A missing group is ErrNotFound for the dashboard id, the record and
// the membership check.
TEST_F(GroupReadingTest, NamesAreOrderedWithoutCaseListingsByBytes) {
  shell("beta", "x");
  shell("Gamma", "x");
  shell("alpha", "x");
  shell("Beta2", "x");
  auto [names, err] = db().SourceGroups().GetSourceGroupNames();
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Beta2", "Gamma"}));
  auto [all, err2] = db().SourceGroups().GetAllSourceGroups();
  std::vector<std::string> order;
  for (auto& r : all) order.push_back(nameOf(r));
  EXPECT_EQ(order, (std::vector<std::string>{"Beta2", "Gamma", "alpha", "beta"}));
  auto [dashId, err3] = db().SourceGroups().GetSourceGroupDashId("alpha");
  EXPECT_EQ(std::to_string(dashId), Value("SELECT id FROM dash WHERE name='alpha'"));
  EXPECT_EQ(db().SourceGroups().GetSourceGroupDashId("nope").second, ErrNotFound);
  EXPECT_EQ(db().SourceGroups().GetSourceGroup("nope").second, ErrNotFound);
  EXPECT_EQ(db().SourceGroups().SourceGroupHasSources("nope").second, ErrNotFound);
}

// Each call replaces the whole member set. One unknown member ("ghost") refuses the call and
// leaves the two stored rows. An empty list clears them.
TEST_F(GroupReadingTest, DiscoveryReplacesStoredMembers) {
  AddSource("i1");
  AddSource("i2");
  aws("cloud");
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupSources("cloud", {"i1", "i2"}));
  EXPECT_TRUE(db().SourceGroups().SourceGroupHasSources("cloud").first);
  EXPECT_EQ(db().SourceGroups().UpdateSourceGroupSources("cloud", {"i1", "ghost"}), ErrNotFound);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup_source"), 2);
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupSources("cloud", {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup_source"), 0);
  // An unknown group with no members is no error; with a member it is ErrNotFound.
  EXPECT_FALSE(db().SourceGroups().UpdateSourceGroupSources("nogroup", {}));
  EXPECT_EQ(db().SourceGroups().UpdateSourceGroupSources("nogroup", {"i1"}), ErrNotFound);
  EXPECT_EQ(db().SourceGroups().UpdateSourceGroupSources("", {}), ErrBadInput);
  EXPECT_TRUE(Logged("UpdateSourceGroupSources: bad input"));
}

// A pattern group's members are the sources its pattern matches: stored
// members would lie unused and come back if it ever became a list group.
TEST_F(GroupReadingTest, PatternGroupsTakeNoStoredMembers) {
  AddSource("web1");
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx({{"shell", models::kSourceGroupShellRx, 0, ""}, "w*"}, GroupDash("shell")));
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupPosixRx({{"posix", models::kSourceGroupPosixRx, 0, ""}, "^w"}, GroupDash("posix")));
  for (const char* group : {"shell", "posix"}) {
    ClearLog();
    // ClearLog keeps the first group's log line from satisfying the check for the second. Even an
    // empty list is refused, so a pattern group cannot be cleared this way either.
    EXPECT_EQ(db().SourceGroups().UpdateSourceGroupSources(group, {"web1"}), ErrBadInput) << group;
    EXPECT_TRUE(Logged(std::string("UpdateSourceGroupSources: bad input: [") + group + "] is a pattern group")) << group;
    EXPECT_EQ(db().SourceGroups().UpdateSourceGroupSources(group, {}), ErrBadInput) << group;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup_source"), 0);
}

// A fetch time of 0 is bad input. An unknown group is ErrDatabase, not ErrNotFound, because the
// update simply changes no row.
TEST_F(GroupReadingTest, FetchLogs) {
  aws("cloud");
  EXPECT_EQ(db().SourceGroups().UpdateSourceGroupLog("cloud", 0, ""), ErrBadInput);
  EXPECT_TRUE(Logged("UpdateSourceGroupLog: bad input"));
  EXPECT_EQ(db().SourceGroups().UpdateSourceGroupLog("ghost", 5, ""), ErrDatabase);
  EXPECT_TRUE(Logged("stmtUpdateSourceGroupLog: unexpected rows affected: 0"));
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupLog("cloud", 5, ""));
  EXPECT_EQ(Value("SELECT fetchts FROM sourcegroup"), "5");
}

// Known instance ids get their source name written into the given map. Unknown ids keep their
// empty value, and the same map is returned by reference.
TEST_F(GroupReadingTest, TranslateInstanceIdsFillsKnownIdsInPlace) {
  AddSource("web1");
  ASSERT_FALSE(db().Sources().UpdateSourceInstanceId("web1", "i-aaa"));
  std::map<std::string, std::string> m{{"i-aaa", ""}, {"i-bbb", ""}};
  auto& back = db().Sources().TranslateInstanceIds(m);
  EXPECT_EQ(&back, &m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"i-aaa", "web1"}, {"i-bbb", ""}}));
}

}  // namespace
}  // namespace storeops_test
