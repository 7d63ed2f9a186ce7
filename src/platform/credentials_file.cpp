// Test builds only: the credential store kept in a plain JSON file.
#ifdef VOCARRA_TEST_HOOKS

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/credentials.hpp"
#include "platform/format.hpp"
#include "platform/random.hpp"

namespace platform {
namespace {

// Keeps credentials in one JSON object that maps a joined service and user key to the secret. Each
// operation takes the process lock and reads the whole file into a map; get looks up one entry
// there, while set and remove change it and write the whole map back. Nothing is cached between
// calls, so the file is the only state. Errors come back as text in the expected value, and a
// failed load ends the operation before anything is written.
std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Every file store of the process shares one lock: two stores on one path must not interleave their
// read-modify-write cycles.
std::mutex g_file_mutex;

using Map = std::map<std::string, std::string>;

// The newline keeps the two parts apart: service "ab" with user "c" and service "a" with user "bc"
// would otherwise both give "abc".
std::string key_of(std::string_view service, std::string_view user) {
  std::string k(service);
  k.push_back('\n');
  k.append(user);
  return k;
}

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                              std::string_view user) override {
    std::lock_guard lock(g_file_mutex);
    auto map = load();
    if (!map) return std::unexpected(map.error());
    auto it = map->find(key_of(service, user));
    // An empty optional is a success that means no such entry; failures take the unexpected path.
    if (it == map->end()) return std::optional<std::string>{};
    return it->second;
  }

  std::expected<void, std::string> set(std::string_view service, std::string_view user,
                                       std::string_view secret) override {
    std::lock_guard lock(g_file_mutex);
    auto map = load();
    // Stopping here keeps a file that could not be read or parsed from being replaced by one
    // holding only the new entry.
    if (!map) return std::unexpected(map.error());
    (*map)[key_of(service, user)] = std::string(secret);
    return save(*map);
  }

  std::expected<bool, std::string> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(g_file_mutex);
    auto map = load();
    if (!map) return std::unexpected(map.error());
    // Removing an absent entry is a success that returns false and leaves the file unwritten.
    if (map->erase(key_of(service, user)) == 0) return false;
    auto saved = save(*map);
    if (!saved) return std::unexpected(saved.error());
    return true;
  }

 private:
  std::expected<Map, std::string> load() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file counts as an empty store, so a first set can create it.
      if (errno == ENOENT) return Map{};
      return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(errno)));
    }
    std::string text;
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close() may change errno, so it is saved first.
        int err = errno;
        ::close(fd);
        return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(err)));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The contents are secrets: errors name the file, never what is in it.
    auto json = nlohmann::json::parse(text, nullptr, false);
    // With exceptions turned off, a syntax error yields a discarded value. An empty file ends up
    // here too, unlike a missing one.
    if (json.is_discarded() || !json.is_object()) {
      return std::unexpected(fmtx::format("credential file {} is not a JSON object", path_));
    }
    Map map;
    for (auto& [k, v] : json.items()) {
      // One non-text value fails the whole load, even when another entry was asked for.
      if (!v.is_string()) return std::unexpected(fmtx::format("credential file {} holds a non-text secret", path_));
      map[k] = v.get<std::string>();
    }
    return map;
  }

  std::expected<void, std::string> save(const Map& map) const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [k, v] : map) json[k] = v;
    std::string text;
    // dump() throws on invalid UTF-8. This runs before the temporary file exists, so there is
    // nothing to clean up.
    try {
      text = json.dump();
    } catch (const std::exception&) {
      return std::unexpected(std::string("the secret is not valid UTF-8 text"));
    }
    std::filesystem::path tmp = path_;
    // Appending to the full path keeps the temporary file in the same directory, which rename()
    // needs to replace the target in one step.
    tmp += "." + uuid_v4() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(errno)));
    auto fail = [&](int err) -> std::expected<void, std::string> {
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(err)));
    };
    size_t off = 0;
    // write() may take only part: with 10000 bytes and 4096 written, the next round asks for the
    // remaining 5904.
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      off += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // fail() is not used from here on because it would close the descriptor a second time.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(err)));
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(fmtx::format("credential file {}: {}", path_, errno_text(err)));
    }
    return {};
  }

  std::filesystem::path path_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_file_credential_store(std::filesystem::path path) {
  return std::make_shared<FileCredentialStore>(std::move(path));
}

}  // namespace platform

#endif  // VOCARRA_TEST_HOOKS
