#pragma once
// Makes a folder read-only for the test's own process while it lives, also when the tests run as root
// (who is not stopped by permission bits): then the folder is bind-mounted read-only onto itself inside a
// mount namespace of this process alone. `ok()` is false when neither way is open (the test then skips).
// The namespace must be entered while the process has one thread only, so that every later thread (the
// blocking pool's) sees the mount: a test file that uses this class calls ReadOnlyDir::prepare() from a
// namespace-scope initialiser.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      chmod_ = ok_;
      return;
    }
    if (!prepare()) return;
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    ok_ = ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyDir() { release(); }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  // Enters the private mount namespace (root only; once). True when read-only mounts can be made.
  static bool prepare() {
    if (::geteuid() != 0) return true;
    static const bool private_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return private_mounts;
  }

  bool ok() const { return ok_; }
  // Writable again.
  void release() {
    if (chmod_) ::chmod(dir_.c_str(), 0755);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    chmod_ = mounted_ = ok_ = false;
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  bool chmod_ = false;
  bool mounted_ = false;
};
