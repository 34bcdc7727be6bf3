// TempTree: the one temporary folder of the tests: a fresh folder under the
// system's temporary directory, removed with everything in it when the
// object goes (unless the environment sets KEEP_TREE, for looking at it after
// a failure). It is readable by every user, as servers that drop root (the
// test databases) must read their files in it. Files are named relative to
// the folder; missing parent folders are made on write. One test thread uses
// an object at a time.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane_test {

// The content of the file at path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes text to the file at path, replacing it.
inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "korvane-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempTree() {
    if (std::getenv("KEEP_TREE") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The folder, without a trailing '/'.
  const std::string& Path() const { return path_; }
  // The path of rel inside the folder.
  std::string File(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes content to rel (replacing it) and returns its path.
  std::string Write(const std::string& rel, std::string_view content) const {
    const std::string path = File(rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
    return path;
  }
  // The content of rel; empty when it cannot be read.
  std::string Read(const std::string& rel) const { return ReadFile(File(rel)); }

 private:
  std::string path_;
};

}  // namespace korvane_test
