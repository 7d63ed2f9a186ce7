#pragma once
// Encryption at rest of the history and transcript records.
//
// A container is the 4-byte magic "VCR1", a fresh 12-byte nonce, the AES-256-GCM ciphertext (no associated
// data) and the 16-byte tag: always 32 bytes longer than its plaintext. Every file whose first four bytes
// are not the magic is plain and passes through unchanged, so files of older versions stay readable.
//
// The storage key (32 random bytes, stored as 64 lower-case hex digits) lives in the credential store under
// service = the application identifier, user "storage-key". Start-up settles it once with `vault_open`; the
// process-wide vault then holds the cipher, or nothing (locked: containers can be neither read nor written).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/status.hpp"
#include "store/storage.hpp"

namespace platform {
class Clock;
class CredentialStore;
}

namespace vault {

using Bytes = storage::Bytes;

inline constexpr std::array<std::uint8_t, 4> kMagic = {'V', 'C', 'R', '1'};
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kHeaderSize = 4 + kNonceSize;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kHeaderSize + kTagSize;
inline constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 31;        // 2,147,483,648
inline constexpr std::uint64_t kMaxContainer = kMaxPlaintext + kOverhead;     // 2,147,483,680
// Plain files read whole (source audio for transcription or playback) are held to the same bound, so an
// oversized file fails with a clear text instead of exhausting memory.
inline constexpr std::uint64_t kMaxPlainRead = kMaxContainer;

inline constexpr std::string_view kStorageKeyUser = "storage-key";

inline constexpr std::string_view kTooLarge = "Files over 2 GB can't be stored encrypted.";
inline constexpr std::string_view kDamaged = "This file couldn't be decrypted. It may be damaged.";
inline constexpr std::string_view kLocked =
    "Saved history is locked because the app couldn't read its key from the keychain.";
inline constexpr std::string_view kEncryptionFailed = "encryption failed";

// The size guards, on their own so that the limits can be checked without 2 GiB buffers.
bool plaintext_size_ok(std::uint64_t plaintext_bytes);
bool container_size_ok(std::uint64_t file_bytes);
bool plain_read_size_ok(std::uint64_t file_bytes);

// AES-256-GCM with the storage key. Immutable once made; safe to use from several threads at once.
class Cipher {
 public:
  explicit Cipher(std::span<const std::uint8_t, 32> key);
  ~Cipher();
  Cipher(const Cipher&);
  Cipher& operator=(const Cipher&);

  // Encrypts `buf` in place and appends the tag. False when the cipher reports a failure.
  bool seal(std::span<const std::uint8_t, kNonceSize> nonce, Bytes& buf) const;
  // Encrypts `data` in place and puts the tag into `tag`.
  bool seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<std::uint8_t> data,
            std::span<std::uint8_t, kTagSize> tag) const;
  // Decrypts `body` (ciphertext then tag) in place and checks the tag; on success `body` shrinks to the
  // plaintext. False on any failure, the buffer's content then unspecified.
  bool open(std::span<const std::uint8_t, kNonceSize> nonce, Bytes& body) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

// Encrypts `plaintext` (reused as the ciphertext buffer) and writes one container atomically to `target`.
std::expected<void, std::string> vault_encrypt_file(const Cipher& cipher, const std::filesystem::path& target,
                                                    Bytes plaintext);
// The same for a buffer the caller keeps: it is encrypted in place (its content is then the ciphertext) and
// written with the header and the tag around it, without a copy.
std::expected<void, std::string> vault_encrypt_in_place(const Cipher& cipher, const std::filesystem::path& target,
                                                        std::span<std::uint8_t> plaintext);
// Decrypts a whole container held in `buf`, in place; answers the plaintext.
std::expected<Bytes, std::string> vault_decrypt_file(const Cipher& cipher, Bytes buf);

// True when the file's first four bytes are the magic; false on any failure. Reads 4 bytes only.
bool is_vault_file(const std::filesystem::path& path);
bool has_magic(std::span<const std::uint8_t> bytes);

// The whole file, after the size guards: "Files over 2 GB can't be stored encrypted." for a container over
// 2^31 + 32 bytes, "read {path}: the file is larger than 2 GB" for a plain file over the same bound, and
// "read {path}: {error}" when reading fails.
std::expected<Bytes, std::string> read_raw(const std::filesystem::path& path);

// A readable, seekable byte source for the audio decoders.
class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // Reads up to `out.size()` bytes at the current position; 0 at the end.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  // Moves the position (whence: SEEK_SET, SEEK_CUR or SEEK_END) and answers the new one.
  virtual std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence) = 0;
  // The total size, when it can be told.
  virtual std::optional<std::uint64_t> size() const = 0;
};

// The vault as seen by readers and writers: a cipher, or none (locked). Cheap to copy.
class Vault {
 public:
  Vault() = default;  // locked
  explicit Vault(std::shared_ptr<const Cipher> cipher) : cipher_(std::move(cipher)) {}
  static Vault with_key(std::span<const std::uint8_t, 32> key);

  bool locked() const { return !cipher_; }
  const Cipher* cipher() const { return cipher_.get(); }

  // A container's plaintext, or a plain file's bytes unchanged (locked or not).
  std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) const;
  // read_file, then the bytes must be UTF-8 ("read {path}: {error}" otherwise).
  std::expected<std::string, std::string> read_text(const std::filesystem::path& path) const;
  // Writes a container atomically; refused while locked.
  std::expected<void, std::string> write_file(const std::filesystem::path& path, Bytes plaintext) const;
  // The same for a large text: `plaintext` is encrypted in place (afterwards it holds the ciphertext).
  std::expected<void, std::string> write_text_in_place(const std::filesystem::path& path,
                                                       std::string& plaintext) const;
  // A container is decrypted into memory and served from there; a plain file is opened and rewound
  // ("open: {error}" when that fails).
  std::expected<std::unique_ptr<MediaSource>, std::string> open_media_source(const std::filesystem::path& path) const;

 private:
  std::shared_ptr<const Cipher> cipher_;
};

// What `vault_open` settled: the cipher (none when locked) and the status to record.
struct OpenResult {
  std::shared_ptr<const Cipher> cipher;
  StorageStatus status;
};

// Settles the storage key (see the header comment) with the given store (null: "keychain unavailable").
// A missing entry makes a new key; containers the lost key leaves behind in the data folder (history.json,
// transcripts/, audio/, uploaded_audio/) are moved to "unreadable-<unix seconds>/" with their relative paths.
// A stored key that is not readable, and every store failure, leaves the vault locked and touches nothing.
// `clock` names the moment of the move (null: the system clock).
OpenResult vault_open(std::string_view app_id, const std::filesystem::path& data_dir,
                      platform::CredentialStore* store, const platform::Clock* clock = nullptr);

// Decodes the stored key text: two characters at a time from the start, every piece that reads as a
// hexadecimal number gives one byte, other pieces (and a last single character) are skipped. Answers the
// bytes; the caller needs exactly 32.
std::vector<std::uint8_t> decode_key_text(std::string_view text);

struct PassCounts {
  std::uint32_t done = 0;
  std::uint32_t failed = 0;
  friend bool operator==(const PassCounts&, const PassCounts&) = default;
};

// Start-up pass: encrypts history.json and the records in "transcripts" still stored plain. Only a file that
// reads as its record (the history list, one transcript) is wrapped; any other file without the magic is
// counted as failed ("[vault] couldn't encrypt {path}: {reason}") and left byte for byte as it is.
PassCounts encrypt_plain_records(const Cipher& cipher, const std::filesystem::path& data_dir);
// Recordings-migration pass: decrypts the files in "audio" and "uploaded_audio" an older version stored as
// containers, in place.
PassCounts decrypt_recordings(const Cipher& cipher, const std::filesystem::path& data_dir);

// --- The process-wide vault and status, set once by start-up. ---

// Installs the cipher; only the first call has effect (answers whether this one did).
bool install(std::shared_ptr<const Cipher> cipher);
// The process-wide vault (locked until a cipher was installed).
Vault current();
// Records the status; only the first call has effect.
bool record_status(StorageStatus status);
// The "storage_status" command: the recorded status, "encrypted" when none was recorded.
StorageStatus storage_status();

// The storage steps of start-up, in order: the sweep of leftover ".tmp" files, `vault_open`, then with a
// cipher the encryption pass over plain records ("[vault] encrypted {} record file(s), {} failed" when either
// count is not 0) and its installation, or when locked "[vault] {reason}"; finally the status is recorded.
// Answers the status. `store` may be null (no credential store could be set up).
StorageStatus start_up(std::string_view app_id, const std::filesystem::path& data_dir,
                       platform::CredentialStore* store);

// Reads and writes through the process-wide vault.
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);
std::expected<void, std::string> write_file(const std::filesystem::path& path, Bytes plaintext);
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view plaintext);
std::expected<std::unique_ptr<MediaSource>, std::string> open_media_source(const std::filesystem::path& path);

#ifdef VOCARRA_TEST_HOOKS
// Test builds only: forgets the installed cipher and the recorded status.
void reset_for_tests();
#endif

}  // namespace vault

using vault::vault_decrypt_file;
using vault::vault_encrypt_file;
using vault::vault_open;
