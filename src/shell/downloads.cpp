/*
 * Turns a name suggested from outside into a plain file name and claims it on disk.
 * reserve_download_file makes the folder, cleans the name with safe_download_name, then tries
 * numbered variants. Creating the file exclusively is itself the test for a free name, so two
 * callers racing for one name cannot both win it.
 */
#include "shell/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/format.hpp"

namespace shell {

namespace {

constexpr std::size_t kMaxName = 200;
constexpr int kMaxTries = 10000;

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  // The byte at n is the first one to be dropped and exists because the string is longer than n;
  // while it continues a character, the cut moves back to that character's start.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of('/'); slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
  std::string name;
  for (char c : suggested) {
    unsigned char u = static_cast<unsigned char>(c);
    name.push_back(u < 0x20 || u == 0x7F ? '_' : c);
  }
  std::size_t start = name.find_first_not_of(". \t");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return "download";
  if (name.size() > kMaxName) {
    std::string ext;
    if (auto dot = name.find_last_of('.'); dot != std::string::npos && name.size() - dot <= 16) ext = name.substr(dot);
    // For 300 bytes ending in ".pdf", the stem of 296 bytes is cut to 196 and the 4 bytes of
    // extension bring it to 200.
    name = cut_utf8(name.substr(0, name.size() - ext.size()), kMaxName - ext.size()) + ext;
  }
  return name;
}

std::expected<std::filesystem::path, std::string> reserve_download_file(const std::filesystem::path& dir,
                                                                        std::string_view name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmtx::format("cannot create {}: {}", dir, ec.message()));

  std::string file = safe_download_name(name);
  std::string stem = file;
  std::string ext;
  if (auto dot = file.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  for (int i = 0; i < kMaxTries; ++i) {
    std::filesystem::path candidate = dir / (i == 0 ? file : fmtx::format("{} ({}){}", stem, i, ext));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // A taken name is the one error worth another number; a missing permission or a full disk
    // would fail the same way for the next one.
    if (errno != EEXIST) return std::unexpected(fmtx::format("cannot create {}: {}", candidate, std::strerror(errno)));
  }
  return std::unexpected(fmtx::format("no free file name for {} in {}", file, dir));
}

}  // namespace shell
