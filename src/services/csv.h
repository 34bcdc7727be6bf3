// services::CsvReader: the CSV reader of the service monitors (the HAProxy
// statistics page). Comma-separated fields, each optionally enclosed in
// double quotes ("" inside quotes is one quote; quoted fields may span
// lines); a quote inside an unquoted field, or text after a closing quote, is
// a reading error; lines end in LF or CR LF; empty lines are skipped; there
// are no comment lines. Every record must have as many fields as the first.
// A reader belongs to one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace services {

class CsvReader {
 public:
  // Read's error at the end of the input, compared by identity.
  static const util::Error kEndOfInput;

  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record into *fields; kEndOfInput when none is left, or a
  // reading error ("csv: record on line 3: wrong number of fields").
  util::Error Read(std::vector<std::string>* fields);

 private:
  util::Error parseError(std::size_t line, std::size_t column, std::string_view what) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  long want_fields_ = -1;
};

}  // namespace services
