// ReadOnlyFolder: a folder refusing new files (a bind mount of it on itself,
// read only), while the files a process already holds open there stay
// writable; another path to it (rw, a bind mount made for the purpose) stays
// writable for the test. Mounting takes root: a test checks Ok() and skips,
// saying Why(), when it could not. One test thread uses an object.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace korvane_test {

class ReadOnlyFolder {
 public:
  ReadOnlyFolder(const std::filesystem::path& dir, const std::filesystem::path& rw) : dir_(dir), rw_(rw) {
    std::filesystem::create_directories(rw);
    if (::mount(dir.c_str(), rw.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    rwMounted_ = true;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    roMounted_ = true;
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_ = std::strerror(errno);
      Release();
    }
  }
  ~ReadOnlyFolder() {
    Release();
    if (rwMounted_) ::umount2(rw_.c_str(), MNT_DETACH);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool Ok() const { return roMounted_; }
  const std::string& Why() const { return why_; }
  // The folder takes new files again.
  void Release() {
    if (roMounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    roMounted_ = false;
  }

 private:
  const std::filesystem::path dir_, rw_;
  bool rwMounted_ = false, roMounted_ = false;
  std::string why_;
};

}  // namespace korvane_test
