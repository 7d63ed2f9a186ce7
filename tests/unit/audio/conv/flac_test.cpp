#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "audio/files.hpp"
#include "conv_helpers.hpp"
#include "platform/log.hpp"
#include "support/temp_dir.hpp"

namespace {

using convtest::decode_flac;
using convtest::test_signal;

std::uint32_t be24(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}
std::uint64_t header_total(const std::vector<std::uint8_t>& b) {
  std::uint64_t v = 0;
  for (int i = 21; i < 26; ++i) v = (v << 8) | b[i];
  return v & ((std::uint64_t{1} << 36) - 1);
}

// Writes `samples` as a recording file through the stream writer, in uneven pushes.
std::vector<std::uint8_t> record_file(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
  auto file = audio::BufferedFile::create(path);
  EXPECT_TRUE(file.has_value());
  auto w = audio::flac_open_stream(std::move(*file));
  EXPECT_TRUE(w.has_value());
  for (std::size_t i = 0; i < samples.size(); i += 1000) {
    EXPECT_TRUE(w->push(samples.subspan(i, std::min<std::size_t>(1000, samples.size() - i))).has_value());
  }
  auto done = audio::flac_finish_stream(std::move(*w));
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
  if (done) {
    EXPECT_TRUE(done->close().has_value());
  }
  return convtest::read_file(path);
}

TEST(FlacHeader, FinishedStreamHeaderBytes) {
  auto samples = test_signal(20000);
  auto bytes = audio::flac_encode_buffer(samples);
  ASSERT_TRUE(bytes.has_value());
  const auto& b = *bytes;
  ASSERT_GT(b.size(), 42u);
  const std::vector<std::uint8_t> head{'f', 'L', 'a', 'C', 0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 12), head);
  // 16,000 Hz, 1 channel, 16 bits.
  EXPECT_EQ(b[18], 0x03);
  EXPECT_EQ(b[19], 0xE8);
  EXPECT_EQ(b[20], 0x00);
  EXPECT_EQ(b[21] & 0xF0, 0xF0);
  EXPECT_EQ(header_total(b), 4u * 4096u + 3616u);
  const auto min_frame = be24(b, 12), max_frame = be24(b, 15);
  EXPECT_GT(min_frame, 0u);
  EXPECT_GE(max_frame, min_frame);
  EXPECT_LT(max_frame, b.size() - 42);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 26, b.begin() + 42), std::vector<std::uint8_t>(16, 0));
  // Frames follow the header at once: the first sync code is at byte 42.
  EXPECT_EQ(b[42], 0xFF);
  EXPECT_EQ(b[43] & 0xFE, 0xF8);
}

struct BlockCase {
  std::size_t samples;
  std::vector<std::uint32_t> blocks;
};

class FlacBlocks : public ::testing::TestWithParam<BlockCase> {};

// Fixed 4,096-sample blocks; a last block shorter than 16 samples is padded with zeros; the stream is
// lossless and numbers its frames from 0. The file and the in-memory form are the same bytes.
TEST_P(FlacBlocks, LayoutAndLosslessRoundTrip) {
  const auto& c = GetParam();
  auto samples = test_signal(c.samples, static_cast<std::uint32_t>(c.samples));
  auto bytes = audio::flac_encode_buffer(samples);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();

  std::uint64_t total = 0;
  for (auto s : c.blocks) total += s;
  EXPECT_EQ(header_total(*bytes), total);

  auto d = decode_flac(*bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.block_sizes, c.blocks);
  EXPECT_EQ(d.streaminfo_total, total);
  EXPECT_EQ(d.rate, 16000u);
  EXPECT_EQ(d.channels, 1u);
  EXPECT_EQ(d.bits, 16u);
  ASSERT_EQ(d.first_samples.size(), c.blocks.size());
  for (std::size_t i = 0; i < d.first_samples.size(); ++i) EXPECT_EQ(d.first_samples[i], i * 4096);
  std::vector<std::int32_t> want(samples.begin(), samples.end());
  want.resize(total, 0);
  EXPECT_EQ(d.samples, want);

  TempDir dir;
  EXPECT_EQ(record_file(dir.path() / "r.flac", samples), *bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FlacBlocks,
                         ::testing::Values(BlockCase{1, {16}}, BlockCase{15, {16}}, BlockCase{16, {16}},
                                           BlockCase{4096, {4096}}, BlockCase{4100, {4096, 16}},
                                           BlockCase{4112, {4096, 16}}, BlockCase{4113, {4096, 17}},
                                           BlockCase{8192, {4096, 4096}},
                                           BlockCase{10000, {4096, 4096, 1808}}),
                         [](const auto& info) { return std::to_string(info.param.samples); });

TEST(FlacFile, PassesTheReferenceTool) {
  if (!convtest::have_tool("flac")) GTEST_SKIP() << "flac tool not installed";
  TempDir dir;
  auto samples = test_signal(16000 * 5 + 123);
  record_file(dir.path() / "r.flac", samples);
  EXPECT_EQ(std::system(("flac -t -s " + (dir.path() / "r.flac").string() + " 2>/dev/null").c_str()), 0);
  // And decodes back to the same samples (plus padding to the block layout).
  ASSERT_EQ(std::system(("flac -d -s -f --force-raw-format --endian=little --sign=signed -o " +
                         (dir.path() / "r.raw").string() + " " + (dir.path() / "r.flac").string())
                            .c_str()),
            0);
  auto raw = convtest::read_file(dir.path() / "r.raw");
  ASSERT_EQ(raw.size(), 2u * (16000 * 5 + 123));  // the last block (2,299 samples) needs no padding
  EXPECT_EQ(std::memcmp(raw.data(), samples.data(), raw.size()), 0);
}

TEST(FlacFile, EmptyStreamIsRefused) {
  EXPECT_EQ(audio::flac_encode_buffer({}).error(), "empty recording");
  TempDir dir;
  auto file = audio::BufferedFile::create(dir.path() / "e.flac");
  ASSERT_TRUE(file.has_value());
  auto w = audio::flac_open_stream(std::move(*file));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(audio::flac_finish_stream(std::move(*w)).error(), "empty recording");
}

// A recording that never got its final header (a write error, a crash) still decodes: the provisional
// header says "unknown" for the sizes and the total, and every frame written before is there.
TEST(FlacFile, ProvisionalHeaderStillDecodes) {
  TempDir dir;
  auto samples = test_signal(4096 * 5 + 300);
  {
    auto file = audio::BufferedFile::create(dir.path() / "p.flac");
    ASSERT_TRUE(file.has_value());
    auto w = audio::flac_open_stream(std::move(*file));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push(samples).has_value());
    EXPECT_EQ(w->block_count(), 5u);
    // Dropped without finishing.
  }
  auto bytes = convtest::read_file(dir.path() / "p.flac");
  ASSERT_GT(bytes.size(), 42u);
  EXPECT_EQ(be24(bytes, 12), 0u);
  EXPECT_EQ(be24(bytes, 15), 0u);
  EXPECT_EQ(header_total(bytes), 0u);
  auto d = decode_flac(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.streaminfo_total, 0u);
  ASSERT_GE(d.samples.size(), 4u * 4096u);
  EXPECT_EQ(d.samples.size() % 4096, 0u);
  EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.end(), samples.begin()));
}

TEST(FlacFile, WriteFailureIsReported) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full not available";
  auto w = audio::flac_open_stream(audio::BufferedFile(fd));
  ASSERT_TRUE(w.has_value());  // the header waits in the buffer
  auto samples = test_signal(16000 * 20);
  auto r = w->push(samples);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("FLAC write: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
}

TEST(FlacFile, CreateRefusesAFolderInPlaceOfTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "r.flac");
  auto file = audio::BufferedFile::create(dir.path() / "r.flac");
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().empty());
}

// ---- recording sink ----

std::vector<float> floats_of(std::span<const std::int16_t> s) {
  std::vector<float> out;
  for (auto v : s) out.push_back(static_cast<float>(v) / 32767.0f);
  return out;
}

TEST(RecordingSink, TenMillisecondPeaks) {
  audio::RecordingSink sink(std::nullopt);
  std::vector<float> batch(159, 0.25f);
  batch[10] = -0.5f;
  sink.push_samples(batch);
  EXPECT_TRUE(sink.peaks().empty());
  EXPECT_EQ(sink.block_fill(), 159u);
  EXPECT_EQ(sink.peak(), 0u);
  sink.push_samples(std::vector<float>{0.1f});
  ASSERT_EQ(sink.peaks().size(), 1u);
  EXPECT_EQ(sink.peaks()[0], audio::f32_to_i16(0.5f));
  EXPECT_EQ(sink.peak(), audio::f32_to_i16(0.5f));
  // A partial block counts only at the finish.
  sink.push_samples(std::vector<float>{-1.0f, 0.0f});
  EXPECT_EQ(sink.peaks().size(), 1u);
  sink.close_peak_block();
  ASSERT_EQ(sink.peaks().size(), 2u);
  EXPECT_EQ(sink.peaks()[1], 32767u);
  EXPECT_EQ(sink.peak(), 32767u);
  EXPECT_EQ(sink.total_samples(), 162u);
  EXPECT_FALSE(sink.note().has_value());
}

TEST(RecordingSink, WritesTheRecordingFileAndFeedsParts) {
  TempDir dir;
  auto file = audio::BufferedFile::create(dir.path() / "r.flac");
  ASSERT_TRUE(file.has_value());
  auto w = audio::flac_open_stream(std::move(*file));
  ASSERT_TRUE(w.has_value());
  std::vector<std::int16_t> fed;
  audio::RecordingSink sink(std::move(*w), [&](std::span<const std::int16_t> s) { fed.insert(fed.end(), s.begin(), s.end()); });
  auto samples = test_signal(4100);
  auto f = floats_of(samples);
  sink.push_samples(std::span<const float>(f).first(1000));
  sink.push_samples(std::span<const float>(f).subspan(1000));
  EXPECT_EQ(sink.total_samples(), 4100u);
  EXPECT_EQ(sink.peaks().size(), 25u);
  auto flac = sink.take_flac();
  ASSERT_TRUE(flac.has_value());
  auto done = audio::flac_finish_stream(std::move(*flac));
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->close().has_value());

  std::vector<std::int16_t> want;
  for (float v : f) want.push_back(audio::f32_to_i16(v));
  EXPECT_EQ(fed, want);
  auto d = decode_flac(convtest::read_file(dir.path() / "r.flac"));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.streaminfo_total, 4112u);
  std::vector<std::int32_t> want32(want.begin(), want.end());
  want32.resize(4112, 0);
  EXPECT_EQ(d.samples, want32);
}

// A write error stops the file, once, while peaks, totals and parts go on.
TEST(RecordingSink, WriteErrorBecomesTheNote) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full not available";
  auto w = audio::flac_open_stream(audio::BufferedFile(fd));
  ASSERT_TRUE(w.has_value());
  std::size_t fed = 0;
  audio::RecordingSink sink(std::move(*w), [&](std::span<const std::int16_t> s) { fed += s.size(); });
  diag::Capture cap;
  auto f = floats_of(test_signal(16000 * 30));
  for (std::size_t i = 0; i < f.size(); i += 1600) sink.push_samples(std::span<const float>(f).subspan(i, 1600));
  ASSERT_TRUE(sink.note().has_value());
  EXPECT_EQ(sink.note()->rfind("FLAC write: ", 0), 0u) << *sink.note();
  EXPECT_EQ(cap.count("[audio] writing the recording failed: FLAC write: "), 1u);
  EXPECT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(sink.total_samples(), 480000u);
  EXPECT_EQ(sink.peaks().size(), 3000u);
  EXPECT_EQ(fed, 480000u);

  // Later errors are dropped silently; a quiet note never replaces the first.
  sink.record_error("something else");
  sink.set_note("closing failed");
  EXPECT_EQ(sink.note()->rfind("FLAC write: ", 0), 0u);
  EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(RecordingSink, QuietNoteHasNoDiagnostic) {
  audio::RecordingSink sink(std::nullopt);
  diag::Capture cap;
  sink.set_note("recording file missing");
  EXPECT_EQ(sink.note(), "recording file missing");
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
