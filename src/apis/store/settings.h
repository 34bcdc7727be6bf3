// Settings records kept as JSON text in storage's configuration table: the
// compact encoding with its log line (MakeJson), and the reading of one key
// into its record (ConfigGetCheck), where a key never written reads as the
// record's empty form. DecodeStoredConfig is the same reading for code that
// already runs on the storage thread. Any thread.
#pragma once

#include <string>
#include <utility>

#include "apis/web/web_state.h"
#include "dal/config.h"
#include "dal/errors.h"
#include "dal/main_db.h"
#include "models/notify.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"

namespace apis {

template <class T>
std::pair<std::string, util::Error> MakeJson(const std::string& tag, const T& value) {
  std::string out;
  if (util::Error e = util::json::Encode(value, &out)) {
    util::Logf("{}: json marshal: {}", tag, e);
    return {"", e};
  }
  return {out, {}};
}

// The stored text (and error) of a configuration key decoded into *out.
template <class T>
util::Error DecodeStoredConfig(const std::string& key, const std::pair<std::string, util::Error>& stored, T* out) {
  const auto& [text, err] = stored;
  if (err == dal::ErrNotFound) return {};
  if (err) return err;
  return models::DecodeStoredSettings(key, text, out);
}

// The stored text of key read on the storage thread and decoded into *out.
template <class T>
util::Error ConfigGetCheck(const WebContext& web, const std::string& key, T* out) {
  return DecodeStoredConfig(key, web.OnStorage([&](dal::MainDB& db) { return db.Config().ConfigGet(key); }), out);
}

}  // namespace apis
