// dal database digest: what a database file holds, told exactly and cheaply,
// so that a start can know a file put back as a copy (another inode: rsync,
// "cp and mv", a move to another file system and back) for the very file a
// server held, and give it its journals.
//
// The digest is the sum, modulo 2^256, of the SHA-256 of each page's number
// and content, with the page size and the file's length: two files with one
// digest hold the same pages. Storage computes it once as it opens a
// database (FileDigest keeps each page's hash) and brings it up to date after
// each checkpoint from the pages the checkpoint wrote (Update: their numbers
// come from the write-ahead journal's frame headers, read before it), never
// reading the whole file again. A start that must compare reads the file at
// the path once (DigestOf).
//
// The database's own thread owns a FileDigest; DigestOf and WalPages run on
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dal/sqlite.h"
#include "util/error.h"

namespace dal {

// A digest as the record keeps it: "<page size> <length> <64 hex digits>".
using DigestText = std::string;

// The digest of the file at path, read whole once (never waiting: anything
// but a regular file is an error).
std::pair<DigestText, util::Error> DigestOf(const std::string& path);

// The pages (numbers from 1, ascending) that the write-ahead journal at
// walPath holds committed frames of, as SQLite reads it: the frames of its
// current generation (the header's salts) whose checksums chain on from the
// header's, up to the last that ends a transaction. Every page a checkpoint
// of it may write, and every page SQLite reads from it rather than from the
// file. None when it is missing or empty.
// Read through conn's own handle of it (walPath names it in errors).
// *generation (when given) tells the journal's generation: its header's
// salts, which change each time it begins anew (0: empty).
std::pair<std::vector<std::uint32_t>, util::Error> WalPages(sqlite::Database& conn, const std::string& walPath,
                                                            std::uint64_t* generation = nullptr);
// The same of the journal at walPath, read once by a descriptor of its own
// (never waiting: anything but a regular file is an error): for a start,
// before any connection holds it.
std::pair<std::vector<std::uint32_t>, util::Error> WalPagesAt(const std::string& walPath);

// The sum of the hashes of some pages of a file, as a record keeps it (64
// hex digits).
using PagesSum = std::string;

// Whether the file at path holds what digest says but for pages, whose
// hashes summed to pagesSum in it: what a checkpoint of those pages, cut
// short or done, leaves (every page it does not write as it was). False
// when it does not, or cannot be read (err).
std::pair<bool, util::Error> HoldsBeside(const std::string& path, const DigestText& digest, const PagesSum& pagesSum,
                                         const std::vector<std::uint32_t>& pages);

class FileDigest {
 public:
  // Reads the file conn holds (at path) whole, keeping each page's hash; by
  // conn's own handle, on its thread: closing a descriptor of its own would
  // release every lock SQLite holds on the file.
  util::Error Compute(sqlite::Database& conn, const std::string& path);
  // The file at path after pages were written (a checkpoint), its length
  // perhaps changed: only those pages, page 1 and the pages past the old end
  // are read again. An error leaves the digest unknown.
  util::Error Update(sqlite::Database& conn, const std::string& path, const std::vector<std::uint32_t>& pages);
  bool Known() const { return known_; }
  DigestText Text() const;
  // The sum of the hashes of pages (those past the file's end count none).
  PagesSum SumOf(const std::vector<std::uint32_t>& pages) const;

 private:
  using Hash = std::array<std::uint64_t, 4>;  // 256 bits, most significant limb first
  bool known_ = false;
  std::uint32_t pageSize_ = 0;
  std::uint64_t length_ = 0;
  Hash sum_{};
  std::vector<Hash> pages_;  // [page number - 1]
};

}  // namespace dal
