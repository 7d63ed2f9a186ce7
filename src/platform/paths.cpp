/*
 * Finds the program's folders from the environment, the password database and /proc, and creates
 * private folders. The lookups only compute paths, so a caller has to pass the result of
 * app_data_dir to create_private_dir before storing anything there. That function works in three
 * steps: it climbs to the nearest existing folder, creates what is missing from the top down, and
 * then checks the leaf's mode. System failures become text or an empty optional.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so callers move on to their next source.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // The entry's strings must fit in the buffer, so it doubles on ERANGE: from 16384 bytes, six
    // doublings reach the limit of 1 MiB, after which the lookup gives up.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing user is no error for getpwuid_r: it returns 0 and leaves result null.
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') return std::nullopt;
    // The path copies the text, since pw_dir points into the local buffer.
    return std::filesystem::path(pw.pw_dir);
  }
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// mkdir that accepts an existing folder; answers 0 or an errno value.
int make_one_dir(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return 0;
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st {};
  // Another process may have created the entry since the caller looked, so an existing one is
  // examined. stat follows links, so a link to a folder is accepted.
  if (::stat(p.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = env_value("HOME")) return std::filesystem::path(*h);
  if (auto h = env_value("USERPROFILE")) return std::filesystem::path(*h);
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  if (auto x = env_value("XDG_DATA_HOME")) {
    std::filesystem::path p(*x);
    if (p.is_absolute()) return p / kAppIdentifier;
  }
  std::optional<std::filesystem::path> home;
  if (auto h = env_value("HOME")) home = std::filesystem::path(*h);
  if (!home) home = passwd_home();
  if (!home) return std::unexpected(std::string("the home folder could not be found (HOME is not set)"));
  return *home / ".local" / "share" / kAppIdentifier;
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& path) {
  if (path.empty()) return std::unexpected(errno_text(ENOENT));
  // Resolves "." and ".." by text alone: "a/./b/../c/" becomes "a/c/", and the next line drops the
  // final slash.
  std::filesystem::path target = path.lexically_normal();
  if (target.has_relative_path() && !target.has_filename()) target = target.parent_path();  // "a/b/" -> "a/b"

  // Collect the missing folders from the leaf upwards, then create them from the top down.
  std::vector<std::filesystem::path> missing;
  // For /x/a/b where only /x exists, this collects /x/a/b and then /x/a; the reverse walk below
  // creates /x/a first.
  for (std::filesystem::path p = target;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(p == target ? EEXIST : ENOTDIR));
      break;
    }
    // Other errors, such as a denied search, don't show that the folder is missing, so climbing
    // stops.
    if (errno != ENOENT) return std::unexpected(errno_text(errno));
    missing.push_back(p);
    // Ends the climb for a relative path: after "a/b" and "a" the parent is empty, and creation
    // starts in the working directory.
    if (p.parent_path().empty() || p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int err = make_one_dir(*it); err != 0) return std::unexpected(errno_text(err));
  }
  // The umask may have stripped bits at creation, and an existing leaf may be too open: make it exactly 0700.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EEXIST));
  // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset. A leaf already
  // at 0700 needs no chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(target.c_str(), 0700) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // Passing an error code makes a failed read return an empty path instead of throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> executable_dir() {
  auto p = executable_path();
  if (!p) return std::nullopt;
  return p->parent_path();
}

}  // namespace platform
