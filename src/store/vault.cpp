/*
 * Encrypts and decrypts whole files with AES-256-GCM and manages the one key the process uses. A
 * container is a magic, a random nonce, the ciphertext and a tag; files without the magic count as
 * plain and are returned as they are. start_up runs once early: it fetches or creates the key
 * through vault_open, wraps plain records, then installs the cipher and records the status. After
 * that the free functions take a Vault from current() and work on it without holding a lock.
 * Without a cipher, plain files can still be read, but containers and writes are refused.
 */
#include "store/vault.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/format.hpp"
#include "platform/text.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "records/records.hpp"

namespace fs = std::filesystem;

namespace vault {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 30;  // EVP updates take int lengths

// Takes the error number as an argument because errno may change before the text is built.
std::string errno_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every way out of a scope. Copying is disabled, since two owners would
// close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// Loops because read may deliver less than asked. True with got below want means the end of the
// file; false means an error, with its number in err.
bool read_exact_prefix(int fd, std::uint8_t* out, std::size_t want, std::size_t& got, int& err) {
  got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a file for reading without blocking on a FIFO or device, and checks it is a regular file.
std::expected<int, std::string> open_regular(const fs::path& path, struct stat& st) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait. The caller owns the
  // descriptor that is returned.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  // Opening a directory read-only succeeds, so it has to be refused here by type.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(errno_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  return fd;
}

// Whether the file starts with the magic, or the error of opening or reading it.
std::expected<bool, std::string> probe_magic(const fs::path& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return std::unexpected(fmtx::format("read {}: {}", path, fd.error()));
  Fd guard(*fd);
  std::array<std::uint8_t, 4> head{};
  std::size_t got = 0;
  int err = 0;
  if (!read_exact_prefix(*fd, head.data(), head.size(), got, err)) {
    return std::unexpected(fmtx::format("read {}: {}", path, errno_text(err)));
  }
  // A file shorter than the magic is simply not a container, not an error.
  return got == head.size() && head == kMagic;
}

StorageStatus locked(std::string reason) { return StorageLocked{std::move(reason)}; }

// Takes a whole character rather than a byte, so a multi-byte one is no digit. Both letter cases
// are accepted.
int hex_digit(std::string_view c) {
  if (c.size() != 1) return -1;
  char d = c[0];
  if (d >= '0' && d <= '9') return d - '0';
  if (d >= 'a' && d <= 'f') return d - 'a' + 10;
  if (d >= 'A' && d <= 'F') return d - 'A' + 10;
  return -1;
}

// The regular files directly inside `folder` (sorted by name), leaving out ".tmp" files.
std::vector<fs::path> record_files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  auto entries = storage::read_dir_entries(folder);
  // A folder that is missing or can't be listed yields no files, and the passes go on with the
  // rest.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.kind == storage::EntryKind::regular && e.path.extension() != ".tmp") out.push_back(e.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, such as an existing target, is final; only a missing flag or system call
  // leads to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: never replace what is already there.
  std::error_code ec;
  // symlink_status doesn't follow links, so a dangling link at the target also counts as taken.
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Serves a decrypted container from memory, with the positions behaving like those of a file.
class MemorySource final : public MediaSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // A seek may put the position past the end, so this test also keeps the subtraction below from
    // wrapping.
    if (pos_ >= bytes_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - pos_);
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    // With 100 bytes, SEEK_END and -10 give position 90. An unknown whence becomes -1 and is
    // refused like a negative target, and the old position stays.
    std::int64_t base = whence == SEEK_SET   ? 0
                        : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                        : whence == SEEK_END ? static_cast<std::int64_t>(bytes_.size())
                                             : -1;
    if (base < 0) return std::unexpected(errno_text(EINVAL));
    std::int64_t target = base + offset;
    if (target < 0) return std::unexpected(errno_text(EINVAL));
    pos_ = static_cast<std::uint64_t>(target);
    return pos_;
  }
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

// Owns the descriptor it is given and closes it when destroyed, so the creator must not close it
// as well.
class FileSource final : public MediaSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    while (true) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read broken off by a signal is tried again; other errors go to the caller.
      if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
  }
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) override {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(r);
  }
  std::optional<std::uint64_t> size() const override {
    // Measured on each call, so a file that grows reports its present size.
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  int fd_;
};

// --- process-wide state ---
// The process's cipher. A plain mutex rather than std::atomic<std::shared_ptr>: the standard library's
// lock inside the latter is invisible to ThreadSanitizer, which then reports every reader.
std::mutex g_cipher_m;
// Null until install succeeds; guarded by g_cipher_m.
std::shared_ptr<const Cipher> g_cipher;
// Set by the first successful install, which makes later ones fail.
std::atomic<bool> g_installed{false};
std::mutex g_status_mutex;
// Empty until record_status is called; guarded by g_status_mutex.
std::optional<StorageStatus> g_status;

}  // namespace

// The limit itself is allowed here and in the two checks that follow.
bool plaintext_size_ok(std::uint64_t plaintext_bytes) { return plaintext_bytes <= kMaxPlaintext; }
bool container_size_ok(std::uint64_t file_bytes) { return file_bytes <= kMaxContainer; }
bool plain_read_size_ok(std::uint64_t file_bytes) { return file_bytes <= kMaxPlainRead; }

// --- Cipher ---

Cipher::Cipher(std::span<const std::uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }
// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not. Copies carry
// their own key bytes and wipe them in turn.
Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }
Cipher::Cipher(const Cipher&) = default;
Cipher& Cipher::operator=(const Cipher&) = default;

// Leaves the ciphertext followed by the tag in buf, the layout that open expects. GCM requires
// that a nonce is never used twice with the same key.
bool Cipher::seal(std::span<const std::uint8_t, kNonceSize> nonce, Bytes& buf) const {
  std::array<std::uint8_t, kTagSize> tag{};
  if (!seal(nonce, std::span<std::uint8_t>(buf), tag)) return false;
  buf.insert(buf.end(), tag.begin(), tag.end());
  return true;
}

// Encrypts over the input and hands the tag out separately, so the data keeps its length. Empty
// data is valid: the loop is skipped and a tag is still made.
bool Cipher::seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<std::uint8_t> data,
                  std::span<std::uint8_t, kTagSize> tag) const {
  const std::size_t n = data.size();
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // The cipher is chosen without key or nonce, because the nonce length must be set before the
  // nonce itself is given.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return false;
  }
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) return false;
  for (std::size_t off = 0; off < n;) {
    // 1.5 GiB goes in as 1 GiB and then 0.5 GiB, each length fitting an int.
    int len = static_cast<int>(std::min(kChunk, n - off));
    int outl = 0;
    // GCM gives out exactly as many bytes as it takes in, which is what makes working in place
    // possible; another count is a failure.
    if (EVP_EncryptUpdate(ctx.get(), data.data() + off, &outl, data.data() + off, len) != 1 || outl != len) {
      return false;
    }
    off += static_cast<std::size_t>(len);
  }
  std::array<std::uint8_t, 16> scratch{};
  int outl = 0;
  // GCM holds nothing back, so the final step must add no bytes. The tag can be fetched only after
  // it.
  if (EVP_EncryptFinal_ex(ctx.get(), scratch.data(), &outl) != 1 || outl != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag.data()) == 1;
}

// Expects the ciphertext with the tag at its end and leaves the plaintext in the same buffer.
// False covers a wrong key, altered bytes and a body shorter than the tag.
bool Cipher::open(std::span<const std::uint8_t, kNonceSize> nonce, Bytes& body) const {
  if (body.size() < kTagSize) return false;
  const std::size_t n = body.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(body.end() - kTagSize, body.end(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) != 1) return false;
  for (std::size_t off = 0; off < n;) {
    int len = static_cast<int>(std::min(kChunk, n - off));
    int outl = 0;
    // These bytes are not yet authenticated; only the final step below decides whether they may be
    // used.
    if (EVP_DecryptUpdate(ctx.get(), body.data() + off, &outl, body.data() + off, len) != 1 || outl != len) {
      return false;
    }
    off += static_cast<std::size_t>(len);
  }
  // The tag has to be in place before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, 16> scratch{};
  int outl = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), scratch.data(), &outl) != 1) {
    // Never hand out text that failed authentication.
    OPENSSL_cleanse(body.data(), n);
    return false;
  }
  // Drops the tag, leaving the plaintext alone.
  body.resize(n);
  return true;
}

// --- containers ---

bool has_magic(std::span<const std::uint8_t> bytes) {
  // The length is tested first, as std::equal would otherwise read past a short input. Only the
  // prefix is looked at, so a plain file that starts with the same bytes is taken for a container.
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

// The plaintext comes by value because it is overwritten with ciphertext; a caller that moves it
// in avoids a second copy.
std::expected<void, std::string> vault_encrypt_file(const Cipher& cipher, const fs::path& target, Bytes plaintext) {
  return vault_encrypt_in_place(cipher, target, std::span<std::uint8_t>(plaintext));
}

// The caller's buffer is overwritten during encryption and still holds ciphertext when the write
// fails, so it can't be reused as text for another attempt.
std::expected<void, std::string> vault_encrypt_in_place(const Cipher& cipher, const fs::path& target,
                                                        std::span<std::uint8_t> plaintext) {
  if (!plaintext_size_ok(plaintext.size())) return std::unexpected(std::string(kTooLarge));
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  // A view into the header, so the random bytes land directly behind the magic. Every write draws
  // a new nonce, also for the same file.
  std::span<std::uint8_t, kNonceSize> nonce(header.data() + kMagic.size(), kNonceSize);
  if (!platform::fill_random(nonce)) return std::unexpected(std::string(kEncryptionFailed));
  std::array<std::uint8_t, kTagSize> tag{};
  if (!cipher.seal(nonce, plaintext, tag)) return std::unexpected(std::string(kEncryptionFailed));
  // The order of the pieces is the file format: vault_decrypt_file takes the nonce after the magic
  // and the tag from the end.
  return storage::write_file_atomic(target, {storage::Piece(header), storage::Piece(plaintext), storage::Piece(tag)});
}

std::expected<Bytes, std::string> vault_decrypt_file(const Cipher& cipher, Bytes buf) {
  // Too short, no magic or failed authentication all give the same answer.
  if (buf.size() < kMagic.size() || !has_magic(buf) || buf.size() < kOverhead) {
    return std::unexpected(std::string(kDamaged));
  }
  std::array<std::uint8_t, kNonceSize> nonce{};
  // Copied out before the erase below shifts the buffer; what remains is ciphertext and tag, as
  // open wants it.
  std::copy(buf.begin() + 4, buf.begin() + kHeaderSize, nonce.begin());
  buf.erase(buf.begin(), buf.begin() + kHeaderSize);
  if (!cipher.open(nonce, buf)) return std::unexpected(std::string(kDamaged));
  return buf;
}

// A file that can't be opened or read counts as no container, so vault_open leaves it where it is.
bool is_vault_file(const fs::path& path) {
  auto r = probe_magic(path);
  return r && *r;
}

// Returns the bytes as stored, containers still encrypted. Memory stays bounded even when the file
// changes its size while being read.
std::expected<Bytes, std::string> read_raw(const fs::path& path) {
  auto fail = [&](const std::string& why) { return std::unexpected(fmtx::format("read {}: {}", path, why)); };
  struct stat st {};
  auto opened = open_regular(path, st);
  if (!opened) return fail(opened.error());
  Fd fd(*opened);

  auto too_large = [&]() -> std::unexpected<std::string> {
    std::array<std::uint8_t, 4> head{};
    // pread leaves the read position alone. The magic decides between the fixed container message
    // and the one that names the path.
    if (::pread(fd.fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && head == kMagic) {
      return std::unexpected(std::string(kTooLarge));
    }
    return std::unexpected(fmtx::format("read {}: {}", path, "the file is larger than 2 GB"));
  };
  const std::uint64_t announced = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (!plain_read_size_ok(announced)) return too_large();  // containers share the same bound

  Bytes out;
  try {
    // The announced size is only a start: some special files report 0 and still have content,
    // which the loop below collects.
    out.resize(announced);
    std::size_t got = 0;
    int err = 0;
    if (!read_exact_prefix(fd.fd, out.data(), out.size(), got, err)) return fail(errno_text(err));
    // Cuts off the unread rest when the file became shorter after it was measured.
    out.resize(got);
    // The file may have grown since it was measured: keep reading, but never past the bound.
    std::array<std::uint8_t, 64 * 1024> more{};
    while (true) {
      std::size_t n = 0;
      if (!read_exact_prefix(fd.fd, more.data(), more.size(), n, err)) return fail(errno_text(err));
      if (n == 0) break;
      // Tested before the insert, so the buffer doesn't grow past the bound.
      if (!plain_read_size_ok(out.size() + n)) return too_large();
      out.insert(out.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(n));
      // A chunk is short only at the end of the file. With 70000 extra bytes, 65536 arrive, then
      // 4464, and the loop stops without another read.
      if (n < more.size()) break;
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary error instead of an exception passing through the
    // callers.
    return fail("not enough memory to read the file");
  }
  return out;
}

// --- Vault ---

Vault Vault::with_key(std::span<const std::uint8_t, 32> key) { return Vault(std::make_shared<const Cipher>(key)); }

std::expected<Bytes, std::string> Vault::read_file(const fs::path& path) const {
  auto raw = read_raw(path);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // Plain files need no key, so they stay readable while the vault is locked.
  if (!has_magic(*raw)) return raw;
  if (!cipher_) return std::unexpected(std::string(kLocked));
  return vault_decrypt_file(*cipher_, std::move(*raw));
}

std::expected<std::string, std::string> Vault::read_text(const fs::path& path) const {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Checked after decryption, on the plaintext; the bytes 'a', 'b', 0xFF would be reported at
  // offset 2.
  std::size_t bad = platform::first_invalid_utf8(*bytes);
  if (bad != std::string_view::npos) {
    return std::unexpected(
        fmtx::format("read {}: {}", path, fmtx::format("invalid UTF-8 at byte offset {}", bad)));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<void, std::string> Vault::write_file(const fs::path& path, Bytes plaintext) const {
  // A locked vault refuses to write rather than leave the data on disk unencrypted.
  if (!cipher_) return std::unexpected(std::string(kLocked));
  return vault_encrypt_file(*cipher_, path, std::move(plaintext));
}

// Saves a second copy of a large text, at the price that the string holds ciphertext of the same
// length afterwards.
std::expected<void, std::string> Vault::write_text_in_place(const fs::path& path, std::string& plaintext) const {
  if (!cipher_) return std::unexpected(std::string(kLocked));
  return vault_encrypt_in_place(*cipher_, path,
                                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(plaintext.data()),
                                                        plaintext.size()));
}

std::expected<std::unique_ptr<MediaSource>, std::string> Vault::open_media_source(const fs::path& path) const {
  struct stat st {};
  auto opened = open_regular(path, st);  // never blocks on a FIFO or a device
  if (!opened) return std::unexpected(fmtx::format("open: {}", opened.error()));
  // A bare number without a guard: each path below has to close it or hand it to FileSource.
  int fd = *opened;
  std::array<std::uint8_t, 4> head{};
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n == static_cast<ssize_t>(head.size()) && head == kMagic) {
    ::close(fd);
    // Reads the container whole, since GCM can't confirm any part of it before the tag at the end
    // is checked.
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::make_unique<MemorySource>(std::move(*bytes));
  }
  // Plain files are read with ordinary blocking reads from their start.
  int flags = ::fcntl(fd, F_GETFL);
  // Clears the flag that open_regular set. The descriptor then belongs to the source returned
  // below.
  if ((flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) || ::lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(fmtx::format("open: {}", errno_text(err)));
  }
  return std::make_unique<FileSource>(fd);
}

// --- opening the vault ---

std::vector<std::uint8_t> decode_key_text(std::string_view text) {
  // Split into characters (UTF-8 sequences; a stray byte counts as one character).
  std::vector<std::string_view> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length: 110xxxxx starts two bytes, 1110xxxx three, 11110xxx four. At
    // least one byte is taken, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is shortened to what is there.
    len = std::min(len, text.size() - i);
    chars.push_back(text.substr(i, len));
    i += len;
  }
  std::vector<std::uint8_t> out;
  out.reserve(chars.size() / 2);
  // Pairs that aren't hex are skipped and an odd last character is dropped: "4fzz10" gives the
  // bytes 79 and 16. Damaged text thus comes out shorter, which the length test in vault_open
  // catches.
  for (std::size_t i = 0; i + 1 < chars.size(); i += 2) {
    int hi = hex_digit(chars[i]);
    int lo = hex_digit(chars[i + 1]);
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    } else if (chars[i] == "+" && lo >= 0) {
      out.push_back(static_cast<std::uint8_t>(lo));  // "+f" reads as the single digit f
    }
  }
  return out;
}

OpenResult vault_open(std::string_view app_id, const fs::path& data_dir, platform::CredentialStore* store,
                      const platform::Clock* clock) {
  if (!store) return {nullptr, locked("keychain unavailable: no credential store could be set up")};

  auto stored = store->get(app_id, kStorageKeyUser);
  // A failed read must not be taken for a missing entry, because that would lead to a new key.
  if (!stored) return {nullptr, locked("keychain read failed: " + stored.error())};

  if (stored->has_value()) {
    // A reference, so the wipes below reach the text held in the result and not a copy.
    std::string& text = **stored;
    auto text_bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A stored key is never replaced: a new key would make every container unreadable for good.
    if (platform::first_invalid_utf8(text_bytes) != std::string_view::npos) {
      OPENSSL_cleanse(text.data(), text.size());
      return {nullptr, locked("keychain read failed: the stored encryption key is unreadable")};
    }
    std::vector<std::uint8_t> key = decode_key_text(text);
    OPENSSL_cleanse(text.data(), text.size());
    // A full key is 32 bytes, written as 64 hex digits.
    if (key.size() != 32) {
      OPENSSL_cleanse(key.data(), key.size());
      return {nullptr, locked("the stored encryption key is unreadable")};
    }
    auto cipher = std::make_shared<const Cipher>(std::span<const std::uint8_t, 32>(key.data(), 32));
    // The cipher has its own copy by now, so this one can be wiped.
    OPENSSL_cleanse(key.data(), key.size());
    return {std::move(cipher), StorageEncrypted{}};
  }

  // No entry: a new key.
  std::array<std::uint8_t, 32> key{};
  if (auto filled = platform::fill_random(key); !filled) {
    return {nullptr, locked("keychain write failed: " + filled.error())};
  }
  std::string key_text = platform::hex_lower(key);
  auto written = store->set(app_id, kStorageKeyUser, key_text);
  OPENSSL_cleanse(key_text.data(), key_text.size());
  // A key that couldn't be stored is given up at once: files written with it would be unreadable
  // at the next start.
  if (!written) {
    OPENSSL_cleanse(key.data(), key.size());
    return {nullptr, locked("keychain write failed: " + written.error())};
  }
  auto cipher = std::make_shared<const Cipher>(key);
  OPENSSL_cleanse(key.data(), key.size());

  // Containers the lost key leaves behind.
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (fs::is_regular_file(data_dir / "history.json", ec)) candidates.push_back(data_dir / "history.json");
  for (const char* folder : {"transcripts", "audio", "uploaded_audio"}) {
    for (auto& p : record_files_in(data_dir / folder)) candidates.push_back(std::move(p));
  }
  // Only containers are moved aside. Plain files don't depend on the lost key and stay for the
  // passes that handle them.
  std::erase_if(candidates, [](const fs::path& p) { return !is_vault_file(p); });
  // The usual first start: a new key and nothing encrypted before it.
  if (candidates.empty()) return {std::move(cipher), StorageEncrypted{}};

  const auto wall = clock ? clock->now() : std::chrono::system_clock::now();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  // A clock set before 1970 would give a negative number, so it counts as 0.
  fs::path moved_to = data_dir / ("unreadable-" + std::to_string(now > 0 ? now : 0));
  std::uint32_t moved = 0;
  for (const fs::path& file : candidates) {
    // Keeps the subfolder: "transcripts/a.json" ends up as "transcripts/a.json" below the new
    // folder, so equal names from different folders don't collide.
    fs::path rel = file.lexically_relative(data_dir);
    if (rel.empty() || *rel.begin() == "..") continue;
    fs::path dest = moved_to / rel;
    // An error here isn't examined, as the rename then fails and the file is not counted.
    fs::create_directories(dest.parent_path(), ec);
    // Never replace a file already moved aside at an earlier start within the same second.
    if (rename_no_replace(file, dest)) ++moved;
  }
  diag::linef("[vault] storage key was missing; moved {} unreadable file(s) to {}", moved, moved_to);
  return {std::move(cipher), StorageKeyReplaced{moved, storage::path_text(moved_to)}};
}

// --- start-up passes ---

namespace {

// Why the bytes of a plain record file are not the record they should be (history.json holds the history
// list, the files in "transcripts" one transcript each); nothing when they are.
std::optional<std::string> plain_record_problem(bool is_history, const Bytes& raw) {
  // Parsing needs valid text, so this comes first. The parsed value itself is thrown away; only
  // its success matters.
  if (platform::first_invalid_utf8(raw) != std::string_view::npos) return std::string("not UTF-8 text");
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (is_history) {
    if (auto list = records::read_text<std::vector<HistoryEntry>>(text); !list) return list.error();
  } else if (auto t = records::read_text<Transcript>(text); !t) {
    return t.error();
  }
  return std::nullopt;
}

}  // namespace

// Can be run again without harm to finished work, since containers are skipped. A file that fails
// is logged and counted, and the others still get their turn.
PassCounts encrypt_plain_records(const Cipher& cipher, const fs::path& data_dir) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (fs::is_regular_file(data_dir / "history.json", ec)) candidates.push_back(data_dir / "history.json");
  for (auto& p : record_files_in(data_dir / "transcripts")) candidates.push_back(std::move(p));

  PassCounts counts;
  for (const fs::path& file : candidates) {
    auto raw = read_raw(file);
    if (!raw) {
      diag::linef("[vault] couldn't encrypt {}: {}", file, raw.error());
      ++counts.failed;
      continue;
    }
    // Already a container: neither done nor failed.
    if (has_magic(*raw)) continue;
    // Only a record of an older version is wrapped. Anything else (a container whose magic was damaged, a
    // record cut short) stays byte for byte as it is, so that the history and transcript readers refuse it
    // and keep it safe instead of finding a container of garbage.
    if (auto why = plain_record_problem(file == data_dir / "history.json", *raw)) {
      diag::linef("[vault] couldn't encrypt {}: {}", file, *why);
      ++counts.failed;
      continue;
    }
    struct stat st {};
    // Without this check, a record deleted since it was read would be created anew by the write
    // below.
    if (::stat(file.c_str(), &st) != 0) continue;  // vanished meanwhile
    auto done = vault_encrypt_file(cipher, file, std::move(*raw));
    if (done) {
      ++counts.done;
    } else {
      diag::linef("[vault] couldn't encrypt {}: {}", file, done.error());
      ++counts.failed;
    }
  }
  return counts;
}

// The reverse of the record pass: containers in the two audio folders are replaced by their plain
// content under the same name.
PassCounts decrypt_recordings(const Cipher& cipher, const fs::path& data_dir) {
  std::vector<fs::path> candidates;
  for (const char* folder : {"audio", "uploaded_audio"}) {
    for (auto& p : record_files_in(data_dir / folder)) candidates.push_back(std::move(p));
  }
  PassCounts counts;
  for (const fs::path& file : candidates) {
    // Recordings are large and almost always plain: look at the magic before reading a file whole.
    auto magic = probe_magic(file);
    // Four bytes settle the common case. A failed probe goes on instead, so that it is logged and
    // counted below.
    if (magic && !*magic) continue;
    std::expected<void, std::string> done;
    if (!magic) {
      done = std::unexpected(magic.error());
    } else if (auto raw = read_raw(file); !raw) {
      done = std::unexpected(raw.error());
    } else if (!has_magic(*raw)) {
      // The file turned plain between the probe and the full read, so nothing is left to do.
      continue;
    } else if (auto plain = vault_decrypt_file(cipher, std::move(*raw)); !plain) {
      done = std::unexpected(plain.error());
    } else {
      // Reached only with authenticated content, so a damaged container keeps its bytes.
      done = storage::write_file_atomic(file, storage::Piece(*plain));
    }
    if (done) {
      ++counts.done;
    } else {
      diag::linef("[vault] couldn't decrypt {}: {}", file, done.error());
      ++counts.failed;
    }
  }
  return counts;
}

// --- process-wide ---

bool install(std::shared_ptr<const Cipher> cipher) {
  // Refused before the flag is touched, so a null cipher doesn't use up the single installation.
  if (!cipher) return false;
  bool expected = false;
  // Of several threads calling at once, exactly one sees false turn into true.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  // Declared outside the locked block, so a cipher released here is destroyed after the mutex is
  // free.
  std::shared_ptr<const Cipher> old;
  {
    std::lock_guard lock(g_cipher_m);
    old = std::exchange(g_cipher, std::move(cipher));
  }
  return true;
}

// The Vault shares ownership of the cipher, so the lock covers only the copying of the pointer and
// not the file work that follows.
Vault current() {
  std::lock_guard lock(g_cipher_m);
  return Vault(g_cipher);
}

// The first status stays; later calls change nothing and return false.
bool record_status(StorageStatus status) {
  std::lock_guard lock(g_status_mutex);
  if (g_status) return false;
  g_status = std::move(status);
  return true;
}

StorageStatus storage_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status ? *g_status : StorageStatus{StorageEncrypted{}};
}

StorageStatus start_up(std::string_view app_id, const fs::path& data_dir, platform::CredentialStore* store) {
  // Comes before this function's own writes, so it can't hit a temporary file of theirs.
  storage::remove_leftover_tmp_files(data_dir);
  OpenResult opened = vault_open(app_id, data_dir, store);
  if (opened.cipher) {
    // Runs before install: at a first start, writes through the free functions are still refused
    // as locked, so they can't cross this pass.
    PassCounts c = encrypt_plain_records(*opened.cipher, data_dir);
    if (c.done != 0 || c.failed != 0) diag::linef("[vault] encrypted {} record file(s), {} failed", c.done, c.failed);
    // The result is ignored: on a repeated call the cipher installed first remains in use.
    install(opened.cipher);
  } else if (auto* l = std::get_if<StorageLocked>(&opened.status)) {
    diag::linef("[vault] {}", l->reason);
  }
  record_status(opened.status);
  return opened.status;
}

std::expected<Bytes, std::string> read_file(const fs::path& path) { return current().read_file(path); }
std::expected<std::string, std::string> read_text(const fs::path& path) { return current().read_text(path); }
std::expected<void, std::string> write_file(const fs::path& path, Bytes plaintext) {
  return current().write_file(path, std::move(plaintext));
}
// Encryption overwrites its input, so the text is copied and the caller's view stays unchanged.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view plaintext) {
  Bytes buf;
  buf.reserve(plaintext.size() + kTagSize);
  buf.assign(plaintext.begin(), plaintext.end());
  return current().write_file(path, std::move(buf));
}
std::expected<std::unique_ptr<MediaSource>, std::string> open_media_source(const fs::path& path) {
  return current().open_media_source(path);
}

#ifdef VOCARRA_TEST_HOOKS
// Clears the cipher, the flag and the status, so that install and record_status work again. The
// two mutexes are taken one after the other, never together.
void reset_for_tests() {
  {
    std::lock_guard lock(g_cipher_m);
    g_cipher.reset();
  }
  g_installed.store(false);
  std::lock_guard lock(g_status_mutex);
  g_status.reset();
}
#endif

}  // namespace vault
