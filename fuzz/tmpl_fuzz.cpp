// The template engine: random template texts parsed into one set, each
// rendered on random data. Input: template texts separated by NUL bytes; the
// last part drives the data. Nothing may crash, hang or read out of bounds;
// a text that parses must render the same into a string and into a sink.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/funcs.h"
#include "tmpl/tmpl.h"

// Declared ahead of the anonymous namespace so that the entry point defined at the bottom has C
// linkage for the fuzzing driver.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Aborts with the file, line and condition text, so a broken invariant becomes a crash the fuzzer
// records. The do/while makes the macro act as one statement after an if.
#define TMPL_FUZZ_CHECK(cond)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Reads the data seed byte by byte; zeros once it runs out.
class Seed {
 public:
  explicit Seed(std::string_view s) : s_(s) {}
  std::uint8_t Byte() { return pos_ < s_.size() ? static_cast<std::uint8_t>(s_[pos_++]) : 0; }
  std::uint64_t Word() {
    std::uint64_t w = 0;
    // Bytes are assembled big-endian: bytes 01 02 followed by an exhausted seed give
    // 0x0102000000000000.
    for (int i = 0; i < 8; ++i) w = (w << 8) | Byte();
    return w;
  }
  std::string Text() {
    static const char* const kHostile[] = {"<img src=x onerror=alert(1)>", "\" onmouseover=", "javascript:alert(1)",
                                           "</script><script>", "a\u2028b", "a\377b", "{{.}}", "", "x", "1.5"};
    std::uint8_t n = Byte();
    // Bytes below 64 pick one of the ten fixed texts by n % 10. Larger bytes build n % 24 raw
    // bytes, so 200 gives eight. An exhausted seed reads 0 and so yields the first fixed text.
    if (n < 64) return kHostile[n % 10];
    std::string t;
    for (int i = 0, len = n % 24; i < len; ++i) t.push_back(static_cast<char>(Byte()));
    return t;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

tmpl::Value makeValue(Seed& seed, int depth) {
  static const char* const kKeys[] = {"a", "b", "name", "x", "rows", "Selected"};
  // Below depth 4, kinds 8 to 10 add lists, maps and records; from depth 4 only scalars remain. An
  // exhausted seed reads 0, which gives a null value and zero items, so every value tree ends.
  std::uint8_t kind = seed.Byte() % (depth >= 4 ? 8 : 11);
  switch (kind) {
    case 0: return tmpl::Value();
    case 1: return tmpl::Value::Bool(seed.Byte() & 1);
    case 2: return tmpl::Value::Int(static_cast<std::int64_t>(seed.Word()));
    case 3: return tmpl::Value::Uint(seed.Word());
    case 4: {
      std::uint64_t w = seed.Word();
      double d;
      static_assert(sizeof d == sizeof w);
      // Copies the raw bits, so NaN, infinities and subnormals can all be produced.
      __builtin_memcpy(&d, &w, sizeof d);
      return tmpl::Value::Double(d);
    }
    case 5: return tmpl::Value::Text(seed.Text());
    case 6: return tmpl::Value::Html(seed.Text());
    case 7: return tmpl::Value::Script(seed.Text());
    case 8: {
      std::vector<tmpl::Value> items;
      for (int i = 0, n = seed.Byte() % 5; i < n; ++i) items.push_back(makeValue(seed, depth + 1));
      return tmpl::Value::MakeList(std::move(items), seed.Byte() & 1);
    }
    case 9: {
      tmpl::Map m;
      for (int i = 0, n = seed.Byte() % 5; i < n; ++i) m[kKeys[seed.Byte() % 6]] = makeValue(seed, depth + 1);
      return tmpl::Value::MakeMap(std::move(m));
    }
    default: {
      std::vector<tmpl::Value::Member> members;
      for (int i = 0, n = seed.Byte() % 5; i < n; ++i) {
        members.push_back({kKeys[seed.Byte() % 6], makeValue(seed, depth + 1), seed.Byte() & 1u});
      }
      return tmpl::Value::MakeRecord(std::move(members));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  // Splits the input at NUL bytes into at most four parts. Anything after the fourth part's
  // terminating NUL is dropped.
  for (std::size_t start = 0;;) {
    std::size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  // With several parts the last one seeds the data, so "A\0B\0S" gives templates A and B and seed
  // S. A single part is a template, and the seed is then empty.
  std::string_view seed_text = parts.size() > 1 ? parts.back() : std::string_view();
  if (parts.size() > 1) parts.pop_back();

  tmpl::Builder b;
  b.SetStepLimit(20000);
  b.Func("join", 2, tmpl::Join);
  b.Func("joinbr", 1, tmpl::JoinBr);
  // Always fails, so templates that call it exercise the error path of both renderers.
  b.Func("fail", tmpl::Builder::kVariadic, [](std::span<const tmpl::Value>, tmpl::Value*) -> util::Error {
    return util::Error::New("refused");
  });
  std::vector<std::string> names;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string name = "t" + std::to_string(i);
    if (!b.Parse(name, parts[i])) names.push_back(name);
  }
  util::Error build_err;
  auto set = b.Build(&build_err);
  Seed seed(seed_text);
  tmpl::Value value = makeValue(seed, 0);
  for (const std::string& name : set->Names()) {
    std::string out;
    // Renders each name twice with the same value: once into a string and once through a callback
    // that appends every piece.
    util::Error e = set->Render(name, value, &out);
    std::string streamed;
    util::Error e2 = set->Render(name, value, [&](std::string_view s) -> util::Error {
      streamed.append(s);
      return {};
    });
    // Errors are compared by message, so both renders must fail the same way or both succeed. The
    // streamed text must also equal the string, even when rendering stops on an error.
    TMPL_FUZZ_CHECK(e.Message() == e2.Message());
    TMPL_FUZZ_CHECK(out == streamed);
  }
  return 0;
}
