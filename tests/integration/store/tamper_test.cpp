// Every single-byte change of a record container, at every position, is refused by start-up and by the
// readers, and leaves the file exactly as it was: no pass rewrites it, no save replaces it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "store/history.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_files::put;
using test_files::slurp;

constexpr std::string_view kApp = "com.kelvaro.talvex";
const std::string kKeyHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
// The changes tried at each position: the lowest bit, the highest bit, every bit.
constexpr unsigned char kFlips[] = {0x01, 0x80, 0xff};

class Tampering : public ::testing::Test {
 protected:
  void SetUp() override { vault::reset_for_tests(); }
  void TearDown() override { vault::reset_for_tests(); }

  // Start-up as the program runs it, with the key already in the store.
  void start_up() {
    vault::reset_for_tests();
    platform::MemoryCredentialStore store;
    ASSERT_TRUE(store.set(kApp, vault::kStorageKeyUser, kKeyHex));
    auto status = vault::start_up(kApp, dir_.path(), &store);
    ASSERT_TRUE(std::holds_alternative<StorageEncrypted>(status));
  }

  TempDir dir_;
};

HistoryEntry entry(std::string id) {
  HistoryEntry e;
  e.id = std::move(id);
  e.text = "a short dictation";
  e.duration_ms = 900;
  return e;
}

TEST_F(Tampering, EveryChangedByteOfTheHistoryIsRefusedAndKept) {
  const fs::path file = dir_ / "history.json";
  start_up();
  {
    HistoryStore store(file, dir_ / "audio");
    store.insert_front(entry("one"));
    store.insert_front(entry("two"));
  }
  const std::string good = slurp(file);
  ASSERT_TRUE(vault::has_magic(vault::Bytes(good.begin(), good.end())));
  ASSERT_EQ(HistoryStore(file, dir_ / "audio").entries().size(), 2u);

  for (std::size_t at = 0; at < good.size(); ++at) {
    for (unsigned char flip : kFlips) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(flip));
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      put(file, bad);
      diag::Capture log;
      start_up();
      HistoryStore store(file, dir_ / "audio");
      EXPECT_TRUE(store.entries().empty());
      EXPECT_FALSE(store.save_allowed());
      store.insert_front(entry("three"));  // never written over the damaged file
      ASSERT_EQ(slurp(file), bad);
    }
  }
}

TEST_F(Tampering, EveryChangedByteOfATranscriptIsRefusedAndKept) {
  start_up();
  Transcript t;
  t.id = "5b0f9a52-3c77-4b0e-9f39-4a3f7c2d8e11";
  t.filename = "talk.mp3";
  t.language = "en";
  t.engine = "local";
  t.segments = {Segment{}};
  ASSERT_TRUE(transcripts::save_transcript(dir_.path(), t));
  const fs::path file = dir_ / "transcripts" / (t.id + ".json");
  const std::string good = slurp(file);
  ASSERT_TRUE(transcripts::read_transcript(file));

  for (std::size_t at = 0; at < good.size(); ++at) {
    for (unsigned char flip : kFlips) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(flip));
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      put(file, bad);
      diag::Capture log;
      start_up();
      EXPECT_FALSE(transcripts::read_transcript(file));
      ASSERT_EQ(slurp(file), bad);
    }
  }
}

}  // namespace
