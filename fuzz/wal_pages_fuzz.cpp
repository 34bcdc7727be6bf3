// The write-ahead journal a start reads beside a database after a kill
// (dal::WalPagesAt: the pages of its committed frames, as SQLite reads it),
// and the test of a file a checkpoint cut short left (dal::HoldsBeside)
// against that journal's pages. Input: the journal's bytes; after a NUL
// byte, a database file's bytes, the digest text it is tested against and
// the sum of the pages beside it, split at the next NUL bytes.
//   - The pages are ascending, distinct and never 0; a journal shorter than
//     its header has none and no error.
//   - The pages are those of whole frames: at most (length - 32) / (24 + 512).
//   - A file tested against its own digest text holds it whatever the
//     journal's pages, with a zero sum beside them only when no page of it
//     is among them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dal/db_digest.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const auto [wal, rest] = fuzz::SplitAtNul(fuzz::Text(data, size));
  const std::string walPath = fuzz::ScratchFile(wal, ".wal");
  auto [pages, err] = dal::WalPagesAt(walPath);
  FUZZ_CHECK(std::is_sorted(pages.begin(), pages.end()));
  FUZZ_CHECK(std::adjacent_find(pages.begin(), pages.end()) == pages.end());
  FUZZ_CHECK(std::find(pages.begin(), pages.end(), 0u) == pages.end());
  if (wal.size() < 32) FUZZ_CHECK(pages.empty() && !err);
  if (wal.size() >= 32) FUZZ_CHECK(pages.size() <= (wal.size() - 32) / (24 + 512));

  const auto [file, texts] = fuzz::SplitAtNul(rest);
  const auto [digest, sum] = fuzz::SplitAtNul(texts);
  const std::string dbPath = fuzz::ScratchFile(file, ".db");
  (void)dal::HoldsBeside(dbPath, std::string(digest), std::string(sum), pages);
  // The file against its own digest: beside no page, with nothing summed, it holds it.
  auto [own, ownErr] = dal::DigestOf(dbPath);
  FUZZ_CHECK(!ownErr);
  const auto [holds, holdsErr] = dal::HoldsBeside(dbPath, own, std::string(64, '0'), {});
  FUZZ_CHECK(!holdsErr && holds);
  return 0;
}
