// Builder and Set: parsing texts and directories into a set, resolving the
// template calls when the set is built, and the entry points of rendering.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tmpl/exec.h"
#include "tmpl/tmpl.h"
#include "util/file.h"

namespace tmpl {

namespace {

// Drops trailing slashes from dir but keeps a lone root: ("", "a") gives "a", ("t//", "a") gives
// "t/a", ("///", "a") gives "/a".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return "/" + name;
  return d + "/" + name;
}

// The entries of dir (without "." and ".."), sorted by name.
util::Error listDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return util::PathError("open", dir, errno);
  // readdir returns null both at the end and on failure, so errno is cleared first and read
  // afterwards, before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err) return util::PathError("readdirent", dir, err);
  // Byte order: "B.html" sorts before "a.html".
  std::sort(names->begin(), names->end());
  return {};
}

}  // namespace

// Built-ins go in first, so a later Func of the same name replaces one.
Builder::Builder() { internal::AddBuiltins(&funcs_); }

void Builder::Func(const std::string& name, int nargs, Function fn) {
  auto e = std::make_shared<internal::FuncEntry>();
  e->name = name;
  e->fn = std::move(fn);
  // Func("f", 2) gives min 2 and max 2; kVariadic gives min 0 and max -1.
  e->min_args = nargs < 0 ? 0 : nargs;
  e->max_args = nargs;
  funcs_[name] = std::move(e);
}

util::Error Builder::Parse(const std::string& name, std::string_view text) {
  std::vector<std::shared_ptr<internal::Template>> parsed;
  if (util::Error e = internal::Parse(name, text, funcs_, &parsed)) return e;
  std::vector<Entry> entries;
  // Every parsed template is analysed before any is stored, so a failure returns with templates_
  // unchanged.
  for (const auto& t : parsed) {
    Entry e;
    e.tmpl = t;
    if (!internal::Analyse(t, Context(), &e.text_variant)) return util::Error::New(e.text_variant.error);
    entries.push_back(std::move(e));
  }
  for (Entry& e : entries) {
    auto it = templates_.find(e.tmpl->name);
    if (it != templates_.end() && e.tmpl->empty) continue;  // an empty template replaces nothing
    // Copied first: the right side of an assignment is evaluated before the left, so indexing by
    // e.tmpl->name would read a moved-from Entry.
    std::string key = e.tmpl->name;
    templates_[key] = std::move(e);
  }
  return {};
}

LoadFailure Builder::ParseFile(const std::string& path, const std::string& name) {
  std::string text;
  if (util::Error e = util::ReadFile(path, &text)) return {LoadFailure::Step::kReadFile, path, e};
  if (util::Error e = Parse(name, text)) return {LoadFailure::Step::kParse, path, e};
  return {};
}

LoadFailure Builder::ParseDir(const std::string& dir) {
  struct Level {
    std::string dir, rel;
  };
  // Depth first, each directory's entries in name order.
  std::vector<std::string> names;
  if (util::Error e = listDir(dir, &names)) return {LoadFailure::Step::kListDir, dir, e};
  // Each level holds a directory, its relative path and its unvisited names reversed, so pop_back
  // yields ascending order and a subdirectory is finished before its next sibling.
  std::vector<std::pair<Level, std::vector<std::string>>> stack;
  std::reverse(names.begin(), names.end());
  stack.push_back({Level{dir, ""}, std::move(names)});
  while (!stack.empty()) {
    // These are references into the last element; they are not used after the push below, which
    // may reallocate the vector.
    auto& [level, pending] = stack.back();
    if (pending.empty()) {
      stack.pop_back();
      continue;
    }
    std::string entry = std::move(pending.back());
    pending.pop_back();
    std::string full = joinPath(level.dir, entry);
    std::string rel = joinPath(level.rel, entry);
    struct stat st;
    // lstat does not follow links, so a link, even one to a directory, goes to ParseFile, as does
    // an entry on which lstat fails.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::vector<std::string> sub;
      if (util::Error e = listDir(full, &sub)) return {LoadFailure::Step::kListDir, full, e};
      std::reverse(sub.begin(), sub.end());
      stack.push_back({Level{full, rel}, std::move(sub)});
      continue;
    }
    if (LoadFailure f = ParseFile(full, rel)) return f;
  }
  return {};
}

std::shared_ptr<const Set> Builder::Build(util::Error* first_error) const {
  auto set = std::make_shared<Set>();
  // Copied, so a later SetStepLimit affects only sets built afterwards.
  set->step_limit_ = step_limit_;
  std::vector<internal::Variant*> work;
  for (const auto& [name, e] : templates_) {
    Set::Entry se;
    se.tmpl = e.tmpl;
    // A copy of the parse-time analysis, so the builder is unchanged and can build again.
    se.variants.push_back(std::make_unique<internal::Variant>(e.text_variant));
    work.push_back(se.variants.front().get());
    set->templates_.emplace(name, std::move(se));
  }
  util::Error first;
  // Keeps only the first message; each failing call still stores its own text in call_err.
  auto note = [&](const std::string& msg) {
    if (!first) first = util::Error::New(msg);
  };
  // Each variant's calls are linked to a callee variant for the context at the call; new variants
  // are queued too, so templates reached only through calls are analysed.
  while (!work.empty()) {
    internal::Variant* v = work.back();
    work.pop_back();
    for (const internal::Node* n : v->calls) {
      auto it = set->templates_.find(n->text);
      if (it == set->templates_.end()) {
        v->call_err[n->id] = fmt::format("no template named \"{}\"", n->text);
        note(fmt::format("{}:{}: {}", v->tmpl->source, n->line, v->call_err[n->id]));
        continue;
      }
      const Context& ctx = v->call_ctx[n->id];
      Set::Entry& callee = it->second;
      internal::Variant* target = nullptr;
      // A matching start context reuses the variant, so repeated or recursive calls in one context
      // share a single analysis.
      for (auto& cv : callee.variants) {
        if (cv->start == ctx) {
          target = cv.get();
          break;
        }
      }
      // A failed analysis is still stored and queued with its error text, and the call links to
      // it.
      if (!target) {
        auto nv = std::make_unique<internal::Variant>();
        if (!internal::Analyse(callee.tmpl, ctx, nv.get())) {
          nv->error = fmt::format("{} (template \"{}\" called from {}:{} inside {})", nv->error, n->text,
                                  v->tmpl->source, n->line, ctx.Describe());
          note(nv->error);
        }
        // Stays valid after the push: the Variant sits on the heap under its unique_ptr, and map
        // entries do not move.
        target = nv.get();
        callee.variants.push_back(std::move(nv));
        work.push_back(target);
      }
      v->callee[n->id] = target;
    }
  }
  if (first_error) *first_error = first;
  return set;
}

util::Error Set::Render(std::string_view name, const Value& data, std::string* out) const {
  const Entry* e = Find(name);
  if (!e) return util::Error::Format("no template named \"{}\"", name);
  return internal::Execute(*this, *e->variants.front(), data, out, nullptr);
}

util::Error Set::Render(std::string_view name, const Value& data, const Sink& sink) const {
  const Entry* e = Find(name);
  if (!e) return util::Error::Format("no template named \"{}\"", name);
  std::string buf;
  // The string overload writes into the caller's out; here Execute gets this reserved scratch
  // buffer together with the sink.
  buf.reserve(16384);
  return internal::Execute(*this, *e->variants.front(), data, &buf, &sink);
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, e] : templates_) names.push_back(name);
  return names;
}

}  // namespace tmpl
