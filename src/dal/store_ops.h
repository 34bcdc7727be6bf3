// Internal helpers of the record operations of the main database (sources,
// alert state, source groups, services, dashboards, graphs): row loops, the
// JSON of graph lists and metric lists, and the field-name rendering of a
// record that some log lines need.
//
// Used only by the dal files that implement MainDB operations, on the storage
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dal/conventions.h"
#include "dal/errors.h"
#include "dal/sqlite.h"
#include "models/dashboards.h"
#include "util/error.h"
#include "util/json.h"
#include "util/log.h"

namespace dal::ops {

// Binds args, runs a statement that returns no rows and resets it.
template <class... A>
sqlite::SqlError Exec(sqlite::Statement& s, const A&... args) {
  auto use = s.Use();
  if constexpr (sizeof...(A) > 0) s.BindAll(args...);
  return s.Run();
}

// The read of a wrapper whose statement gives at most one row: binds args,
// steps once and calls onRow() on the row, which reads its columns. Answers
// no error with a row; ErrNotFound without one (the caller says what that
// means); ErrDatabase with *err set when the query failed (the caller logs it).
template <class F, class... A>
util::Error ReadRow(sqlite::Statement& s, sqlite::SqlError* err, F&& onRow, const A&... args) {
  auto use = s.Use();
  if constexpr (sizeof...(A) > 0) s.BindAll(args...);
  switch (s.Step(err)) {
    case sqlite::StepResult::kRow:
      onRow();
      return {};
    case sqlite::StepResult::kDone:
      return ErrNotFound;
    default:
      return ErrDatabase;
  }
}

// ReadRow of the one text column of a statement: the text, or "" with the error.
template <class... A>
std::pair<std::string, util::Error> SelectText(sqlite::Statement& s, sqlite::SqlError* err, const A&... args) {
  std::string text;
  util::Error e = ReadRow(s, err, [&] { text = s.ColumnText(0); }, args...);
  return {std::move(text), e};
}

// How a row loop ended: a driver error at the first step (the query failed),
// a driver error after at least one row (iteration failed), or a stop asked
// for by the row callback.
struct RowsEnd {
  sqlite::SqlError query;
  sqlite::SqlError iter;
  bool stopped = false;
};

// Steps through the rows of an already bound statement, calling onRow() for
// each; onRow returns false to stop (it logs its own reason). The caller
// holds the statement's Use scope.
template <class F>
RowsEnd EachRow(sqlite::Statement& s, F&& onRow) {
  RowsEnd end;
  bool first = true;
  for (;;) {
    sqlite::SqlError e;
    sqlite::StepResult r = s.Step(&e);
    if (r == sqlite::StepResult::kDone) return end;
    if (r == sqlite::StepResult::kError) {
      (first ? end.query : end.iter) = e;
      return end;
    }
    first = false;
    if (!onRow()) {
      end.stopped = true;
      return end;
    }
  }
}

// The two log lines of a row read that fails, each followed in the log by the
// driver's error: `query` when the query itself fails, `iter` when a step
// after the first row does.
struct RowsLog {
  std::string query;
  std::string iter;
  // The usual pair: "<name>: " and "<name>: iter: ".
  static RowsLog Named(std::string_view name) {
    return {std::string(name) + ": ", std::string(name) + ": iter: "};
  }
};

// The row loop of a wrapper that reads a list: steps through the rows of an
// already bound statement (the caller holds its Use scope) and calls onRow()
// for each. onRow returns nothing, or a util::Error that stops the read with
// that error when set (onRow then logs its own reason). A failed query or
// iteration logs its line from log and answers ErrDatabase.
template <class F>
util::Error ReadRows(sqlite::Statement& s, const RowsLog& log, F&& onRow) {
  util::Error rowErr;
  RowsEnd end = EachRow(s, [&] {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      onRow();
      return true;
    } else {
      rowErr = onRow();
      return !rowErr;
    }
  });
  if (end.query) {
    util::Logf("{}{}", log.query, end.query);
    return ErrDatabase;
  }
  if (end.iter) {
    util::Logf("{}{}", log.iter, end.iter);
    return ErrDatabase;
  }
  return rowErr;
}

// JSON of a graph list as stored in system graphs: "[]" for an empty list.
util::Error EncodeGraphList(const std::vector<models::Graph>& graphs, std::string* out);
// JSON of a metric list as a graph row stores it; null for an absent list
// unless asArray, which writes the empty list as "[]".
util::Error EncodeMetrics(const std::vector<models::GraphMetric>& metrics, std::string* out, bool asArray = false);
// A record's own metric list: written [] when it was made (read from [] or
// emptied on purpose), null when it never was.
util::Error EncodeMetrics(const util::json::List<models::GraphMetric>& metrics, std::string* out, bool asArray = false);

// A graph in the field-name form {Id:0 DashId:0 ... NoNeg:false}, for the
// log lines that print a whole record.
std::string FormatGraphPlusV(const models::Graph& g);

}  // namespace dal::ops
