#include "support/lying_media.hpp"

#include <cstdint>

namespace test_media {

namespace {

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be24(std::uint32_t v) { return {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)}; }

constexpr std::uint32_t kHuge = 0x7ffffff0u;  // about 2 GB
const std::string kSamples(64, '\x10');

std::string fmt_chunk_le() {
  return "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16);
}

// RIFF WAV: a LIST/INFO chunk, and a tag inside it, that claim about 2 GB.
std::string riff_list() {
  std::string info = "INFO" + std::string("INAM") + le32(kHuge - 64) + "name";
  std::string body = "WAVE" + fmt_chunk_le() + "LIST" + le32(kHuge) + info;
  return "RIFF" + le32(kHuge) + body;
}

// RIFF WAV with an unknown chunk claiming about 2 GB before the data.
std::string riff_chunk() {
  return "RIFF" + le32(kHuge) + "WAVE" + fmt_chunk_le() + "junk" + le32(kHuge) + "data" + le32(64) + kSamples;
}

// RIFX: the big-endian variant, its LIST chunk claiming about 2 GB.
std::string rifx_list() {
  std::string fmt = "fmt " + be32(16) + be16(1) + be16(1) + be32(16000) + be32(32000) + be16(2) + be16(16);
  // The tags inside LIST/INFO keep little-endian sizes even here.
  std::string info = "INFO" + std::string("INAM") + le32(kHuge - 64) + "name";
  return "RIFX" + be32(kHuge) + "WAVE" + fmt + "LIST" + be32(kHuge) + info;
}

// RF64: a ds64 chunk whose 64-bit sizes claim far more than the file, and a huge table count.
std::string rf64() {
  std::string ds64 = "ds64" + le32(28) + le32(0xffffffffu) + le32(0x7f) + le32(0xffffffffu) + le32(0x7f) +
                     le32(0) + le32(0) + le32(0x7fffffff);
  return "RF64" + le32(0xffffffffu) + "WAVE" + ds64 + fmt_chunk_le() + "data" + le32(0xffffffffu) + kSamples;
}

// MP3: an ID3v2.4 tag of the largest size the header can say, with a picture frame claiming most of it.
std::string mp3_id3() {
  auto synchsafe = [](std::uint32_t v) {
    return std::string{static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f),
                       static_cast<char>((v >> 7) & 0x7f), static_cast<char>(v & 0x7f)};
  };
  std::string frame = "APIC" + synchsafe(0x0ffffff0u) + std::string("\0\0", 2) + "\x03image/png" +
                      std::string("\0\x03\0", 3) + "\x89PNG";
  std::string tag = "ID3" + std::string("\x04\0\0", 3) + synchsafe(0x0fffffffu) + frame;
  // One MPEG-1 layer III frame header after it (128 kb/s, 44.1 kHz).
  return tag + "\xff\xfb\x90\x64" + std::string(60, '\0');
}

// FLAC: STREAMINFO, then a PICTURE block of the largest block size whose data length claims about 2 GB.
std::string flac_picture() {
  std::string streaminfo = be16(4096) + be16(4096) + be24(0) + be24(0) +
                           std::string("\x0a\xc4\x40\xf0\0\0\0\0", 8) + std::string(16, '\0');
  std::string picture = be32(3) + be32(9) + "image/png" + be32(0) + be32(1) + be32(1) + be32(24) + be32(0) +
                        be32(kHuge) + "\x89PNG";
  return "fLaC" + std::string("\0", 1) + be24(34) + streaminfo + std::string("\x86", 1) + be24(0xffffff) + picture;
}

// MP4: a file type box, then a movie box whose track tables claim millions of entries.
std::string mp4() {
  auto box = [](const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; };
  auto full = [&](const std::string& type, const std::string& body) { return box(type, std::string(4, '\0') + body); };
  std::string ftyp = box("ftyp", "M4A " + be32(0) + "M4A isom");
  std::string stsz = full("stsz", be32(0) + be32(0x3fffffff) + be32(100));
  std::string stts = full("stts", be32(0x1fffffff) + be32(1) + be32(1024));
  std::string stsc = full("stsc", be32(0x0fffffff) + be32(1) + be32(1) + be32(1));
  std::string stco = full("stco", be32(0x3fffffff) + be32(64));
  std::string esds = full("esds", std::string("\x03\x80\x80\x80\x7f", 5) + be16(1) + std::string("\0", 1) +
                                      std::string("\x04\xff\xff\xff\x7f\x40\x15", 7));
  std::string mp4a = box("mp4a", std::string(6, '\0') + be16(1) + std::string(8, '\0') + be16(1) + be16(16) +
                                     be32(0) + be32(44100u << 16) + esds);
  std::string stsd = full("stsd", be32(1) + mp4a);
  std::string stbl = box("stbl", stsd + stts + stsc + stsz + stco);
  std::string minf = box("minf", stbl);
  std::string hdlr = full("hdlr", be32(0) + "soun" + std::string(12, '\0') + std::string("\0", 1));
  std::string mdhd = full("mdhd", be32(0) + be32(0) + be32(44100) + be32(0x7fffffff) + be32(0));
  std::string mdia = box("mdia", mdhd + hdlr + minf);
  std::string tkhd = full("tkhd", std::string(80, '\0'));
  std::string trak = box("trak", tkhd + mdia);
  std::string udta = be32(kHuge) + "udta" + box("meta", std::string(4, '\0'));
  std::string mvhd = full("mvhd", be32(0) + be32(0) + be32(1000) + be32(0x7fffffff) + std::string(80, '\0'));
  return ftyp + box("moov", mvhd + trak + udta);
}

// Matroska: an EBML header, a segment of unknown size, and a track whose codec data claims about 2 GB.
std::string matroska() {
  auto el = [](const std::string& id, const std::string& body) {
    return id + std::string("\x01", 1) + std::string(4, '\0') +
           std::string{static_cast<char>(body.size() >> 16), static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size())} +
           body;
  };
  std::string ebml = el("\x1a\x45\xdf\xa3", el("\x42\x82", "matroska") + el("\x42\x87", "\x04") +
                                                el("\x42\x85", "\x02"));
  std::string huge_private = std::string("\x63\xa2", 2) + std::string("\x01\0\0\0\x7f\xff\xff\xf0", 8) + "data";
  std::string entry = el("\xd7", "\x01") + el("\x83", "\x02") + el("\x86", "A_VORBIS") + huge_private;
  std::string tracks = std::string("\x16\x54\xae\x6b", 4) + std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8) +
                       std::string("\xae", 1) + std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8) + entry;
  std::string segment = std::string("\x18\x53\x80\x67", 4) + std::string("\x01\xff\xff\xff\xff\xff\xff\xff", 8);
  return ebml + segment + tracks;
}

// Ogg: a first page whose Vorbis identification claims a huge block size, and a comment header whose
// lengths claim about 2 GB (the page checksum is left wrong on purpose; the demuxer resynchronises).
std::string ogg() {
  std::string ident = "\x01vorbis" + le32(0) + std::string("\x01", 1) + le32(44100) + le32(0) + le32(128000) +
                      le32(0) + std::string("\xff\x01", 2);
  std::string comment = "\x03vorbis" + le32(kHuge) + "vendor" + le32(kHuge);
  auto page = [](unsigned char flags, unsigned seq, const std::string& packet) {
    return "OggS" + std::string("\0", 1) + std::string(1, static_cast<char>(flags)) + std::string(8, '\0') +
           le32(0x1234) + le32(seq) + le32(0) + std::string("\x01", 1) +
           std::string(1, static_cast<char>(packet.size())) + packet;
  };
  return page(0x02, 0, ident) + page(0x00, 1, comment);
}

}  // namespace

std::string wav_header(unsigned data_bytes) {
  return "RIFF" + le32(36 + data_bytes) + "WAVE" + fmt_chunk_le() + "data" + le32(data_bytes);
}

std::vector<LyingFile> lying_files() {
  return {
      {"riff_list.wav", riff_list()}, {"riff_chunk.wav", riff_chunk()}, {"rifx_list.wav", rifx_list()},
      {"rf64.wav", rf64()},           {"id3.mp3", mp3_id3()},           {"picture.flac", flac_picture()},
      {"tables.m4a", mp4()},          {"private.mkv", matroska()},      {"comment.ogg", ogg()},
  };
}

}  // namespace test_media
