// TempTree: a fresh folder under the system's temporary directory for one
// test, removed with everything in it when the object goes (unless the
// environment sets KEEP_TREE, for looking at it after a failure). Files are
// named relative to the folder; missing parent folders are made on write.
// One test thread uses an object at a time.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane_test {

class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "korvane-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    path_ = tmpl;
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
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }
  // The content of rel; empty when it cannot be read.
  std::string Read(const std::string& rel) const {
    std::ifstream in(File(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

}  // namespace korvane_test
