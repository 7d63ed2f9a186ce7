#pragma once
// Small media files whose chunk, tag or element sizes claim far more than the file holds, in each container
// the decoder accepts. Used by the decoder's tests and as seeds of its fuzz target.
#include <string>
#include <vector>

namespace test_media {

struct LyingFile {
  std::string name;   // with the extension that hints the container
  std::string bytes;  // a few hundred bytes at most
};

// Every file of the set (RIFF WAV, RIFX, RF64, MP3 with ID3v2, FLAC, MP4, Matroska, Ogg).
std::vector<LyingFile> lying_files();

// A canonical 44-byte PCM WAV header (16-bit mono 16 kHz) whose RIFF and data sizes claim `data_bytes`.
std::string wav_header(unsigned data_bytes);

}  // namespace test_media
