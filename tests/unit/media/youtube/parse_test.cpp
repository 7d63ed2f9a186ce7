// The pure pieces of the YouTube road and the downloader update: the link check, progress lines, the error
// tail, the checksum list and the output template.
#include <gtest/gtest.h>

#include <string>

#include <openssl/sha.h>

#include "media/downloader.hpp"
#include "support/download_server.hpp"
#include "media/youtube.hpp"

namespace {

// Folds both outcomes into one string, "OK " plus the link as the parser gives it back or else the
// error text, so a single table can compare accepted and refused input.
std::string check(std::string_view text) {
  auto r = youtube::ytdlp_check_link(text);
  return r ? "OK " + *r : r.error();
}

TEST(YoutubeLink, AcceptsTheFiveHostsOverHttpsOnly) {
  const std::string refused(youtube::kRefusedLink);
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"  https://www.youtube.com/watch?v=abc \n", "OK https://www.youtube.com/watch?v=abc"},
      {"HTTPS://YouTube.COM", "OK https://youtube.com/"},
      {"https://m.youtube.com/watch?v=x", "OK https://m.youtube.com/watch?v=x"},
      {"https://music.youtube.com/watch?v=x", "OK https://music.youtube.com/watch?v=x"},
      {"https://youtu.be/abc?t=3", "OK https://youtu.be/abc?t=3"},
      {"https://user:pw@youtu.be:8443/abc", "OK https://user:pw@youtu.be:8443/abc"},
      {"http://www.youtube.com/watch?v=abc", refused},
      {"https://notyoutube.com/watch", refused},
      {"https://evil-youtube.com/", refused},
      {"https://gaming.youtube.com/", refused},
      {"https://www.youtube.com./watch", refused},
      {"https://youtube.com.evil.example/", refused},
      {"mailto:someone@youtube.com", refused},
      {"not a url", "Not a valid link."},
      {"", "Not a valid link."},
      {"/watch?v=abc", "Not a valid link."},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.in), c.want) << c.in;
  EXPECT_NE(refused.find("youtube.com"), std::string::npos);
  EXPECT_NE(refused.find("youtu.be"), std::string::npos);
}

// The prefix has to stand at the very start in lower case. The ratio is held to 0..1, so 2048/1024
// gives 1 and -5/1024 gives 0, and a total of zero or less gives no value. Exact comparison works
// because 0, 0.25, 0.5 and 1 have exact float forms.
TEST(YoutubeProgress, ParsesDoneOverTotal) {
  struct Case {
    std::string_view line;
    std::optional<float> want;
  } cases[] = {
      {"progress=512/1024", 0.5f},
      {"progress= 10 / 40 ", 0.25f},
      {"progress=2048/1024", 1.0f},
      {"progress=-5/1024", 0.0f},
      {"progress=1.5e3/3e3", 0.5f},
      {"progress=512/0", std::nullopt},
      {"progress=512/-1", std::nullopt},
      {"progress=NA/1024", std::nullopt},
      {"progress=512/NA", std::nullopt},
      {"progress=512", std::nullopt},
      {"progress=", std::nullopt},
      {"Progress=1/2", std::nullopt},
      {" progress=1/2", std::nullopt},
      {"title=progress=1/2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(youtube::ytdlp_parse_progress(c.line), c.want) << c.line;
}

TEST(YoutubeTail, KeepsTheLastSixTrimmedNonEmptyLines) {
  youtube::StderrTail tail;
  EXPECT_EQ(tail.joined(), "");
  for (int i = 1; i <= 7; ++i) {
    tail.push("  line " + std::to_string(i) + "\t");
    tail.push("   ");
    tail.push("");
  }
  ASSERT_EQ(tail.lines().size(), 6u);
  EXPECT_EQ(tail.lines().front(), "line 2");
  EXPECT_EQ(tail.joined(), "line 2 \u00B7 line 3 \u00B7 line 4 \u00B7 line 5 \u00B7 line 6 \u00B7 line 7");
}

TEST(YoutubeTemplate, DoublesPercentOfTheLiteralFolder) {
  // A percent sign starts a field in an output template, so a folder that happens to contain
  // %(id)s would be expanded unless its percent is doubled.
  EXPECT_EQ(youtube::escape_template("/data/100%(id)s/"), "/data/100%%(id)s/");
  EXPECT_EQ(youtube::escape_template("/plain/"), "/plain/");
  auto argv = youtube::downloader_args("/bin/yt", "/d%x", "/d%x/youtube_tmp/j", false, std::nullopt,
                                       "https://youtu.be/a");
  // The checks below go by position, so a new option shifts them; the fatal check also keeps
  // argv[17] from reading past the end.
  ASSERT_EQ(argv.size(), 26u);
  EXPECT_EQ(argv[13], "/d%x/yt-dlp-cache");  // not a template: left as it is
  EXPECT_EQ(argv[17], "/d%%x/youtube_tmp/j/audio.%(ext)s");
  // "--" ends the options, so whatever follows is taken as a link even if it begins with a dash.
  EXPECT_EQ(argv[argv.size() - 2], "--");
  EXPECT_EQ(argv.back(), "https://youtu.be/a");
  // Two inputs change here, the flag and the runtime path, and together they add three arguments:
  // 26 become 29. The selector at 15 tries m4a up to 64 kbit/s, then any m4a, then any audio.
  auto with_qjs = youtube::downloader_args("/bin/yt", "/d", "/d/j", true, "/opt/qjs", "https://youtu.be/a");
  ASSERT_EQ(with_qjs.size(), argv.size() + 3);
  EXPECT_EQ(with_qjs[15], "bestaudio[ext=m4a][abr<=64]/bestaudio[ext=m4a]/bestaudio");
  EXPECT_EQ(with_qjs[24], "--no-js-runtimes");
  EXPECT_EQ(with_qjs[26], "quickjs:/opt/qjs");
}

// The name must match whole and in the same case. Spaces, a tab, the " *" marker and a no-break
// space all separate it from the digest, and a carriage return at the end is dropped. A line that
// names the file without a digest gives an empty string, which is distinct from no line at all.
TEST(DownloaderChecksums, FindsTheFirstLineNamingTheFile) {
  const std::string d(64, 'a');
  struct Case {
    std::string list;
    std::optional<std::string> want;
  } cases[] = {
      {d + "  yt-dlp_linux\n", d},
      {d + " *yt-dlp_linux\r\n", d},
      {d + "\tyt-dlp_linux", d},
      {"x yt-dlp\n" + d + " yt-dlp_linux\nb yt-dlp_linux\n", d},
      {d + " yt-dlp_linux.zip\n" + d + " YT-DLP_LINUX\n", std::nullopt},
      {"  yt-dlp_linux\n", std::string()},
      {"nowhitespace\n\n", std::nullopt},
      {d + "\u00A0yt-dlp_linux\n", d},
  };
  for (const auto& c : cases) EXPECT_EQ(youtube::ytdlp_checksum_for(c.list, "yt-dlp_linux"), c.want) << c.list;
}

TEST(DownloaderKey, RefusesBlocksThatAreNotPublicKeys) {
  // The empty text has no armor block, while the next one has both markers around a body outside
  // the base64 alphabet.
  EXPECT_FALSE(youtube::dearmor(""));
  EXPECT_FALSE(youtube::dearmor("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!!\n-----END PGP PUBLIC KEY BLOCK-----\n"));
  // A signature packet (tag 2) where a key should be.
  EXPECT_FALSE(youtube::dearmor("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\niQ==\n-----END PGP PUBLIC KEY BLOCK-----\n"));
}

// The OpenPGP v4 fingerprint of the first packet of `packets` (a public key): SHA-1 over 0x99, the body's
// length in two bytes and the body.
std::string primary_fingerprint(const std::string& packets) {
  // Read as unsigned bytes, because a signed char would turn values from 128 up negative and spoil
  // the comparisons and shifts. The input must hold at least one complete packet header.
  const auto* p = reinterpret_cast<const unsigned char*>(packets.data());
  std::size_t header = 0, length = 0;
  if (p[0] & 0x40) {  // new format
    if (p[1] < 192) {
      header = 2, length = p[1];
    } else if (p[1] < 224) {
      // Two-byte lengths start where one-byte lengths stop: bytes 193 and 20 give (1 << 8) + 20 +
      // 192 = 468.
      header = 3, length = ((p[1] - 192) << 8) + p[2] + 192;
    } else {
      // The first byte is widened before the shift, since 24 places could overflow an int.
      header = 6, length = (std::size_t{p[2]} << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
    }
  } else {
    // In the old format the low two bits give the size of the length field. A first byte of 0x99
    // has kind 1, so the header is 3 bytes, and 0x01 0x0D after it means a body of 269.
    const int kind = p[0] & 3;
    header = kind == 0 ? 2 : kind == 1 ? 3 : 5;
    for (std::size_t i = 1; i < header; ++i) length = (length << 8) | p[i];
  }
  std::string hashed = {'\x99', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  // The packet's own header is left out, so the same key gives the same fingerprint in either
  // header format.
  hashed += packets.substr(header, length);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : digest) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return hex;
}

TEST(DownloaderKey, TheBuiltInKeyIsThePublishedReleaseKey) {
  const std::string_view key = youtube::kReleaseSigningKey;
  EXPECT_EQ(key.size(), 1676u);
  EXPECT_TRUE(key.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_TRUE(key.ends_with("-----END PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_EQ(standin::sha256_hex(key), "45d6b415928b5f3e228b461fa9e6d7eb56a824931c785ece00279a06c7a6d6e5");
  auto packets = youtube::dearmor(key);
  ASSERT_TRUE(packets) << packets.error();
  EXPECT_EQ(primary_fingerprint(*packets), "AC0CBBE6848D6A873464AF4E57CF65933B5A7581");
  // RSA (algorithm 1), version 4.
  const std::size_t body = (static_cast<unsigned char>((*packets)[0]) & 0x40) ? 0 : 3;
  ASSERT_GT(packets->size(), body + 6);
  EXPECT_EQ((*packets)[body], 4);
  // In a version 4 key the version byte is followed by four bytes of creation time, which puts the
  // algorithm at offset 5.
  EXPECT_EQ((*packets)[body + 5], 1);
  // It is usable: a list signed by someone else is refused as unsigned by it, not as an unreadable key.
  auto verdict = youtube::ytdlp_verify_signature(key, "list", "not a signature");
  ASSERT_FALSE(verdict);
  EXPECT_FALSE(verdict.error().starts_with("yt-dlp signing key is unreadable")) << verdict.error();
}

}  // namespace
