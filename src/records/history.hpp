#pragma once
// Dictation history records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/datetime.hpp"

struct HistoryEntry {
  std::string id;
  std::string text;
  records::DateTime created_at;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> audio_path;
  std::optional<std::vector<float>> waveform;
  std::optional<std::string> error;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// Reply of stop_recording, transcribe_file and retranscribe_entry.
struct TranscribeResult {
  HistoryEntry entry;

  friend bool operator==(const TranscribeResult&, const TranscribeResult&) = default;
};

// Payload of "recording:limit_reached".
struct LimitReached {
  std::optional<HistoryEntry> entry;
  std::optional<std::string> error;

  friend bool operator==(const LimitReached&, const LimitReached&) = default;
};

// One page of the history list (reply of get_history_page): the entries from an offset on and the number of
// entries in the whole list the pages are cut from.
struct HistoryPage {
  std::vector<HistoryEntry> entries;
  std::uint64_t total = 0;

  friend bool operator==(const HistoryPage&, const HistoryPage&) = default;
};

struct HistoryDiskUsage {
  std::uint64_t history_json_bytes = 0;
  std::uint64_t audio_bytes = 0;
  std::uint32_t audio_file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;

  friend bool operator==(const HistoryDiskUsage&, const HistoryDiskUsage&) = default;
};
