#pragma once
// A data folder with an application state, the process-wide vault unlocked (or locked) per test, and small
// helpers to write records and files.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <string>

#include "records/records.hpp"
#include "app/state.hpp"
#include "support/temp_dir.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"

namespace files_test {

// The error text of a result, or the empty text when it succeeded.
template <class T>
std::string err(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command line made of test-owned paths; false when it failed.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class DataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::reset_for_tests();
    if (unlocked_) {
      std::array<std::uint8_t, 32> key{};
      for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
      vault::install(std::make_shared<vault::Cipher>(key));
    }
    data_ = std::filesystem::canonical(dir_.path()) / "data";
    std::filesystem::create_directories(data_);
    Settings s;
    s.language = "auto";
    state_ = AppState::create(nullptr, nullptr, s, data_);
  }
  void TearDown() override { vault::reset_for_tests(); }

  // A transcript with a fresh id and the given creation time.
  Transcript make(std::string created_at, std::string filename = "clip.mp3") {
    Transcript t = transcripts::new_transcript(std::move(filename), "en", 1'500, "local",
                                               {Segment{0, 1'500, "Hello there", {}}});
    if (!created_at.empty()) t.created_at = std::move(created_at);
    return t;
  }

  // Marks a file as dropped onto the window, so authorize_path lets it through.
  void drop(const std::filesystem::path& p) {
    std::lock_guard lock(state_->dropped_paths_m);
    state_->dropped_paths.insert(std::filesystem::canonical(p));
  }

  bool unlocked_ = true;
  TempDir dir_;
  std::filesystem::path data_;
  std::shared_ptr<AppState> state_;
};

}  // namespace files_test
