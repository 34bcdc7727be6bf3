// Source groups: creation of the four kinds, membership of each pattern kind,
// updates with renames carried into every graph metric, deletion and reset.
#include <string>
#include <vector>

#include "dal/cross_table_ops.h"
#include "dal/dal.h"
#include "dal/dashboards.h"
#include "dal/errors.h"
#include "dal/source_groups.h"
#include "store_ops_fixture_helper.h"
#include "util/json.h"

namespace storeops_test {
namespace {

using dal::ErrAlreadyExists;
using dal::ErrBadInput;
using dal::ErrDatabase;
using dal::ErrNotFound;
using Table = std::vector<std::vector<std::string>>;

// Builds a list-kind group whose members keep the order given. The creation test passes web2
// before web1 and members() reads them back by rowid, so insertion order, not name order, is what
// is checked.
models::SourceGroupList listGroup(const std::string& name, std::vector<std::string> members) {
  models::SourceGroupList g;
  g.Name = name;
  g.Type = models::kSourceGroupList;
  g.Sources = std::move(members);
  return g;
}
// Builds a shell-pattern group. The pattern text is what later shows up in the sourcegroup config
// column; FailedRenamesChangeNothing reads "w*" back from there.
models::SourceGroupShellRx shellGroup(const std::string& name, const std::string& rx) {
  models::SourceGroupShellRx g;
  g.Name = name;
  g.Type = models::kSourceGroupShellRx;
  g.Regex = rx;
  return g;
}
// Fills every AWS field with fixed values, so two calls give equal records. The same-name update
// in AwsUpdateEmptiesMembersOnlyOnRename depends on that, and the same test checks the JSON these
// fields are stored as.
models::SourceGroupAws awsGroup(const std::string& name) {
  models::SourceGroupAws g;
  g.Name = name;
  g.Type = models::kSourceGroupAws;
  g.AccessKeyId = "AKID";
  g.SecretAccessKey = "secret";
  g.Region = 2;
  g.Tags = {{"role", "web"}};
  return g;
}
// The group's dashboard as the web layer builds it: a graph combining the group.
models::Dashboard groupDash(const std::string& name) {
  // The one metric names the group itself with both extra Metric arguments set to 1. The stored
  // JSON in these tests shows that as stype 1 and ctype 1, which is the metric form that renames
  // and deletes act on.
  return GroupDash(name, {Graph("avg cpu", {Metric(name, "cpu", 1, 1)})});
}

class SourceGroupsTest : public StoreOpsTest {
 protected:
  // An error fails the running test with the group's name, but the flag is still returned, so
  // callers compare only the boolean.
  bool hasSources(const std::string& group) {
    auto [has, err] = db().SourceGroups().SourceGroupHasSources(group);
    EXPECT_FALSE(err) << group;
    return has;
  }
  Table members(const std::string& group) {
    // Reads member rows straight from the join table in insertion order, so the checks see what
    // was written and not what an API reports.
    return Rows("SELECT source FROM sourcegroup_source WHERE sourcegroup='" + group + "' ORDER BY rowid");
  }
};

TEST_F(SourceGroupsTest, ListCreationStoresDashboardSystemGraphsAndMembers) {
  AddSource("web1");
  AddSource("web2");
  // Members are given in reverse name order so that the check below proves insertion order is
  // kept.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(listGroup("grp", {"web2", "web1"}), groupDash("grp")));
  EXPECT_EQ(members("grp"), (Table{{"web2"}, {"web1"}}));
  auto row = Rows("SELECT type, config, dashid, sysgraphs FROM sourcegroup WHERE name='grp'");
  ASSERT_EQ(row.size(), 1u);
  // The list kind is stored as type 0 with an empty config; its members exist only as join-table
  // rows.
  EXPECT_EQ(row[0][0], "0");
  EXPECT_EQ(row[0][1], "");
  // The group row's dashid must be the id of the group dashboard (dash type 1) created by the same
  // call.
  EXPECT_EQ(row[0][2], Value("SELECT id FROM dash WHERE name='grp' AND type=1"));
  // The system graphs are kept as passed in, with id and dashid still 0, whatever ids the
  // dashboard's graph rows receive.
  EXPECT_EQ(row[0][3],
            R"([{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"avg cpu","metrics":[{"stype":1,"source":"grp","metric":"cpu","ctype":1}],"noneg":false}])");
  ExpectGraphListsConsistent();

  // An empty graph list gives the system graphs [] and a dashboard without graphs.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("bare", "x*"), GroupDash("bare")));
  // GroupDash with no graphs still carries a list, so creation succeeds and stores the JSON empty
  // array.
  EXPECT_EQ(Value("SELECT sysgraphs FROM sourcegroup WHERE name='bare'"), "[]");
  // The dashboard's graphs column holds its graph id list as text, which is empty when there are
  // no graphs.
  EXPECT_EQ(Value("SELECT graphs FROM dash WHERE name='bare'"), "");
}

TEST_F(SourceGroupsTest, DashboardWithoutGraphListIsBadInput) {
  AddSource("web1");
  // The fourth field is left as {}, which these tests treat as a dashboard with no graph list,
  // unlike the decoded "graphs":[] below.
  const models::Dashboard noList{0, "g", models::kDashSourceGroup, {}};  // "graphs" absent, or null
  // Every call runs while the array is built, so all four creates happen before any check. Each
  // must be refused; otherwise a later create of "g" would meet the leftover group instead of its
  // own refusal.
  struct Case {
    const char* line;
    util::Error got;
  } cases[] = {
      {"CreateSourceGroupList: bad input", db().CrossTable().CreateSourceGroupList(listGroup("g", {"web1"}), noList)},
      {"CreateSourceGroupShellRx: bad input", db().CrossTable().CreateSourceGroupShellRx(shellGroup("g", "w*"), noList)},
      {"CreateSourceGroupPosixRx: bad input", db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("g", "w"), noList)},
      {"CreateSourceGroupAws: bad input", db().CrossTable().CreateSourceGroupAws(awsGroup("g"), noList)},
  };
  // Each refusal must log the line of the public operation that was called, so every kind is
  // checked for its own line.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, ErrBadInput) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
  // Neither a group row nor a dashboard row exists afterwards, so the check comes before anything
  // is written.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash"), 0);

  // The same dashboard read from JSON with "graphs":[] carries an (empty) list.
  models::Dashboard fromJson;
  // Decoding gives a list that is present but empty. The only difference from noList is whether
  // the list exists, and that is enough for creation to accept it.
  ASSERT_FALSE(util::json::Decode(R"({"id":0,"name":"g","type":1,"graphs":[]})", &fromJson));
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("g", "w*"), fromJson));
  EXPECT_EQ(Value("SELECT sysgraphs FROM sourcegroup WHERE name='g'"), "[]");
}

TEST_F(SourceGroupsTest, ListWithUnknownMemberLeavesNothing) {
  AddSource("web1");
  EXPECT_EQ(db().CrossTable().CreateSourceGroupList(listGroup("grp", {"web1", "ghost"}), groupDash("grp")), ErrNotFound);
  // web1 is a real source, yet it is not left behind either: the group, its dashboard and every
  // member row are undone together.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup_source"), 0);
  // The rollback line shows the refusal came after the transaction began.
  EXPECT_TRUE(Logged("CreateSourceGroupList: transaction rolled back"));
}

// Members that are no known source are found before anything is inserted:
// one line names every one of them (each once), and no insert fails on the
// foreign key, whose line would read as a database fault.
TEST_F(SourceGroupsTest, UnknownMembersAreAllNamedNotRefusedByTheForeignKey) {
  AddSource("web1");
  AddSource("web2");
  // A first group is made so the update case has a group to change, and so its members can be
  // checked as untouched at the end.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(listGroup("grp", {"web1"}), groupDash("grp")));
  // "ghost" appears twice in the create, but the expected line names it once. Each case expects
  // ErrNotFound and a line listing only the unknown names, web1 and web2 excluded.
  struct Case {
    const char* name;
    util::Error got;
    const char* line;
  } cases[] = {
      {"create", db().CrossTable().CreateSourceGroupList(listGroup("new", {"ghost", "web1", "nope", "ghost"}),
                                                           groupDash("new")),
       "CreateSourceGroupList: sourcegroup [new]: no source named [ghost], [nope]"},
      {"update", db().CrossTable().UpdateToSourceGroupList("grp", listGroup("grp", {"web2", "x1", "x2"})),
       "UpdateToSourceGroupList: sourcegroup [grp]: no source named [x1], [x2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, ErrNotFound) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
  }
  // Neither a foreign key message nor the member insert statement's name may appear. That shows
  // the unknown names were caught before any member insert was tried.
  EXPECT_FALSE(Logged("FOREIGN KEY")) << ::testing::PrintToString(Lines());
  EXPECT_FALSE(Logged("stmtInsertSourceGroupSource")) << ::testing::PrintToString(Lines());
  // The failed create left no group "new", and the failed update left grp with its one member.
  EXPECT_EQ(Rows("SELECT name FROM sourcegroup"), (Table{{"grp"}}));
  EXPECT_EQ(members("grp"), (Table{{"web1"}}));
}

TEST_F(SourceGroupsTest, CrossKindNameChecks) {
  AddSource("srv");
  // A service row is written directly, giving a service name to clash with.
  Exec("INSERT INTO service (name, type, config) VALUES ('svc', 4, '{}')");
  // A user dashboard named "mine" is the third kind of name a group may not take.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser, {}});
  ASSERT_FALSE(err);
  // Group "grp" exists so that the last check can try a name held by another group.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "a*"), groupDash("grp")));

  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"srv", "cannot create/update entity named [srv] because a source exists with the same name"},
      {"svc", "cannot create/update entity named [svc] because a service exists with the same name"},
      {"mine", "cannot create/update entity named [mine] because a custom dashboard exists with the same name"},
  };
  for (const Case& c : cases) {
    // Clearing the log per case makes the rollback check see only this case's lines.
    ClearLog();
    // A source, service or custom dashboard name gives ErrAlreadyExists with a line naming that
    // kind. No rollback line appears, which shows the check ran before the transaction.
    EXPECT_EQ(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup(c.name, "x"), groupDash(c.name)), ErrAlreadyExists) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
    EXPECT_FALSE(Logged("createSourceGroup: transaction rolled back")) << c.name;
  }
  // Another group's name: refused by the dashboard's unique name inside the transaction.
  ClearLog();
  // A name held by another group passes those checks. It is stopped by the dashboard's unique name
  // inside the transaction, so this time the rollback line is logged and only one group remains.
  EXPECT_EQ(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("grp", "x"), groupDash("grp")), ErrAlreadyExists);
  EXPECT_TRUE(Logged("createSourceGroup: transaction rolled back"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup"), 1);
}

TEST_F(SourceGroupsTest, RecordOfAnotherKindIsRefused) {
  AddSource("web1");
  models::SourceGroupList wrong = listGroup("grp", {"web1"});
  // The record's type disagrees with the function called. Creation refuses it as bad input instead
  // of storing it under either kind.
  wrong.Type = models::kSourceGroupAws;
  EXPECT_EQ(db().CrossTable().CreateSourceGroupList(wrong, groupDash("grp")), ErrBadInput);
  EXPECT_TRUE(Logged("CreateSourceGroupList: bad input"));
  models::SourceGroupShellRx shell = shellGroup("s", "x");
  // shell is now a shell-pattern record tagged with the posix kind. It is refused by create, and
  // below by update too.
  shell.Type = models::kSourceGroupPosixRx;
  EXPECT_EQ(db().CrossTable().CreateSourceGroupShellRx(shell, groupDash("s")), ErrBadInput);
  // A well-formed group "s" is made so that the update with the mismatched record has an existing
  // target to be refused against.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("s", "x"), groupDash("s")));
  EXPECT_EQ(db().CrossTable().UpdateToSourceGroupShellRx("s", shell), ErrBadInput);
  // Type 3 is the value an AWS group is stored with (see the AWS rename test), so no row came from
  // the list record tagged as AWS.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup WHERE type=3"), 0);
  // Reading every group still succeeds, so no row the reader cannot handle was left.
  EXPECT_FALSE(db().SourceGroups().GetAllSourceGroups().second);
}

TEST_F(SourceGroupsTest, ShellPatternMembershipMatchesSpecialsLiterallyAndAsciiCaseFree) {
  // Only * and ? act as wildcards. _, %, ~ and [ ] must match only themselves, ASCII case is
  // ignored (web-* matches WEB-2), and "aweb-1" not matching web-* shows the pattern is anchored
  // at the start.
  struct Case {
    const char* pattern;
    std::vector<std::string> sources;
    bool has;
  } cases[] = {
      {"web-*", {"web-1"}, true},
      {"web-*", {"WEB-2"}, true},
      {"web-*", {"aweb-1"}, false},
      {"a_b", {"axb"}, false},
      {"a_b", {"a_b"}, true},
      {"100%", {"1000"}, false},
      {"100%", {"100%"}, true},
      {"t~x", {"tx"}, false},
      {"t~x", {"t~x"}, true},
      {"n?", {"n1"}, true},
      {"[ab]", {"a"}, false},
      {"[ab]", {"[ab]"}, true},
  };
  // i gives each case its own group name, since groups are never deleted between cases.
  int i = 0;
  for (const Case& c : cases) {
    // Sources are cleared per case so that a source from an earlier case cannot make a later
    // pattern match.
    Exec("DELETE FROM source");
    for (const auto& s : c.sources) AddSource(s);
    std::string name = "g" + std::to_string(i++);
    ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup(name, c.pattern), GroupDash(name)));
    // c.sources[0] is read for the failure message, so every case needs at least one source.
    EXPECT_EQ(hasSources(name), c.has) << c.pattern << " against " << c.sources[0];
  }
}

TEST_F(SourceGroupsTest, PosixMembershipIsCaseInsensitiveAndUnanchored) {
  // Matching "^WEB[0-9]+$" against web12 needs case to be ignored. The "eb" group matches in the
  // middle of a name, showing patterns are not anchored.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("p", "^WEB[0-9]+$"), GroupDash("p")));
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("mid", "eb"), GroupDash("mid")));
  // A pattern that does not compile is still stored at creation; it fails only when membership is
  // read.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("broken", "("), GroupDash("broken")));
  // No sources exist yet, so the anchored pattern has nothing to match.
  EXPECT_FALSE(hasSources("p"));
  AddSource("web12");
  EXPECT_TRUE(hasSources("p"));
  EXPECT_TRUE(hasSources("mid"));
  // A stored pattern that does not compile is refused before the read runs,
  // with or without sources to match, in words that name the group.
  const util::Error err = db().SourceGroups().SourceGroupHasSources("broken").second;
  // The error is matched with Is against ErrPatternRefused. The log line names the group and ends
  // with the pattern compiler's own message for the unbalanced parenthesis.
  EXPECT_TRUE(err.Is(dal::ErrPatternRefused)) << err.Message();
  EXPECT_TRUE(Logged("dal: the members of source group [broken] cannot be read: the pattern is refused: Unmatched ( or \\("));
}

TEST_F(SourceGroupsTest, UpdateToListTurnsAPatternGroupIntoAList) {
  AddSource("a");
  AddSource("b");
  // "*" matches both sources, so the group starts as a pattern group covering a and b.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "*"), groupDash("grp")));
  // Fetch time and fetch log are set by hand so that the update can be seen to clear them.
  Exec("UPDATE sourcegroup SET fetchts=5, fetchlog='x' WHERE name='grp'");
  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupList("grp", listGroup("grp", {"b"})));
  // The row becomes the list kind (type 0, empty config), fetchts and fetchlog are reset, and the
  // members are replaced by the new list.
  EXPECT_EQ(Rows("SELECT type, config, fetchts, fetchlog FROM sourcegroup"), (Table{{"0", "", "0", ""}}));
  EXPECT_EQ(members("grp"), (Table{{"b"}}));
  // Updating a name that has no group gives ErrNotFound.
  EXPECT_EQ(db().CrossTable().UpdateToSourceGroupList("nope", listGroup("nope", {"b"})), ErrNotFound);
}

TEST_F(SourceGroupsTest, AwsUpdateEmptiesMembersOnlyOnRename) {
  AddSource("i1");
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupAws(awsGroup("aws"), groupDash("aws")));
  // Members and the fetch log of the AWS group are written directly through the source-groups API.
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupSources("aws", {"i1"}));
  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupLog("aws", 77, "timeout"));

  // An update under the same name keeps the members but resets fetchts to 0 and fetchlog to empty.
  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupAws("aws", awsGroup("aws")));
  EXPECT_EQ(members("aws"), (Table{{"i1"}}));
  EXPECT_EQ(Rows("SELECT fetchts, fetchlog FROM sourcegroup"), (Table{{"0", ""}}));

  ASSERT_FALSE(db().SourceGroups().UpdateSourceGroupLog("aws", 78, ""));
  // Renaming to aws2 leaves no members. The fetch time 78 stored just before is reset to 0 again.
  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupAws("aws", awsGroup("aws2")));
  EXPECT_TRUE(members("aws2").empty());
  EXPECT_EQ(Rows("SELECT name, type, fetchts FROM sourcegroup"), (Table{{"aws2", "3", "0"}}));
  // The config is the record's credentials, region and tags as JSON, with each tag as a key/value
  // object.
  EXPECT_EQ(Value("SELECT config FROM sourcegroup"),
            R"({"accessKeyId":"AKID","secretAccessKey":"secret","region":2,"tags":[{"key":"role","value":"web"}]})");
}

TEST_F(SourceGroupsTest, RenameIsCarriedIntoDashboardSystemGraphsAndEveryGraphMetric) {
  AddSource("web1");
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(listGroup("grp", {"web1"}), groupDash("grp")));
  // A user dashboard mixes two metrics naming grp, one combined with the arguments 1 and 2 and one
  // plain, with one plain metric of the server web1.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser,
                                           {Graph("mix", {Metric("grp", "cpu", 1, 2), Metric("grp", "mem"),
                                                          Metric("web1", "cpu")})}});
  ASSERT_FALSE(err);

  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupList("grp", listGroup("group2", {"web1"})));
  // The group's dashboard (type 1) takes the new name and none stays under the old one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash WHERE name='group2' AND type=1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash WHERE name='grp'"), 0);
  // The system graphs follow the rename in the stype 1 metric.
  EXPECT_EQ(Value("SELECT sysgraphs FROM sourcegroup WHERE name='group2'"),
            R"([{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"avg cpu","metrics":[{"stype":1,"source":"group2","metric":"cpu","ctype":1}],"noneg":false}])");
  // The graph row of the group's own dashboard follows the rename too.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='avg cpu'"),
            R"([{"stype":1,"source":"group2","metric":"cpu","ctype":1}])");
  // In the user graph both metrics naming grp take group2, the plain one included, and each keeps
  // its ctype. The web1 metric is untouched.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='mix'"),
            R"([{"stype":1,"source":"group2","metric":"cpu","ctype":2},{"stype":0,"source":"group2","metric":"mem","ctype":0},{"stype":0,"source":"web1","metric":"cpu","ctype":0}])");
  EXPECT_EQ(members("group2"), (Table{{"web1"}}));

  // Pattern kinds rename the same way.
  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupShellRx("group2", shellGroup("g3", "web*")));
  // The rename to g3 also changes the kind to a shell pattern, and graph rows still follow.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='avg cpu'"),
            R"([{"stype":1,"source":"g3","metric":"cpu","ctype":1}])");
  ExpectGraphListsConsistent();
}

TEST_F(SourceGroupsTest, SystemGraphsRenameOnlyTheGroupsOwnMetrics) {
  // A system graph with the group's name as a plain source too: only the
  // metric that combines the group follows the rename there, while graph rows
  // follow whatever their metric's source type.
  const auto dash = GroupDash("grp", {Graph("g", {Metric("grp", "cpu", 1, 1), Metric("grp", "cpu")})});
  // The one graph names grp twice, once combined (arguments 1 and 1) and once plain.
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "w*"), dash));
  ASSERT_FALSE(db().CrossTable().UpdateToSourceGroupShellRx("grp", shellGroup("g2", "w*")));
  // In the stored system graphs only the combined metric takes g2; the plain one keeps grp.
  EXPECT_EQ(Value("SELECT sysgraphs FROM sourcegroup"),
            R"([{"id":0,"dashid":0,"gtype":0,"interval":0,"ptype":0,"name":"g","metrics":[{"stype":1,"source":"g2","metric":"cpu","ctype":1},{"stype":0,"source":"grp","metric":"cpu","ctype":0}],"noneg":false}])");
  // In the graph row both metrics take g2, so after a rename the row and the system graphs can
  // differ.
  EXPECT_EQ(Value("SELECT metrics FROM graph"),
            R"([{"stype":1,"source":"g2","metric":"cpu","ctype":1},{"stype":0,"source":"g2","metric":"cpu","ctype":0}])");
}

TEST_F(SourceGroupsTest, ListUpdateWithUnknownMemberKeepsTheGroupAsItWas) {
  AddSource("web1");
  AddSource("web2");
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupList(listGroup("grp", {"web1", "web2"}), groupDash("grp")));
  // The update brings a new name and one unknown member; all of it is undone.
  EXPECT_EQ(db().CrossTable().UpdateToSourceGroupList("grp", listGroup("grp2", {"web2", "ghost"})), ErrNotFound);
  EXPECT_TRUE(Logged("UpdateToSourceGroupList: transaction rolled back"));
  // The name, both members in their order, and the dashboard under the old name are all as before.
  EXPECT_EQ(Rows("SELECT name FROM sourcegroup"), (Table{{"grp"}}));
  EXPECT_EQ(members("grp"), (Table{{"web1"}, {"web2"}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dash WHERE name='grp'"), 1);
}

TEST_F(SourceGroupsTest, FailedRenamesChangeNothing) {
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "w*"), groupDash("grp")));
  // With the dashboard renamed by hand, the update finds no dashboard under the group's name. It
  // fails with ErrNotFound inside the transaction, and the group keeps its name.
  Exec("UPDATE dash SET name='elsewhere' WHERE name='grp'");
  EXPECT_EQ(db().CrossTable().UpdateToSourceGroupShellRx("grp", shellGroup("new", "w*")), ErrNotFound);
  EXPECT_EQ(Rows("SELECT name FROM sourcegroup"), (Table{{"grp"}}));
  EXPECT_TRUE(Logged("updateSourceGroup: transaction rolled back"));

  // A server that appeared since bears the group's own name.
  AddSource("grp");
  // Even when the name stays the same, the update checks it against sources and refuses. The
  // config is still the old pattern "w*".
  EXPECT_EQ(db().CrossTable().UpdateToSourceGroupShellRx("grp", shellGroup("grp", "x*")), ErrAlreadyExists);
  EXPECT_EQ(Value("SELECT config FROM sourcegroup"), "w*");
}

TEST_F(SourceGroupsTest, DeleteKeepsGraphsThatCombinedTheGroupWithoutItsMetrics) {
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "w*"), groupDash("grp")));
  // A user dashboard has one graph that only combines grp and one that mixes grp with the server
  // web1.
  auto [uid, gids, err] = db().CrossTable().CreateDash({0, "mine", models::kDashUser,
                                           {Graph("only", {Metric("grp", "cpu", 1, 1)}),
                                            Graph("mix", {Metric("grp", "cpu", 1, 1), Metric("web1", "cpu")})}});
  ASSERT_FALSE(err);
  ASSERT_FALSE(db().CrossTable().DeleteSourceGroup("grp"));
  EXPECT_TRUE(Logged("stmtDeleteSourceGroup: deleted sourcegroup [grp]"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sourcegroup"), 0);
  // Only the user dashboard remains; the group's dashboard went with the group.
  EXPECT_EQ(Rows("SELECT name FROM dash"), (Table{{"mine"}}));
  // The graph that only combined grp is kept with an empty metric list rather than removed.
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='only'"), "[]");
  EXPECT_EQ(Value("SELECT metrics FROM graph WHERE name='mix'"),
            R"([{"stype":0,"source":"web1","metric":"cpu","ctype":0}])");
  ExpectGraphListsConsistent();

  // The dashboard line comes from the same delete; it is checked here, before ClearLog.
  EXPECT_TRUE(Logged("stmtDeleteSourceGroupDash: successfully deleted dash for sourcegroup [grp]"));

  ClearLog();
  EXPECT_EQ(db().CrossTable().DeleteSourceGroup("grp"), ErrNotFound);
  EXPECT_TRUE(Logged("stmtDeleteSourceGroup: sourcegroup [grp] not found"));
  // On the second delete no dashboard deletion is logged, because the failed call was rolled back.
  EXPECT_FALSE(Logged("successfully deleted dash")) << "nothing was deleted, and that was rolled back";
}

TEST_F(SourceGroupsTest, ResetRestoresSystemGraphsAndKeepsTheFlag) {
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "w*"), groupDash("grp")));
  // The dashboard id is kept so that the same row can be read after the reset.
  auto [dashId, err] = db().SourceGroups().GetSourceGroupDashId("grp");
  // With one graph, the list text is that graph's id. The EXPECT_NE below therefore shows the
  // reset made a new graph row for "avg cpu".
  std::string before = Value("SELECT graphs FROM dash WHERE id=" + std::to_string(dashId));
  // Adding a graph marks the group dashboard as changed by the user.
  auto [d, g, err2] = db().Dashboards().AddGraphToDash("grp", Graph("extra", {}));
  ASSERT_FALSE(err2);
  ASSERT_FALSE(db().CrossTable().ResetSourceGroup("grp"));
  EXPECT_TRUE(Logged("ResetSourceGroup: reset dash for sourcegroup [grp]"));
  auto [dash, err3] = db().Dashboards().GetDash(dashId);
  // The extra graph is gone; only the system graph remains.
  ASSERT_EQ(dash.Graphs.size(), 1u);
  EXPECT_EQ(dash.Graphs[0].Name, "avg cpu");
  EXPECT_NE(std::to_string(dash.Graphs[0].Id), before);
  // After the group reset the modified flag stays 1.
  EXPECT_EQ(Value("SELECT modified FROM dash WHERE id=" + std::to_string(dashId)), "1");
  ExpectGraphListsConsistent();

  // Resetting a name that has no group gives ErrNotFound.
  EXPECT_EQ(db().CrossTable().ResetSourceGroup("nope"), ErrNotFound);
  ASSERT_FALSE(db().CrossTable().CreateSourceGroupShellRx(shellGroup("lost", "w*"), groupDash("lost")));
  Exec("DELETE FROM dash WHERE name='lost'");  // the group's dashid becomes NULL
  // A group without a dashboard cannot be reset and gives ErrBadInput.
  EXPECT_EQ(db().CrossTable().ResetSourceGroup("lost"), ErrBadInput);
  EXPECT_TRUE(Logged("ResetSourceGroup: no dash for sourcegroup [lost]: cannot reset"));
  // Stored system graphs that do not parse give ErrInternal, with a line naming the group.
  Exec("UPDATE sourcegroup SET sysgraphs='{' WHERE name='grp'");
  EXPECT_EQ(db().CrossTable().ResetSourceGroup("grp"), dal::ErrInternal);
  EXPECT_TRUE(Logged("ResetSourceGroup: bad sysgraphs for sourcegroup [grp]: "));
}

TEST_F(SourceGroupsTest, DebugModeTimesThePropagation) {
  // A storage of its own is started on the fixture's directory; its options turn on the timing
  // lines checked below.
  dal::Storage storage({dir_, true});
  ASSERT_FALSE(storage.Start());
  // Debug mode is the storage's: the operations run on its thread.
  const dal::Queues queues = storage.Queues();
  // Each step is posted to the storage's thread and waited for; each must return no error.
  ASSERT_FALSE(queues.PostAndWait([&](dal::MainDB& db) {
    return db.CrossTable().CreateSourceGroupShellRx(shellGroup("grp", "w*"), groupDash("grp"));
  }));
  ASSERT_FALSE(queues.PostAndWait([&](dal::MainDB& db) {
    return db.CrossTable().UpdateToSourceGroupShellRx("grp", shellGroup("grp2", "w*"));
  }));
  ASSERT_FALSE(queues.PostAndWait([&](dal::MainDB& db) { return db.CrossTable().DeleteSourceGroup("grp2"); }));
  // The log is read only after the storage has been stopped.
  storage.Fini();
  // The rename logs the timing of updating referring graphs, and the delete logs the timing of
  // clearing them.
  EXPECT_TRUE(Logged("updateReferringGraphs: took "));
  EXPECT_TRUE(Logged("deleteReferringGraphs: took "));
}

TEST_F(SourceGroupsTest, BadInputIsRefusedWithItsLine) {
  // Each case breaks one rule: an empty member list, an empty pattern, a name with a space, an
  // all-default AWS record, or an empty name for update, delete or reset. Each must give
  // ErrBadInput with its own operation's line.
  struct Case {
    const char* line;
    util::Error got;
  } cases[] = {
      {"CreateSourceGroupList: bad input", db().CrossTable().CreateSourceGroupList(listGroup("g", {}), groupDash("g"))},
      {"CreateSourceGroupShellRx: bad input", db().CrossTable().CreateSourceGroupShellRx(shellGroup("g", ""), groupDash("g"))},
      {"CreateSourceGroupPosixRx: bad input", db().CrossTable().CreateSourceGroupPosixRx(PosixGroup("bad name", "x"), groupDash("g"))},
      {"CreateSourceGroupAws: bad input", db().CrossTable().CreateSourceGroupAws(models::SourceGroupAws{}, groupDash("g"))},
      {"UpdateToSourceGroupList: bad input", db().CrossTable().UpdateToSourceGroupList("", listGroup("g", {"a"}))},
      {"UpdateToSourceGroupShellRx: bad input", db().CrossTable().UpdateToSourceGroupShellRx("", shellGroup("g", "x"))},
      {"UpdateToSourceGroupPosixRx: bad input", db().CrossTable().UpdateToSourceGroupPosixRx("g", PosixGroup("g", ""))},
      {"UpdateToSourceGroupAws: bad input", db().CrossTable().UpdateToSourceGroupAws("", awsGroup("g"))},
      {"DeleteSourceGroup: bad input", db().CrossTable().DeleteSourceGroup("")},
      {"ResetSourceGroup: bad input", db().CrossTable().ResetSourceGroup("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, ErrBadInput) << c.line;
    EXPECT_TRUE(Logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace storeops_test
