// The downloader's inputs from outside: its progress lines, the checksum list of an update and the
// armoured signing key. The first byte picks which.
#include <cstdint>
#include <string_view>

#include "media/downloader.hpp"
#include "media/youtube.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)youtube::ytdlp_parse_progress(text);
      break;
    case 1:
      (void)youtube::ytdlp_checksum_for(text, "yt-dlp");
      (void)youtube::ytdlp_checksum_for(text, "yt-dlp_linux");
      break;
    default:
      (void)youtube::dearmor(text);
      break;
  }
  return 0;
}
