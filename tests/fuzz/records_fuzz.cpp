// The record reader: the first byte picks the record kind, the rest is the JSON text. What reads back is
// written, read again and written again; the two written texts must be the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "records/records.hpp"

namespace {

// Input that the first read refuses is a normal outcome and returns quietly; once a read has
// succeeded, any later mismatch aborts the process. The comparison is between the two written
// texts, never with the input, so different spacing in the input is no failure and T needs no
// equality operator.
template <class T>
void round_trip(std::string_view text) {
  auto first = records::read_text<T>(text);
  if (!first) return;
  const std::string written = records::write(*first);
  auto second = records::read_text<T>(written);
  if (!second) {
    std::fprintf(stderr, "a written record does not read back: %s\n  written: %s\n", second.error().c_str(),
                 written.c_str());
    std::abort();
  }
  if (records::write(*second) != written) {
    std::fprintf(stderr, "a record changed on its way through writing and reading: %s\n", written.c_str());
    std::abort();
  }
  // Settings has a second written form. It is read back and compared through the compact writer,
  // because the two layouts may differ. The test is made at compile time, so other types need no
  // write_pretty.
  if constexpr (std::is_same_v<T, Settings>) {
    auto pretty = records::read_text<Settings>(records::write_pretty(*first));
    if (!pretty || records::write(*pretty) != written) {
      std::fprintf(stderr, "settings.json's form does not read back\n");
      std::abort();
    }
  }
}

using Reader = void (*)(std::string_view);

// The position in this table is what an input's first byte selects, so inserting, removing or
// reordering entries changes which record a saved input exercises.
const Reader kReaders[] = {
    round_trip<Settings>,
    round_trip<SettingsResponse>,
    round_trip<HistoryEntry>,
    round_trip<std::vector<HistoryEntry>>,
    round_trip<TranscribeResult>,
    round_trip<LimitReached>,
    round_trip<HistoryDiskUsage>,
    round_trip<RecorderStatus>,
    round_trip<MicStatus>,
    round_trip<ServerStatus>,
    round_trip<StorageStatus>,
    round_trip<AudioDeviceInfo>,
    round_trip<ModelInfo>,
    round_trip<RecommendedModel>,
    round_trip<SetupStatus>,
    round_trip<DownloadProgress>,
    round_trip<DownloadComplete>,
    round_trip<DownloadError>,
    round_trip<Word>,
    round_trip<Segment>,
    round_trip<Transcript>,
    round_trip<TranscriptMeta>,
    round_trip<TranscriptsDiskUsage>,
    round_trip<AudioAnalysis>,
    round_trip<DownloaderStatus>,
    round_trip<YoutubeProgress>,
    round_trip<GroqVerboseResponse>,
    round_trip<LocalVerboseResponse>,
    round_trip<AuthStatus>,
    round_trip<TokenResponse>,
    round_trip<ErrorResponse>,
    round_trip<StoredSession>,
    round_trip<std::optional<std::string>>,
    round_trip<std::vector<float>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The remainder keeps every byte value in range: with 34 entries, byte 36 picks index 2,
  // HistoryEntry. An input of one byte hands its reader an empty text.
  const Reader read = kReaders[data[0] % std::size(kReaders)];
  read(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
