// A ResponseWriter that keeps the reply in memory, for handler tests.
#pragma once

#include <string>

#include "httpd/types.h"

namespace httpd::testing {

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void CutShort() override { cut = true; }
  WriteResult Write(std::string_view data) override {
    if (status == 0) status = 200;
    if (failAfter >= 0 && writes >= failAfter) return {0, util::Error::New("write: broken pipe")};
    ++writes;
    body.append(data);
    return {data.size(), {}};
  }

  Headers headers;
  int status = 0;
  std::string body;
  int writes = 0;
  int failAfter = -1;  // writes that succeed before every later one fails; -1: never
  bool cut = false;    // the handler cut the reply short
};

inline Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

}  // namespace httpd::testing
