/*
 * Replaces files so that a reader sees either the old or the new content, and reads folders into
 * typed entries. A write takes the target's lock, fills a temporary sibling, flushes it, renames
 * it over the target and then flushes the folder; the order of these steps is what keeps the
 * target whole. The listing half rests on one function that keeps unreadable items as errors, and
 * its callers differ in how they pass over them. The writer locks are the only state kept between
 * calls.
 */
#include "store/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/format.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace storage {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

// Writers of one target take turns: two writers would otherwise race on the one ".tmp" name. A fixed set of
// mutexes picked by the target's resolved path keeps this bounded; unrelated targets that share a mutex only
// wait for each other's short write.
std::mutex& writer_lock_for(const fs::path& target) {
  // Only the folder part is resolved, so "d/../d/a" and "d/a" pick the same mutex. The file name
  // stays as given because the rename replaces that name itself, even when it is a link. A writer
  // holds one of these locks at a time, so sharing a mutex cannot deadlock.
  static std::array<std::mutex, 64> locks;
  std::error_code ec;
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path resolved = fs::weakly_canonical(parent, ec);
  if (ec) resolved = fs::absolute(parent, ec).lexically_normal();
  resolved /= target.filename();
  return locks[std::hash<std::string>{}(resolved.native()) % locks.size()];
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size, int& err) {
  while (size > 0) {
    // Large pieces go in slices: a single write(2) moves at most about 2 GiB.
    std::size_t chunk = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
    // May take fewer bytes than asked, so the loop goes on from where the write stopped; a signal
    // that interrupts it before any byte is written just causes another try.
    ssize_t n = ::write(fd, data, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_fresh_temp(const fs::path& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A temporary left by an interrupted write: this process holds the writer lock for the target, so the
    // file is nobody's. Remove it (a link is removed itself, never followed) and create ours.
    if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) fd = ::open(tmp.c_str(), kFlags, 0600);
    else errno = EEXIST;
  }
  return fd;
}

// Flushing the file does not cover its name: the rename is an entry in the folder, which needs its
// own fsync to outlast a power loss.
void sync_parent_folder(const fs::path& target) {
  fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);  // best effort: the rename itself has already happened
  ::close(dfd);
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  // A trailing slash yields an empty last component; dropping it makes "a/b/" equal to "a/b".
  for (const auto& c : p.lexically_normal()) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace

fs::path temp_path_for(const fs::path& target) {
  fs::path tmp = target;
  // Appending keeps the temporary file in the target's folder, hence on the same file system, as
  // rename requires.
  tmp += ".tmp";
  return tmp;
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::span<const Piece> pieces) {
  const fs::path tmp = temp_path_for(target);
  auto fail_write = [&](int err) {
    return std::unexpected(fmtx::format("write {}: {}", target, errno_text(err)));
  };

  std::lock_guard lock(writer_lock_for(target));
  int fd = open_fresh_temp(tmp);
  if (fd < 0) return fail_write(errno);

  int err = 0;
  // The umask can narrow the mode passed to open, so it is set again here. The comma expression
  // records errno and yields false.
  bool ok = ::fchmod(fd, 0600) == 0 || (err = errno, false);
  for (const Piece& piece : pieces) {
    if (!ok) break;
    ok = write_all(fd, piece.data(), piece.size(), err);
  }
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (ok && ::fsync(fd) != 0) {
    err = errno;
    ok = false;
  }
  // Runs after a failure too, so the descriptor is not leaked, but an earlier error is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail_write(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmtx::format("replace {}: {}", target, errno_text(err)));
  }
  sync_parent_folder(target);
  return {};
}

std::expected<void, std::string> write_file_atomic(const fs::path& target, std::initializer_list<Piece> pieces) {
  return write_file_atomic(target, std::span<const Piece>(pieces.begin(), pieces.size()));
}

// Takes no writer lock, so it must finish before writes to these folders begin: removing a
// temporary file in use would make that write's rename fail.
void remove_leftover_tmp_files(const fs::path& data_dir) {
  for (const fs::path& folder :
       {data_dir, data_dir / "transcripts", data_dir / "audio", data_dir / "uploaded_audio"}) {
    auto entries = read_dir_entries(folder);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (e.kind == EntryKind::regular && e.path.extension() == ".tmp") ::unlink(e.path.c_str());
    }
  }
}

std::expected<std::vector<DirItem>, std::string> list_dir(const fs::path& folder) {
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(fmtx::format("list {}: {}", folder, errno_text(errno)));
  // On success the stream owns the descriptor and closedir closes it; on failure it is still ours
  // to close.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    int err = errno;
    ::close(dfd);
    return std::unexpected(fmtx::format("list {}: {}", folder, errno_text(err)));
  }
  std::vector<DirItem> items;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) items.push_back(std::unexpected(fmtx::format("list {}: {}", folder, errno_text(errno))));
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      items.push_back(std::unexpected(fmtx::format("{}: {}", folder / d->d_name, errno_text(errno))));
      continue;
    }
    DirEntry e;
    e.path = folder / d->d_name;
    if (S_ISREG(st.st_mode)) e.kind = EntryKind::regular;
    else if (S_ISDIR(st.st_mode)) e.kind = EntryKind::directory;
    else if (S_ISLNK(st.st_mode)) e.kind = EntryKind::symlink;
    else e.kind = EntryKind::other;
    // A negative size would turn into a huge unsigned number.
    e.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    items.push_back(std::move(e));
  }
  ::closedir(dir);  // closes dfd too
  return items;
}

std::expected<std::vector<DirEntry>, std::string> read_dir_entries(const fs::path& folder) {
  auto items = list_dir(folder);
  if (!items) return std::unexpected(items.error());
  std::vector<DirEntry> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

std::uint64_t sum_dir_file_sizes(std::uint64_t total, const DirItem& item) {
  if (!item) return total;
  if (item->kind == EntryKind::directory || item->kind == EntryKind::symlink) return total;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares by subtraction because the sum itself could wrap: with total at kMax - 10, a size of
  // 20 exceeds the 10 left and gives kMax.
  return item->size > kMax - total ? kMax : total + item->size;
}

std::uint64_t dir_file_sizes(const fs::path& folder) {
  auto items = list_dir(folder);
  if (!items) return 0;
  std::uint64_t total = 0;
  for (const auto& item : *items) total = sum_dir_file_sizes(total, item);
  return total;
}

std::string path_text(const fs::path& path) { return platform::utf8_lossy(path.native()); }

bool path_is_inside(const fs::path& path, const fs::path& folder) {
  auto p = components(path);
  auto f = components(folder);
  // "/d/audio/../x" normalises to "/d/x", whose three components are no more than those of
  // "/d/audio", so it is outside. "/d/audio2/x" is long enough but fails below, where "audio2"
  // differs from "audio".
  if (p.size() <= f.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (p[i] != f[i]) return false;
  }
  return true;
}

}  // namespace storage
