/*
 * Brings main.db's schema up step by step. upgrade reads "schemaver" from the config table, taking
 * a missing row as 0, and refuses anything but 0 to 3. It runs each remaining step in order
 * through runStep, each in its own transaction that adds a column, does the step's extra work and
 * records the new version. Only the step from 0 has extra work: migrateNotifySettings reads the
 * older notification records with rawConfigGet and writes the new ones through the Tx with
 * configSetObj.
 */
#include "dal/upgrade.h"

#include <string_view>

#include "models/notify.h"
#include "util/json.h"
#include "util/log.h"

namespace dal {
namespace {

// The frame of every step: a transaction, the step's ALTER TABLE, its own
// work, the new version and the step's "upgraded" line; committed only when
// the whole step succeeded. A failed commit, logged after that line, fails
// the step (the later steps would otherwise run on a schema without this
// step's column).
template <typename Work>
util::Error runStep(sqlite::Database& db, std::string_view alter, const char* version, Work&& work) {
  sqlite::SqlError err;
  std::optional<Tx> tx = Tx::Begin(db, &err);
  if (!tx) {
    util::Logf("db: begin tx: {}", err);
    return ErrDatabase;
  }
  // The parts run in a lambda so that any failure reaches the single rollback below. Each part
  // stops at its first failure, and the ALTER, the work and the version write all share the open
  // transaction.
  util::Error result = [&]() -> util::Error {
    if (sqlite::SqlError e = db.Exec(alter)) {
      util::Logf("db: alter table failed: {}", e);
      return ErrDatabase;
    }
    if (util::Error e = work(*tx)) return e;
    // The version is written in the same transaction, so a step that rolls back leaves the stored
    // version unchanged and a later upgrade starts again at this step.
    if (sqlite::SqlError e = rawConfigSet(*tx, "schemaver", version)) return ErrDatabase;
    return {};
  }();
  if (!result) {
    // Logged before the commit, so a failed commit is logged after this line.
    util::Logf("db: upgraded schema to version {}", version);
    if (sqlite::SqlError e = tx->Commit()) {
      util::Logf("db: {} failed: {}", "commit", e);
      return ErrDatabase;
    }
    return {};
  }
  // A failed rollback is only logged; the step's own error is what the caller gets.
  if (sqlite::SqlError e = tx->Rollback()) util::Logf("db: {} failed: {}", "rollback", e);
  return result;
}

util::Error noWork(Tx&) { return {}; }

// Reads the record stored under key. Results: found, and the driver's error,
// the decoder's error or "invalid config data" (each logged).
template <typename Record>
std::pair<bool, util::Error> configGetCheck(sqlite::Database& db, const std::string& key, Record* out) {
  bool found = false;
  auto [text, err] = rawConfigGet(db, key, &found);
  // A driver error becomes a util::Error carrying its message; rawConfigGet has already logged it.
  if (err) return {false, util::Error::New(err.message)};
  // A missing key is not an error: found false with no error, and the caller skips that setting.
  if (!found) return {false, {}};
  if (util::Error e = models::DecodeStoredSettings(key, text, out)) return {false, e};
  return {true, {}};
}

// Stores record as JSON under key inside tx.
template <typename Record>
util::Error configSetObj(Tx& tx, const std::string& key, const Record& record) {
  std::string text;
  if (util::Error e = util::json::Encode(record, &text)) {
    util::Logf("config marshal failed for key=[{}]: {}", key, e);
    return e;
  }
  if (sqlite::SqlError e = rawConfigSet(tx, key, text)) return util::Error::New(e.message);
  return {};
}

// Moves the older single-destination notification settings into the
// per-destination records and one rule for every source. The older keys stay.
util::Error migrateNotifySettings(sqlite::Database& db, Tx& tx) {
  constexpr const char* kSlackChannel = "Slack Channel #1";
  models::NotifyRule rule;
  // The rule stays disabled, and no rule book is written, unless some older setting was enabled.
  // For example, with only Slack enabled the book holds one rule with Sources "*" and one Slack
  // destination.
  rule.Enabled = false;
  rule.Sources = {"*"};
  auto addDestination = [&rule](models::NotifyDestination d) {
    rule.Enabled = true;
    rule.Destinations.push_back(std::move(d));
  };

  models::MailConfigDynamic mail;
  auto [mailFound, mailErr] = configGetCheck(db, models::kMailConfigDynamicKey, &mail);
  if (mailErr) return mailErr;
  if (mailFound && mail.Enabled) {
    models::NotifyDestination d;
    d.Email.emplace().FillFrom(mail);
    addDestination(std::move(d));
  }

  models::HipChatConfig hipchat;
  auto [hcFound, hcErr] = configGetCheck(db, models::kHipChatConfigKey, &hipchat);
  if (hcErr) return hcErr;
  // A found HipChat record is copied into the V2 list even when disabled; its enabled flag only
  // decides whether it becomes a rule destination.
  if (hcFound) {
    models::HipChatConfigV2 v2;
    v2.Entries.push_back({hipchat.Room, hipchat.Token, hipchat.Server});
    if (hipchat.Enabled) {
      models::NotifyDestination d;
      d.HipChat = models::NDHipChat{hipchat.Room, hipchat.Prefix};
      addDestination(std::move(d));
    }
    if (util::Error e = configSetObj(tx, models::kHipChatConfigV2Key, v2)) return e;
  }

  models::SlackConfig slack;
  auto [slFound, slErr] = configGetCheck(db, models::kSlackConfigKey, &slack);
  if (slErr) return slErr;
  if (slFound) {
    models::SlackConfigV2 v2;
    // The older Slack record has no channel name, so the V2 entry and the destination get the same
    // fixed name, which links the two.
    v2.Entries.push_back({kSlackChannel, slack.URL});
    if (slack.Enabled) {
      models::NotifyDestination d;
      d.Slack = models::NDSlack{kSlackChannel, slack.Prefix};
      addDestination(std::move(d));
    }
    if (util::Error e = configSetObj(tx, models::kSlackConfigV2Key, v2)) return e;
  }

  models::PagerDutyConfig pagerduty;
  auto [pdFound, pdErr] = configGetCheck(db, models::kPagerDutyConfigKey, &pagerduty);
  if (pdErr) return pdErr;
  if (pdFound) {
    if (pagerduty.Enabled) {
      models::NotifyDestination d;
      d.PagerDuty.emplace();
      addDestination(std::move(d));
    }
    if (util::Error e = configSetObj(tx, models::kPagerDutyConfigV2Key, models::PagerDutyConfigV2{pagerduty.ServiceKey})) {
      return e;
    }
  }

  models::PBConfig pushbullet;
  auto [pbFound, pbErr] = configGetCheck(db, models::kPBConfigKey, &pushbullet);
  if (pbErr) return pbErr;
  if (pbFound) {
    if (pushbullet.Enabled) {
      models::NotifyDestination d;
      d.Pushbullet = models::NDPushbullet{pushbullet.Prefix};
      addDestination(std::move(d));
    }
    if (util::Error e = configSetObj(tx, models::kPBConfigV2Key, models::PBConfigV2{pushbullet.Token})) return e;
  }

  if (rule.Enabled) {
    models::NotifyRuleBook book;
    book.Version = 0;
    book.Rules.push_back(std::move(rule));
    if (util::Error e = configSetObj(tx, models::kNotifyRuleBookKey, book)) return e;
  }
  return {};
}

}  // namespace

std::pair<std::string, sqlite::SqlError> rawConfigGet(sqlite::Database& db, const std::string& key, bool* found) {
  *found = false;
  sqlite::SqlError err;
  sqlite::Statement s = db.Prepare("SELECT value FROM config WHERE key=?", &err);
  if (!err) {
    s.BindAll(key);
    // At most one row is read. kError and a failed Prepare both reach the shared log line and
    // error return below.
    switch (s.Step(&err)) {
      case sqlite::StepResult::kRow:
        *found = true;
        return {s.ColumnText(0), {}};
      case sqlite::StepResult::kDone:
        // No row: empty text, no error, and *found stays false.
        return {"", {}};
      case sqlite::StepResult::kError:
        break;
    }
  }
  util::Logf("db: read config: {}", err);
  return {"", err};
}

sqlite::SqlError rawConfigSet(Tx& tx, const std::string& key, const std::string& value) {
  sqlite::SqlError err;
  // Prepared on the Tx's connection, so the write is part of the open transaction.
  sqlite::Statement s = tx.Db().Prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?,?)", &err);
  if (!err) err = s.BindAll(key, value).Run();
  if (err) util::Logf("db: write config: {}", err);
  return err;
}

util::Error upgrade(sqlite::Database& db) {
  bool found = false;
  auto [version, err] = rawConfigGet(db, "schemaver", &found);
  if (err) {
    util::Logf("db: error reading config table: {}", err);
    return ErrDatabase;
  }
  // A database without a "schemaver" row is treated as version 0 and gets every step.
  if (!found) version = "0";
  if (version != "0" && version != "1" && version != "2" && version != "3") {
    util::Logf("db: unknown schema version [{}], aborting", version);
    return ErrDatabase;
  }
  // The ifs fall through. From version 0, the local version is advanced after each step, so 0->1,
  // 1->2 and 2->3 run in turn. The first failing step returns and stops the rest.
  if (version == "0") {
    util::Logf("db: upgrading schema from version 0->1");
    if (util::Error e = upgrade0to1(db)) return e;
    version = "1";
  }
  if (version == "1") {
    util::Logf("db: upgrading schema from version 1->2");
    if (util::Error e = upgrade1to2(db)) return e;
    version = "2";
  }
  if (version == "2") {
    util::Logf("db: upgrading schema from version 2->3");
    if (util::Error e = upgrade2to3(db)) return e;
  }
  return {};
}

util::Error upgrade0to1(sqlite::Database& db) {
  return runStep(db, "ALTER TABLE source ADD custom INTEGER NOT NULL DEFAULT 0;", "1",
                 [&db](Tx& tx) { return migrateNotifySettings(db, tx); });
}

util::Error upgrade1to2(sqlite::Database& db) {
  // noWork returns no error, so runStep goes straight from the column to the version write.
  return runStep(db, "ALTER TABLE graph ADD noneg INTEGER NOT NULL DEFAULT 0;", "2", noWork);
}

util::Error upgrade2to3(sqlite::Database& db) {
  return runStep(db, "ALTER TABLE source ADD info TEXT NOT NULL DEFAULT '';", "3", noWork);
}

}  // namespace dal
