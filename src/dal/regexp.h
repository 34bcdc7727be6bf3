// The `regexp` SQL function: SQLite parses "X REGEXP Y" but has no function
// behind it, so every connection that storage opens (main.db, alert.db and the
// series files, through sqlite::Database::Open) registers this one. It
// evaluates regexp(pattern, text) as a POSIX extended regular expression,
// case-insensitive and unanchored, and answers 1 for a match and 0 otherwise;
// a pattern past the bounds of a pattern (models::RegexBoundProblem: a stored
// one from an older server or a hand edit) fails the statement with the words
// of the bound before the C library sees it, and one that does not compile
// with the C library's message. A statement compiles its pattern once, in its
// single-pass form (models::RegexSinglePassForm: one pass over a text rather
// than one per position), keeps the answers for the texts it met (series rows
// repeat each source name) and fails, in words, once its matching has taken
// more than a budget of seconds; the connection then refuses that pattern at
// once for some minutes. Called by SQLite on whichever thread runs the
// statement, one statement of a connection at a time.
#pragma once

struct sqlite3;

namespace dal {

// Registers `regexp` (two arguments, UTF-8, deterministic) on a freshly opened
// connection; returns the SQLite result code (0 on success).
int register_regex_func(sqlite3* db);

}  // namespace dal
