/*
 * Tests the encrypted file store from single containers up to program start. A container is the
 * magic "VCR1", a 12-byte nonce, the ciphertext and a 16-byte tag; a file without the magic is
 * read as plain. vault_open turns the key in a credential store into a cipher and a status, and
 * start_up joins it with the leftover sweep, the encryption of plain records and the process-wide
 * vault. A scripted credential store and a log capture take the place of the keyring and the real
 * log. The rule behind many cases is that a key which can't be read locks the vault, while only a
 * key reported as missing is replaced.
 */
#include "store/vault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/credentials.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApp = "com.kelvaro.talvex";
// Holds the same 32 bytes as key_vault() with seed 0, so a container written with one can be read
// with the other.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

using test_files::put;
using test_files::slurp;

vault::Bytes bytes(std::string_view s) { return vault::Bytes(s.begin(), s.end()); }
std::string text(const vault::Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a fixed key whose bytes count up from the seed: seed 0 gives 00 to 1f, seed 7 gives 07 to
// 26. Tests use another seed where they need a key that doesn't match.
vault::Vault key_vault(std::uint8_t seed = 0) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return vault::Vault::with_key(key);
}

// A credential store whose answers the test scripts, counting writes.
class ScriptedStore : public platform::CredentialStore {
 public:
  // Starts as a successful lookup that found nothing, which means no key is stored. That differs
  // from an error, where the store couldn't answer, and vault_open must treat the two differently.
  std::expected<std::optional<std::string>, std::string> get_result = std::optional<std::string>{};
  std::optional<std::string> set_error;
  // Keyed by "service/user", so the storage key of the app is found under
  // "com.kelvaro.talvex/storage-key".
  std::map<std::string, std::string> written;
  int sets = 0;

  std::expected<std::optional<std::string>, std::string> get(std::string_view service,
                                                              std::string_view user) override {
    // A secret that was set wins over get_result. This lets a second vault_open read back the key
    // the first one made, and clearing written makes the key go missing again.
    auto it = written.find(std::string(service) + "/" + std::string(user));
    if (it != written.end()) return std::optional<std::string>(it->second);
    return get_result;
  }
  std::expected<void, std::string> set(std::string_view service, std::string_view user,
                                       std::string_view secret) override {
    // Counted before the error check, so failed attempts count too. With set_error present nothing
    // reaches written.
    ++sets;
    if (set_error) return std::unexpected(*set_error);
    written[std::string(service) + "/" + std::string(user)] = std::string(secret);
    return {};
  }
  std::expected<bool, std::string> remove(std::string_view, std::string_view) override { return false; }
};

// Returns a placeholder for the other states, so a wrong status shows up as a text mismatch
// instead of an exception from std::get.
std::string reason_of(const StorageStatus& s) {
  auto* l = std::get_if<StorageLocked>(&s);
  return l ? l->reason : "(not locked)";
}

// --- containers ---

TEST(Container, EmptyRecordIs32BytesAndReadsBackEmpty) {
  TempDir dir;
  auto v = key_vault();
  ASSERT_TRUE(v.write_file(dir / "r.json", {}));
  // With no plaintext only the overhead is left: 4 bytes of magic, 12 of nonce and 16 of tag make
  // 32.
  EXPECT_EQ(fs::file_size(dir / "r.json"), vault::kOverhead);
  EXPECT_TRUE(vault::is_vault_file(dir / "r.json"));
  auto back = v.read_file(dir / "r.json");
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->empty());
}

TEST(Container, RoundTripsAndUsesAFreshNonceEveryWrite) {
  TempDir dir;
  auto v = key_vault();
  ASSERT_TRUE(v.write_file(dir / "a", bytes("[{\"id\":\"x\"}]")));
  ASSERT_TRUE(v.write_file(dir / "b", bytes("[{\"id\":\"x\"}]")));
  std::string a = slurp(dir / "a"), b = slurp(dir / "b");
  EXPECT_EQ(a.substr(0, 4), "VCR1");
  // The plaintext is 12 characters long and the ciphertext has the same length, so the file has 12
  // + 32 = 44 bytes.
  EXPECT_EQ(a.size(), 12 + vault::kOverhead);
  // Key and plaintext are equal, so only the nonce can make the files differ. A repeated nonce
  // under one key would break the encryption's protection, not just this comparison.
  EXPECT_NE(a, b);
  EXPECT_EQ(*v.read_text(dir / "a"), "[{\"id\":\"x\"}]");
  EXPECT_EQ(*v.read_text(dir / "b"), "[{\"id\":\"x\"}]");
}

TEST(Container, AnyChangedOrMissingByteGivesTheDamagedText) {
  TempDir dir;
  auto v = key_vault();
  const std::string plain = "some history that must never come back altered";
  ASSERT_TRUE(v.write_file(dir / "orig", bytes(plain)));
  const std::string good = slurp(dir / "orig");

  struct Case {
    const char* name;
    std::string content;
  };
  // Changes the lowest bit of one byte in a copy of the good container; good itself stays intact
  // for the next row.
  auto flip = [&](std::size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Offsets follow the layout: the nonce fills bytes 4 to 15, the ciphertext starts at 16 and the
  // tag ends the file. "header only" keeps 31 bytes, one fewer than an empty container. Every row
  // keeps the magic, because without it read_file would take the file for a plain one and return
  // it without error.
  const std::vector<Case> cases = {
      {"nonce", flip(4)},
      {"nonce end", flip(15)},
      {"ciphertext", flip(16 + 5)},
      {"tag", flip(good.size() - 1)},
      {"truncated", good.substr(0, good.size() - 1)},
      {"header only", good.substr(0, 31)},
      {"appended", good + "x"},
  };
  for (const auto& c : cases) {
    put(dir / "t", c.content);
    auto r = v.read_file(dir / "t");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), vault::kDamaged) << c.name;
  }
  // Another key cannot open it either.
  auto other = key_vault(1).read_file(dir / "orig");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), vault::kDamaged);
}

TEST(Container, DecryptRefusesBuffersWithoutTheMagicOrTooShort) {
  auto v = key_vault();
  // Too short for the magic, a wrong magic at a sufficient length of 44 bytes, and the right magic
  // with 31 bytes in all. Unlike read_file, this function has no way through for plain data, so
  // the wrong magic is an error here.
  for (const std::string& s : {std::string("VCR"), std::string("XCR1") + std::string(40, '\0'),
                               std::string("VCR1") + std::string(27, '\0')}) {
    auto r = vault::vault_decrypt_file(*v.cipher(), bytes(s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vault::kDamaged);
  }
}

TEST(Container, PlainFilesPassThroughLockedOrNot) {
  TempDir dir;
  put(dir / "short", "VCR");                // 3 bytes: plain
  put(dir / "old.json", "[]");              // an older version's plain record
  put(dir / "vcr0", "VCR0 plain contents");  // close to the magic, still plain
  // The second vault is default-constructed and so has no key; plain files must read the same
  // through both.
  for (const vault::Vault& v : {key_vault(), vault::Vault()}) {
    EXPECT_EQ(text(*v.read_file(dir / "short")), "VCR");
    EXPECT_EQ(*v.read_text(dir / "old.json"), "[]");
    EXPECT_EQ(text(*v.read_file(dir / "vcr0")), "VCR0 plain contents");
  }
  // A file too short for the magic, a missing file and a folder all answer false, so callers need
  // no check beforehand.
  EXPECT_FALSE(vault::is_vault_file(dir / "short"));
  EXPECT_FALSE(vault::is_vault_file(dir / "missing"));
  EXPECT_FALSE(vault::is_vault_file(dir.path()));
}

TEST(Container, LockedVaultRefusesContainersAndEveryWrite) {
  TempDir dir;
  ASSERT_TRUE(key_vault().write_file(dir / "h.json", bytes("[]")));
  vault::Vault locked;
  // The file is recognised as a container by its magic, and the missing key then gives kLocked
  // rather than the damaged text.
  auto r = locked.read_file(dir / "h.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vault::kLocked);

  auto w = locked.write_file(dir / "new.json", bytes("[]"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), vault::kLocked);
  // The refusal comes before the disk is touched: neither the target nor its temporary appears.
  // Falling back to a plain write here would store records unencrypted.
  EXPECT_FALSE(fs::exists(dir / "new.json"));
  EXPECT_FALSE(fs::exists(dir / "new.json.tmp"));
}

TEST(Container, ReadErrorsNameThePath) {
  TempDir dir;
  auto v = key_vault();
  auto missing = v.read_file(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read " + (dir / "missing.json").string() + ": No such file or directory");

  auto folder = v.read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "read " + dir.path().string() + ": Is a directory");

  // 0xC3 announces a two-byte character, but 0x28 is no continuation byte. read_text checks the
  // encoding after reading and fails; the end of its message isn't fixed here, only the prefix
  // with the path.
  put(dir / "bad.txt", "ok \xC3\x28 not utf-8");
  auto t = v.read_text(dir / "bad.txt");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().rfind("read " + (dir / "bad.txt").string() + ": ", 0), 0u) << t.error();
}

TEST(Container, WriteFailuresComeFromTheAtomicWriter) {
  TempDir dir;
  // The folder inside makes h.json a non-empty folder, so the final rename fails and the vault
  // hands on the writer's message unchanged.
  fs::create_directories(dir / "h.json" / "x");
  auto w = key_vault().write_file(dir / "h.json", bytes("[]"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "replace " + (dir / "h.json").string() + ": Is a directory");
}

// --- size guards ---

TEST(SizeGuard, LimitsSitAtTwoGibAndTwoGibPlusOverhead) {
  // 2 GiB is 2147483648 bytes and still allowed. A container may be 32 bytes larger, 2147483680,
  // so the largest permitted plaintext can be read back after it was written. Plain reads share
  // the container's limit.
  EXPECT_TRUE(vault::plaintext_size_ok(2147483648ull));
  EXPECT_FALSE(vault::plaintext_size_ok(2147483649ull));
  EXPECT_TRUE(vault::container_size_ok(2147483680ull));
  EXPECT_FALSE(vault::container_size_ok(2147483681ull));
  EXPECT_TRUE(vault::plain_read_size_ok(2147483680ull));
  EXPECT_FALSE(vault::plain_read_size_ok(2147483681ull));
}

// A sparse file: the size is announced without any data on disk or in memory.
void make_sparse(const fs::path& p, std::string_view head, std::uint64_t size) {
  put(p, head);
  // Extending with truncate leaves a hole that reads as zeros. The ASSERT macros return from the
  // current function, so this helper has to return void, and a failure here doesn't stop the
  // calling test.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

TEST(SizeGuard, OversizedFilesAreRefusedBeforeTheyAreRead) {
  TempDir dir;
  // Both files are one byte over the limit. The first bytes decide how each is treated: "VCR1"
  // leads to kTooLarge, "RIFF" to the plain read error that names the path.
  make_sparse(dir / "big.json", "VCR1", 2147483681ull);
  make_sparse(dir / "big.wav", "RIFF", 2147483681ull);
  auto v = key_vault();

  auto c = v.read_file(dir / "big.json");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), vault::kTooLarge);

  auto p = v.read_file(dir / "big.wav");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "read " + (dir / "big.wav").string() + ": the file is larger than 2 GB");

  // The decoders stream plain files and need no whole-file buffer.
  auto src = v.open_media_source(dir / "big.wav");
  ASSERT_TRUE(src) << src.error();
  EXPECT_EQ((*src)->size(), 2147483681ull);
}

// --- media source ---

TEST(MediaSourceTest, ServesContainersFromMemoryAndPlainFilesFromDisk) {
  TempDir dir;
  auto v = key_vault();
  ASSERT_TRUE(v.write_file(dir / "enc.flac", bytes("fLaC0123456789")));
  put(dir / "plain.flac", "fLaCabcdefghij");

  // Both contents are 14 bytes long, so the same offsets apply to the container and to the plain
  // file, and callers see no difference between the two sources.
  for (auto [name, expect] : {std::pair{"enc.flac", "fLaC0123456789"}, std::pair{"plain.flac", "fLaCabcdefghij"}}) {
    auto src = v.open_media_source(dir / name);
    ASSERT_TRUE(src) << src.error();
    std::array<std::uint8_t, 4> buf{};
    ASSERT_EQ(*(*src)->read(buf), 4u);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "fLaC");
    // Three bytes before the end of 14 is offset 11. The next read asks for 8 bytes and gets the 3
    // that are left, "789" or "hij"; the one after it returns 0, which marks the end and is not an
    // error.
    EXPECT_EQ(*(*src)->seek(-3, SEEK_END), 11u);
    std::array<std::uint8_t, 8> tail{};
    ASSERT_EQ(*(*src)->read(tail), 3u);
    EXPECT_EQ(std::string(tail.begin(), tail.begin() + 3), std::string(expect).substr(11));
    EXPECT_EQ(*(*src)->read(tail), 0u);
    EXPECT_EQ((*src)->size(), 14u);
  }

  auto missing = v.open_media_source(dir / "none.flac");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open: No such file or directory");
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does here, so an ordinary open would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.flac").c_str(), 0600), 0);
  auto fifo = v.open_media_source(dir / "fifo.flac");  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "open: not a regular file");

  // A locked vault can't serve a container as media either; the error comes from opening the
  // source, not from a later read.
  auto locked = vault::Vault().open_media_source(dir / "enc.flac");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), vault::kLocked);
}

// --- the storage key ---

TEST(KeyText, DecodesPairsAndSkipsPiecesThatAreNotHex) {
  struct Case {
    std::string text;
    std::size_t bytes;
  };
  // The text is read two characters at a time and each pair stands alone. 62 digits therefore give
  // 31 bytes, and a bad pair drops out without shifting the others. A sign in front of one digit
  // is accepted, so "+a+B" gives two bytes. The decoder reports no error; checking for 32 bytes is
  // left to its caller.
  const std::vector<Case> cases = {
      {kKeyHex, 32},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", 32},
      {kKeyHex.substr(0, 62), 31},
      {kKeyHex + "0", 32},                        // a last single character is skipped
      {"zz" + kKeyHex, 32},                       // pieces that are not hex are skipped
      {std::string(64, 'g'), 0},
      {"", 0},
      {"+a+B", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(vault::decode_key_text(c.text).size(), c.bytes) << c.text;
  // Pairs are "+a" and "ff", giving 0x0a and 0xff.
  EXPECT_EQ(vault::decode_key_text("+aff"), (std::vector<std::uint8_t>{0x0a, 0xff}));
}

// Each test gets an empty folder, a store without a key and a fresh log capture, and calls
// vault_open as a program start would, sometimes several times to play successive starts.
class VaultOpen : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedStore store;
  diag::Capture log;

  // Scripts a key that was there before the start, without going through set, so store.sets still
  // counts only what vault_open writes.
  void stored(std::string key) { store.get_result = std::optional<std::string>(std::move(key)); }
};

TEST_F(VaultOpen, StoredKeyIsUsedAsItIs) {
  for (const std::string& key :
       {kKeyHex, std::string("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F")}) {
    stored(key);
    auto r = vault_open(kApp, dir.path(), &store);
    ASSERT_TRUE(r.cipher);
    EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(r.status));
    // The cipher is the one made from those bytes.
    ASSERT_TRUE(key_vault().write_file(dir / "x", bytes("hello")));
    // Written with key_vault() and read with the opened cipher, so this passes only if both hold
    // the same key. Comparing the status alone would miss a wrongly decoded one.
    EXPECT_EQ(text(*vault::Vault(r.cipher).read_file(dir / "x")), "hello");
  }
  // The upper-case key is accepted without being rewritten in lower case.
  EXPECT_EQ(store.sets, 0);
}

TEST_F(VaultOpen, UnreadableKeysLockWithoutReplacingOrMovingAnything) {
  ASSERT_TRUE(key_vault().write_file(dir / "history.json", bytes("[]")));
  struct Case {
    std::string key;
    std::string reason;
  };
  // The lengths are wrong on both sides of 32 bytes: 62 digits decode to 31 and 68 to 34. The last
  // row isn't valid UTF-8, so it fails as a read and carries the "keychain read failed" prefix.
  const std::vector<Case> cases = {
      {kKeyHex.substr(0, 62), "the stored encryption key is unreadable"},
      {kKeyHex + "0102", "the stored encryption key is unreadable"},
      {std::string(64, 'x'), "the stored encryption key is unreadable"},
      {"", "the stored encryption key is unreadable"},
      {std::string("\xFF\xFE") + kKeyHex, "keychain read failed: the stored encryption key is unreadable"},
  };
  for (const auto& c : cases) {
    stored(c.key);
    auto r = vault_open(kApp, dir.path(), &store);
    EXPECT_FALSE(r.cipher);
    EXPECT_EQ(reason_of(r.status), c.reason);
  }
  // Replacing an unreadable key would make every container written with the old one unreadable for
  // good, so nothing is set and history.json stays in place.
  EXPECT_EQ(store.sets, 0);
  EXPECT_TRUE(vault::is_vault_file(dir / "history.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(VaultOpen, StoreFailuresLockAndNeverCountAsAMissingKey) {
  ASSERT_TRUE(key_vault().write_file(dir / "history.json", bytes("[]")));

  // An error from get, unlike an empty result, says nothing about whether a key exists. Treating
  // it as missing would replace a key that is still in the keyring.
  store.get_result = std::unexpected(std::string("the keyring is locked"));
  auto read_fail = vault_open(kApp, dir.path(), &store);
  EXPECT_FALSE(read_fail.cipher);
  EXPECT_EQ(reason_of(read_fail.status), "keychain read failed: the keyring is locked");
  EXPECT_EQ(store.sets, 0);

  // Now the lookup succeeds and finds nothing, so vault_open makes a key and fails to store it.
  // Using that key anyway would produce files no later start could read, so the vault stays
  // locked.
  store.get_result = std::optional<std::string>{};
  store.set_error = "prompt dismissed";
  auto write_fail = vault_open(kApp, dir.path(), &store);
  EXPECT_FALSE(write_fail.cipher);
  EXPECT_EQ(reason_of(write_fail.status), "keychain write failed: prompt dismissed");

  auto none = vault_open(kApp, dir.path(), nullptr);
  EXPECT_FALSE(none.cipher);
  EXPECT_EQ(reason_of(none.status).rfind("keychain unavailable: ", 0), 0u);

  // Covers all three failures, including the one where a new key had been made: containers may be
  // moved only after the new key is stored.
  EXPECT_TRUE(fs::exists(dir / "history.json"));
  EXPECT_FALSE(log.contains("moved"));
}

TEST_F(VaultOpen, FirstStartStoresANewLowerCaseHexKey) {
  put(dir / "history.json", "[]");  // plain: nothing is lost
  auto r = vault_open(kApp, dir.path(), &store);
  ASSERT_TRUE(r.cipher);
  // A missing key counts as replaced only if containers depended on it. With just a plain record
  // present the status is the ordinary encrypted one.
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(r.status));
  ASSERT_EQ(store.written.count("com.kelvaro.talvex/storage-key"), 1u);
  const std::string& key = store.written["com.kelvaro.talvex/storage-key"];
  // 32 random bytes written as two hex digits each.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "history.json"));
  EXPECT_EQ(log.lines().size(), 0u);

  // The next start reads the same key back.
  ASSERT_TRUE(vault::Vault(r.cipher).write_file(dir / "t.json", bytes("{}")));
  auto again = vault_open(kApp, dir.path(), &store);
  // Still one write after two starts: the second found the key through get.
  EXPECT_EQ(store.sets, 1);
  EXPECT_EQ(*vault::Vault(again.cipher).read_text(dir / "t.json"), "{}");
}

TEST_F(VaultOpen, LostKeyMovesTheContainersAsideWithTheirRelativePaths) {
  // Stands for the lost key. The store has no key at all, so vault_open makes a new one that can't
  // open these files.
  auto old = key_vault(7);
  fs::create_directories(dir / "transcripts");
  ASSERT_TRUE(old.write_file(dir / "history.json", bytes("[]")));
  ASSERT_TRUE(old.write_file(dir / "transcripts" / "a.json", bytes("{}")));
  ASSERT_TRUE(old.write_file(dir / "transcripts" / "b.json", bytes("{}")));
  ASSERT_TRUE(old.write_file(dir / "transcripts" / "c.json.tmp", bytes("{}")));
  put(dir / "transcripts" / "plain.json", "{}");
  put(dir / "audio" / "rec.flac", "fLaC");

  auto r = vault_open(kApp, dir.path(), &store);

  ASSERT_TRUE(r.cipher);
  auto* replaced = std::get_if<StorageKeyReplaced>(&r.status);
  ASSERT_TRUE(replaced);
  // Moved are history.json, a.json and b.json. c.json.tmp stays although it is a container, since
  // it is a temporary, and the two plain files stay because they need no key.
  EXPECT_EQ(replaced->moved, 3u);
  fs::path folder(replaced->folder);
  EXPECT_EQ(folder.parent_path(), dir.path());
  EXPECT_EQ(folder.filename().string().rfind("unreadable-", 0), 0u);
  EXPECT_TRUE(vault::is_vault_file(folder / "history.json"));
  // The transcripts folder is rebuilt under the new one, so files can be put back by their
  // relative paths and equal names from different folders don't collide.
  EXPECT_TRUE(vault::is_vault_file(folder / "transcripts" / "a.json"));
  EXPECT_TRUE(vault::is_vault_file(folder / "transcripts" / "b.json"));
  EXPECT_FALSE(fs::exists(dir / "history.json"));
  EXPECT_TRUE(fs::exists(dir / "transcripts" / "plain.json"));
  EXPECT_TRUE(fs::exists(dir / "transcripts" / "c.json.tmp"));
  EXPECT_TRUE(fs::exists(dir / "audio" / "rec.flac"));
  EXPECT_TRUE(log.contains("[vault] storage key was missing; moved 3 unreadable file(s) to " + folder.string()));
}

TEST_F(VaultOpen, LostKeyNeverOverwritesAFileMovedAsideBefore) {
  // The folder for files moved aside takes its name from the time in whole seconds, so a clock set
  // by hand decides whether two starts share a name.
  platform::ManualClock clock;
  auto old = key_vault(7);
  ASSERT_TRUE(old.write_file(dir / "history.json", bytes("[\"first\"]")));
  auto first = vault_open(kApp, dir.path(), &store, &clock);
  auto* one = std::get_if<StorageKeyReplaced>(&first.status);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->moved, 1u);

  // The key goes missing again within the same second: the file moved aside before stays as it was, and the
  // new one is left where it is.
  ASSERT_TRUE(old.write_file(dir / "history.json", bytes("[\"second\"]")));
  // Drops the key the previous start stored, so the next lookup again finds none.
  store.written.clear();
  auto second = vault_open(kApp, dir.path(), &store, &clock);
  auto* two = std::get_if<StorageKeyReplaced>(&second.status);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->folder, one->folder);
  // The status is still StorageKeyReplaced with a count of 0: a new key was made, but the one
  // container couldn't be moved. A plain rename would have replaced the "first" file silently.
  EXPECT_EQ(two->moved, 0u);
  EXPECT_EQ(text(*old.read_file(fs::path(one->folder) / "history.json")), "[\"first\"]");
  EXPECT_EQ(text(*old.read_file(dir / "history.json")), "[\"second\"]");

  // A second later it goes to a folder of its own.
  clock.advance(std::chrono::seconds(1));
  store.written.clear();
  auto third = vault_open(kApp, dir.path(), &store, &clock);
  auto* three = std::get_if<StorageKeyReplaced>(&third.status);
  ASSERT_TRUE(three);
  EXPECT_NE(three->folder, one->folder);
  // The container left behind by the second start is picked up now, as its new folder has no file
  // of that name.
  EXPECT_EQ(three->moved, 1u);
}

// --- start-up passes ---

std::string transcript_json(std::string id) {
  // Produces the text of a real transcript. The encrypting pass parses a record before it rewrites
  // it, so made-up content could be counted as a failure.
  Transcript t;
  t.id = std::move(id);
  return records::write(t);
}

TEST(Passes, EncryptPlainRecordsCoversHistoryAndTranscriptsOnly) {
  TempDir dir;
  diag::Capture log;
  auto v = key_vault();
  put(dir / "history.json", "[]");
  put(dir / "transcripts" / "a.json", transcript_json("a"));
  ASSERT_TRUE(v.write_file(dir / "transcripts" / "b.json", bytes("{}")));
  put(dir / "transcripts" / "c.json.tmp", "{}");
  put(dir / "settings.json", "{}");
  put(dir / "audio" / "r.flac", "fLaC");
  // A record whose temporary name is taken by a folder cannot be rewritten.
  put(dir / "transcripts" / "d.json", transcript_json("d"));
  // The x inside keeps this folder from being removed as an old temporary, so the atomic writer
  // fails and d.json stays plain.
  fs::create_directories(dir / "transcripts" / "d.json.tmp" / "x");

  auto c = vault::encrypt_plain_records(*v.cipher(), dir.path());

  // The counts are files done, then files failed: history.json and a.json against d.json. b.json
  // is already a container and appears in neither; the temporary, the settings and the audio
  // aren't considered.
  EXPECT_EQ(c, (vault::PassCounts{2, 1}));
  EXPECT_EQ(*v.read_text(dir / "history.json"), "[]");
  EXPECT_TRUE(vault::is_vault_file(dir / "history.json"));
  EXPECT_EQ(*v.read_text(dir / "transcripts" / "a.json"), transcript_json("a"));
  EXPECT_TRUE(vault::is_vault_file(dir / "transcripts" / "a.json"));
  EXPECT_EQ(slurp(dir / "transcripts" / "c.json.tmp"), "{}");
  EXPECT_EQ(slurp(dir / "settings.json"), "{}");
  EXPECT_EQ(slurp(dir / "audio" / "r.flac"), "fLaC");
  EXPECT_TRUE(log.contains("[vault] couldn't encrypt " + (dir / "transcripts" / "d.json").string() + ": write "));
}

// Files without the magic that are not the record they should be: damaged containers and cut records.
TEST(Passes, EncryptPlainRecordsLeavesWhatIsNotARecordByteIdentical) {
  auto v = key_vault();
  TempDir src;
  ASSERT_TRUE(v.write_file(src / "c", bytes("[]")));
  std::string container = slurp(src / "c");
  std::string flipped_magic = container;
  // Changing 'V' to 'W' hides the container from the magic check, so the file looks plain.
  // Encrypting it would wrap the damaged bytes in a valid container and hide the damage from later
  // reads.
  flipped_magic[0] = 'W';
  struct Case {
    const char* name;
    bool history;
    std::string content;
  };
  // The expected shape depends on the file: history must be a list and a transcript an object, so
  // "{}" fails as history and "[]" as a transcript.
  const Case cases[] = {
      {"container with a flipped magic byte", true, flipped_magic},
      {"history cut to one byte", true, "["},
      {"history that is an object", true, "{}"},
      {"history with a bad entry", true, "[{\"id\":1}]"},
      {"history not UTF-8", true, std::string("[\"\xff\"]")},
      {"empty history", true, ""},
      {"transcript cut short", false, transcript_json("t").substr(0, 20)},
      {"transcript container with a flipped magic byte", false, flipped_magic},
      {"transcript that is a list", false, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    diag::Capture log;
    fs::path file = c.history ? dir / "history.json" : dir / "transcripts" / "t.json";
    put(file, c.content);
    auto counts = vault::encrypt_plain_records(*v.cipher(), dir.path());
    // None encrypted, one failed. A file that isn't a record is reported in the count and the log,
    // not skipped silently.
    EXPECT_EQ(counts, (vault::PassCounts{0, 1}));
    EXPECT_EQ(slurp(file), c.content);
    EXPECT_TRUE(log.contains("[vault] couldn't encrypt " + file.string() + ": "));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

TEST(Passes, DecryptRecordingsLeavesPlainAudioAlone) {
  TempDir dir;
  auto v = key_vault();
  fs::create_directories(dir / "audio");
  fs::create_directories(dir / "uploaded_audio");
  ASSERT_TRUE(v.write_file(dir / "audio" / "a.flac", bytes("fLaC-a")));
  ASSERT_TRUE(v.write_file(dir / "uploaded_audio" / "b.mp3", bytes("ID3-b")));
  put(dir / "audio" / "plain.flac", "fLaC-p");
  // Starts with the magic and, at 41 bytes, is long enough for a container, so it gets past the
  // length check and fails when it is decrypted.
  put(dir / "audio" / "damaged.flac", "VCR1 but nothing else of a container here");

  diag::Capture log;
  auto c = vault::decrypt_recordings(*v.cipher(), dir.path());

  // a.flac and b.mp3 were decrypted under their own names, and damaged.flac failed. plain.flac has
  // no magic and counts as neither, so running the pass again on finished files changes nothing.
  EXPECT_EQ(c, (vault::PassCounts{2, 1}));
  EXPECT_EQ(slurp(dir / "audio" / "a.flac"), "fLaC-a");
  EXPECT_EQ(slurp(dir / "uploaded_audio" / "b.mp3"), "ID3-b");
  EXPECT_EQ(slurp(dir / "audio" / "plain.flac"), "fLaC-p");
  EXPECT_TRUE(log.contains("[vault] couldn't decrypt " + (dir / "audio" / "damaged.flac").string() + ": " +
                           std::string(vault::kDamaged)));
}

// --- process-wide vault and status ---

class ProcessWide : public ::testing::Test {
 protected:
  // The vault and its status belong to the whole process and can be set once. Without a reset on
  // both sides, a test's result would depend on which tests ran before it.
  void SetUp() override { vault::reset_for_tests(); }
  void TearDown() override { vault::reset_for_tests(); }
};

TEST_F(ProcessWide, StatusIsEncryptedUntilRecordedAndThenSetOnce) {
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(vault::storage_status()));
  EXPECT_TRUE(vault::record_status(StorageLocked{"keychain read failed: x"}));
  // The later status is refused, not merged, so a reason for locking can't be covered up by a
  // later success.
  EXPECT_FALSE(vault::record_status(StorageEncrypted{}));
  EXPECT_EQ(reason_of(vault::storage_status()), "keychain read failed: x");
}

TEST_F(ProcessWide, CipherIsInstalledOnceAndUsedByTheFreeFunctions) {
  TempDir dir;
  EXPECT_TRUE(vault::current().locked());
  // Before a cipher is installed the free functions act as a locked vault and refuse to write;
  // they don't fall back to plain files.
  auto w = vault::write_file(dir / "h.json", std::string_view("[]"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), vault::kLocked);

  auto first = key_vault(1);
  EXPECT_TRUE(vault::install(std::make_shared<const vault::Cipher>(*first.cipher())));
  // The second cipher is turned down and the first stays in use. Swapping it while running would
  // leave files under two keys, of which the process could read only one set.
  EXPECT_FALSE(vault::install(std::make_shared<const vault::Cipher>(*key_vault(2).cipher())));
  ASSERT_TRUE(vault::write_file(dir / "h.json", std::string_view("[1]")));
  // Reading through the first vault object shows which key the free function used.
  EXPECT_EQ(*first.read_text(dir / "h.json"), "[1]");
  EXPECT_EQ(*vault::read_text(dir / "h.json"), "[1]");
  EXPECT_TRUE(vault::open_media_source(dir / "h.json"));
}

TEST_F(ProcessWide, StartUpSweepsEncryptsInstallsAndRecords) {
  TempDir dir;
  diag::Capture log;
  ScriptedStore store;
  put(dir / "history.json", "[]");
  // Without the sweep this unfinished temporary would stay beside the record. start_up has to
  // remove it before encrypting, as the writer uses the same name for its own temporary.
  put(dir / "history.json.tmp", "half");

  auto status = vault::start_up(kApp, dir.path(), &store);

  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(status));
  EXPECT_FALSE(fs::exists(dir / "history.json.tmp"));
  EXPECT_TRUE(vault::is_vault_file(dir / "history.json"));
  // Read through the process-wide vault, so this also shows that start_up installed the cipher it
  // encrypted with.
  EXPECT_EQ(*vault::read_text(dir / "history.json"), "[]");
  EXPECT_TRUE(log.contains("[vault] encrypted 1 record file(s), 0 failed"));
  EXPECT_TRUE(std::holds_alternative<StorageEncrypted>(vault::storage_status()));
}

TEST_F(ProcessWide, LockedStartUpLogsTheReasonAndKeepsPlainRecordsWorking) {
  TempDir dir;
  diag::Capture log;
  ScriptedStore store;
  store.get_result = std::unexpected(std::string("the keyring is locked"));
  // Stays plain, because without a cipher the encrypting pass can't run.
  put(dir / "transcripts" / "t.json", "{}");

  auto status = vault::start_up(kApp, dir.path(), &store);

  EXPECT_EQ(reason_of(status), "keychain read failed: the keyring is locked");
  // The returned status and the recorded one must agree, since other code can ask for the reason
  // later through storage_status.
  EXPECT_EQ(reason_of(vault::storage_status()), "keychain read failed: the keyring is locked");
  EXPECT_TRUE(log.contains("[vault] keychain read failed: the keyring is locked"));
  EXPECT_TRUE(vault::current().locked());
  // Being locked blocks containers and writes, but records that were never encrypted can still be
  // read.
  EXPECT_EQ(*vault::read_text(dir / "transcripts" / "t.json"), "{}");
}

}  // namespace
