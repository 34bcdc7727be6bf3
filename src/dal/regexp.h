// The `regexp` SQL function: SQLite parses "X REGEXP Y" but has no function
// behind it, so every connection that storage opens (main.db, alert.db and the
// series files, through sqlite::Database::Open) registers this one. It
// evaluates regexp(pattern, text) as a source group's pattern
// (models::SourcePattern: a POSIX extended expression, letters of either case
// alike, unanchored, matched by RE2 in time linear in the text) and answers 1
// for a match and 0 otherwise; a pattern that is refused (it does not compile,
// or the check of patterns does not take it: a stored one from an older
// server or a hand edit) fails the statement with the words "the pattern is
// refused: ...". Inside a function posted and waited for (a GroupRead,
// group_matches.h) it never matches: it answers from what the matcher thread
// found for the pattern's text and that name, and a name not answered yet
// answers 0 and is queued, the read then run again once it is answered.
// Elsewhere a statement compiles its pattern once, at its first row. Either
// way it keeps the answer for the text of the row before.
// Called by SQLite on whichever thread runs the statement; keeps no state
// between statements.
#pragma once

struct sqlite3;

namespace dal {

// Registers `regexp` (two arguments, UTF-8, deterministic) on a freshly opened
// connection; returns the SQLite result code (0 on success).
int register_regex_func(sqlite3* db);

}  // namespace dal
