/*
 * Splits CSV text into records, one record per Read call. Between calls the reader keeps the read
 * position, the current line number and the field count fixed by the first record. The text is
 * only viewed, never copied, so it must outlive the reader.
 */
#include "services/csv.h"

#include <fmt/format.h>

namespace services {

// Created once, so callers can compare against this very object to tell the end of the input from
// a parse error.
const util::Error CsvReader::kEndOfInput = util::Error::New("csv: unexpected end of input");

util::Error CsvReader::parseError(std::size_t line, std::size_t column, std::string_view what) const {
  return util::Error::Format("csv: parse error on line {}, column {}: {}", line, column, what);
}

util::Error CsvReader::Read(std::vector<std::string>* fields) {
  fields->clear();
  // Skip empty lines.
  while (pos_ < text_.size() && (text_[pos_] == '\n' || (text_[pos_] == '\r' && pos_ + 1 < text_.size() &&
                                                          text_[pos_ + 1] == '\n'))) {
    pos_ += text_[pos_] == '\r' ? 2 : 1;
    line_++;
  }
  if (pos_ >= text_.size()) return kEndOfInput;

  // The starting line is saved so a field-count error names the line where the record began, even
  // if quoted fields span several lines.
  const std::size_t record_line = line_;
  std::size_t line_start = pos_;
  auto at_line_end = [&](std::size_t p) {
    return p >= text_.size() || text_[p] == '\n' || (text_[p] == '\r' && p + 1 < text_.size() && text_[p + 1] == '\n');
  };
  for (;;) {
    std::string field;
    if (pos_ < text_.size() && text_[pos_] == '"') {
      // Quoted field: ends at a quote that is not doubled.
      const std::size_t open_line = line_, open_col = pos_ - line_start + 1;
      pos_++;
      for (;;) {
        // An unterminated quote is reported at the position of its opening quote, not at the end
        // of the text.
        if (pos_ >= text_.size()) return parseError(open_line, open_col, "extraneous or missing \" in quoted-field");
        char c = text_[pos_];
        if (c == '"') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
            field += '"';
            pos_ += 2;
            continue;
          }
          pos_++;
          break;
        }
        // A CR LF inside quotes becomes a single '\n' in the field, and the line count advances.
        if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
          field += '\n';
          pos_ += 2;
          line_++;
          line_start = pos_;
          continue;
        }
        if (c == '\n') {
          line_++;
          line_start = pos_ + 1;
        }
        field += c;
        pos_++;
      }
      // After the closing quote only a comma or a line end may follow; for example, "ab"c is
      // refused at the column of c.
      if (!(at_line_end(pos_) || text_[pos_] == ',')) {
        return parseError(line_, pos_ - line_start + 1, "extraneous or missing \" in quoted-field");
      }
    } else {
      while (!at_line_end(pos_) && text_[pos_] != ',') {
        if (text_[pos_] == '"') return parseError(line_, pos_ - line_start + 1, "bare \" in non-quoted-field");
        field += text_[pos_++];
      }
    }
    fields->push_back(std::move(field));
    if (pos_ < text_.size() && text_[pos_] == ',') {
      pos_++;
      continue;
    }
    // End of the record.
    if (pos_ < text_.size()) {
      // A '\r' here is always followed by '\n', because at_line_end accepted it, so two characters
      // are skipped.
      pos_ += text_[pos_] == '\r' ? 2 : 1;
      line_++;
    }
    break;
  }
  // The first record fixes the expected field count, and every later record must match it.
  if (want_fields_ < 0) want_fields_ = static_cast<long>(fields->size());
  if (static_cast<long>(fields->size()) != want_fields_) {
    return util::Error::Format("csv: record on line {}: wrong number of fields", record_line);
  }
  return {};
}

}  // namespace services
