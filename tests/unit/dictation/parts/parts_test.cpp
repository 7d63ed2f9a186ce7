// Cutting, near-silence, normalisation and the ordered, bounded transcription of a stream of parts, with a
// stand-in uploader in place of the engines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/files.hpp"
#include "dictation/parts.hpp"
#include "platform/log.hpp"
#include "app/state.hpp"

using namespace std::chrono_literals;

namespace {

// A constant level, so the windows are equally loud and the chunker's choice depends on its tie
// rule. The default of 1000 is well above the silence limit of 32.
std::vector<std::int16_t> loud(std::size_t n, std::int16_t v = 1000) { return std::vector<std::int16_t>(n, v); }

}  // namespace

// A cut needs 4,800,000 buffered samples, five minutes at 16 kHz. The last 480,000 are searched in
// 300 windows of 1,600, and the cut falls in the middle of the quietest: window 0 gives 4,320,000
// + 800 = 4,320,800.
TEST(PartChunker, CutsAtTheQuietestWindowOfTheLastThirtySeconds) {
  {
    part_chunker c;
    // One sample short of the limit, so nothing is cut yet; the single sample pushed next
    // completes it.
    EXPECT_FALSE(c.push(loud(4'799'999)));
    auto part = c.push(loud(1));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 4'320'800u);  // equal windows: the first one wins
    EXPECT_EQ(c.buffer().size(), 4'800'000u - 4'320'800u);
    EXPECT_EQ(c.parts_cut(), 1u);
  }
  {
    part_chunker c;
    auto block = loud(4'800'000);
    // Window 299 starts at 4,320,000 + 299 × 1,600 = 4,798,400, and its middle is 4,799,200.
    std::fill(block.begin() + 4'798'400, block.end(), 0);  // only window 299 is silent
    auto part = c.push(block);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 4'799'200u);
  }
  {
    part_chunker c;
    auto part = c.push(loud(10'000'000));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 4'320'800u);
    // The 5,679,200 samples left are still above the limit, so the next push cuts again even
    // though it adds a single sample.
    EXPECT_EQ(c.buffer().size(), 10'000'000u - 4'320'800u);  // one cut per push
    EXPECT_TRUE(c.push(loud(1)));
    EXPECT_EQ(c.parts_cut(), 2u);
  }
}

TEST(PartRules, NearSilenceAndPeakNormalisation) {
  struct Audible {
    std::int16_t loudest;
    bool kept;
  };
  // The magnitude decides, not the sign, and one sample at 32 is enough. -32768 is listed because
  // its positive value does not fit in 16 bits, yet it must count as loud.
  for (auto [v, kept] : {Audible{31, false}, Audible{-31, false}, Audible{32, true}, Audible{-32, true},
                         Audible{-32768, true}, Audible{0, false}}) {
    std::vector<std::int16_t> s(100, 0);
    s[50] = v;
    EXPECT_EQ(parts::keep_audible(AudioPart{s, true}), kept) << v;
  }
  EXPECT_FALSE(parts::keep_audible(AudioPart{}));

  struct Gain {
    std::int16_t peak;
    std::int16_t after;
  };
  // Peaks from 33 to 9,830 are raised to 22,936; for 3,277 that is a gain of about 7. Near-silence
  // at 32 and peaks from 9,831 up stay as they are, so noise is not blown up and loud speech is
  // not changed.
  for (auto [peak, after] : {Gain{33, 22936}, Gain{3277, 22936}, Gain{9830, 22936}, Gain{32, 32}, Gain{9831, 9831},
                             Gain{-32768, -32768}}) {
    std::vector<std::int16_t> s = {0, peak, static_cast<std::int16_t>(peak / 2)};
    parts::normalize_peak(s);
    EXPECT_EQ(s[1], after) << peak;
  }
}

TEST(PartRules, UploadFormsAndRequireSpeech) {
  // The second field of a part picks the form: true gives WAV, false gives FLAC. The first four
  // bytes are checked as well, since the name and type alone would not prove the encoding.
  auto wav = encode_part_for_upload(AudioPart{loud(1600), true});
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->file_name, "part.wav");
  EXPECT_EQ(wav->mime, "audio/wav");
  EXPECT_EQ(std::string(wav->bytes.begin(), wav->bytes.begin() + 4), "RIFF");
  auto flac = encode_part_for_upload(AudioPart{loud(1600), false});
  ASSERT_TRUE(flac) << flac.error();
  EXPECT_EQ(flac->file_name, "part.flac");
  EXPECT_EQ(flac->mime, "audio/flac");
  EXPECT_EQ(std::string(flac->bytes.begin(), flac->bytes.begin() + 4), "fLaC");
  auto empty = encode_part_for_upload(AudioPart{{}, false});
  EXPECT_FALSE(empty);

  using R = std::expected<std::string, std::string>;
  // White space alone becomes an error, but text with words comes back untrimmed, and an error
  // that is already there passes through unchanged.
  EXPECT_EQ(require_speech(R("\n \n")), R(std::unexpected(std::string("No speech was recognised."))));
  EXPECT_EQ(require_speech(R("")), R(std::unexpected(std::string("No speech was recognised."))));
  EXPECT_EQ(require_speech(R(" hello ")), R(" hello "));
  EXPECT_EQ(require_speech(R(std::unexpected(std::string("boom")))), R(std::unexpected(std::string("boom"))));
}

// A stand-in engine: answers "t<n>" for a part whose first sample is n, after a delay chosen per part, and
// counts the uploads running at once.
class FakeEngine {
 public:
  // Keyed by part number. Fill both maps before the run starts, because the uploads read them from
  // other threads without a lock; the mutex guards just the names.
  std::map<int, std::chrono::milliseconds> delay;
  std::map<int, std::string> fail;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex m;
  std::vector<std::string> names;

  parts::Uploader uploader() {
    // The function keeps a pointer to this engine, so the engine must outlive its uploads,
    // including those of an aborted run.
    return [this](const parts::PartEngine&, EncodedPart part, std::stop_token stop) -> std::expected<std::string, std::string> {
      int now = ++running;
      int seen = most.load();
      // Raises the high-water mark without a lock. A failed exchange reloads seen, so the loop
      // also ends when another upload has stored an equal or higher count.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      auto wav = audio::parse_wav(part.bytes);
      int id = -1;
      // Puts the first sample together from its low and high byte: 03 00 gives 3. The id stays -1
      // when the bytes are not WAV, so numbered parts must use the WAV form.
      if (wav && wav->data.size() >= 2) id = static_cast<std::int16_t>(wav->data[0] | (wav->data[1] << 8));
      {
        std::lock_guard lock(m);
        names.push_back(part.file_name);
      }
      // Looking with contains() first matters, as operator[] would insert missing ids into a map
      // that several uploads share.
      auto d = delay.contains(id) ? delay[id] : 5ms;
      rt::sleep_for(stop, d);
      --running;
      if (fail.contains(id)) return std::unexpected(fail[id]);
      return "t" + std::to_string(id);
    };
  }
};

// A part whose first sample tells the fake engine its number; the rest is loud enough to keep but quiet
// enough not to be normalised (peak at 0.5 of full scale).
AudioPart numbered(int n) {
  // A peak of 16,000 is above 9,830, so normalisation leaves the samples alone. At a peak of 1,000
  // the gain of about 23 would turn part number 3 into 69.
  std::vector<std::int16_t> s(1600, 16000);
  s[0] = static_cast<std::int16_t>(n);
  return AudioPart{std::move(s), true};
}

std::expected<std::string, std::string> run_stream(std::vector<AudioPart> in, std::size_t limit, FakeEngine& eng) {
  auto [tx, rx] = rt::bounded<AudioPart>(28);
  // The parts are queued before there is a reader, so a test must not pass more than the 28 the
  // channel holds.
  for (auto& p : in) EXPECT_TRUE(tx.send(std::move(p)));
  // Closes the sending side. Without it the transcription would keep waiting for further parts.
  tx.reset();
  return parts::transcribe_stream(std::move(rx), parts::PartEngine::for_cloud(CloudEngine{"k", "en", {}}), limit, {},
                                  eng.uploader());
}

TEST(TranscribeStream, JoinsInPartOrderWithBoundedRequests) {
  FakeEngine eng;
  eng.delay[1] = 150ms;  // part 1 finishes after part 2
  std::vector<AudioPart> in;
  for (int n = 1; n <= 5; ++n) in.push_back(numbered(n));
  // Six parts go in and five are uploaded; the skipped one must not leave a gap or a double space
  // in the joined text.
  in.insert(in.begin() + 2, AudioPart{std::vector<std::int16_t>(1600, 31), true});  // near-silent: skipped
  auto r = run_stream(std::move(in), 2, eng);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "t1 t2 t3 t4 t5");
  // Exactly 2 proves both sides: the limit was kept, and the uploads did run side by side.
  EXPECT_EQ(eng.most.load(), 2) << "the requests never overlapped";
  EXPECT_EQ(eng.names.size(), 5u);

  FakeEngine one;
  std::vector<AudioPart> three;
  for (int n = 1; n <= 3; ++n) three.push_back(numbered(n));
  auto r1 = run_stream(std::move(three), 0, one);  // 0 counts as 1
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, "t1 t2 t3");
  EXPECT_EQ(one.most.load(), 1);
}

// No parts and near-silent parts alone both give a successful empty text without an upload.
// Turning that into "No speech was recognised." is the work of require_speech.
TEST(TranscribeStream, NothingAudibleGivesTheEmptyText) {
  FakeEngine eng;
  using R = std::expected<std::string, std::string>;
  EXPECT_EQ(run_stream({}, 2, eng), R(""));
  std::vector<AudioPart> quiet;
  quiet.push_back(AudioPart{std::vector<std::int16_t>(1600, -31), false});
  EXPECT_EQ(run_stream(std::move(quiet), 2, eng), R(""));
  EXPECT_TRUE(eng.names.empty());
}

TEST(TranscribeStream, FirstFailureInPartOrderEndsTheRunAndClosesTheChannel) {
  FakeEngine eng;
  eng.fail[3] = "Too long for Groq: test";
  eng.fail[4] = "later failure";
  eng.delay[3] = 80ms;  // part 4 fails first in time; part 3 is still the one reported
  diag::Capture cap;
  // The sender stays open here, unlike in run_stream, so it is the failure that ends the run and
  // not the end of the stream.
  auto [tx, rx] = rt::bounded<AudioPart>(28);
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(tx.send(numbered(n)));
  auto r = parts::transcribe_stream(std::move(rx), parts::PartEngine::for_cloud(CloudEngine{"k", "en", {}}), 2, {},
                                    eng.uploader());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Too long for Groq: test");
  auto lines = cap.lines();
  // One line in the log: the failure of part 4 happened too, but is not reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[parts] part 3 failed: Too long for Groq: test");
  // The receiver is gone: the producer's next send fails.
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    closed = tx.is_closed();
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(tx.send(numbered(9)));
  EXPECT_TRUE(rt::wait_idle(10s));  // the dropped part's upload still holds the engine
}

TEST(PartTask, TailAndStopRequests) {
  FakeEngine eng;
  auto task = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, eng.uploader());
  ASSERT_TRUE(task.sender().send(numbered(1)));
  ASSERT_TRUE(task.sender().send(numbered(2)));
  // Ends the stream and waits for the uploads still running, so the answer covers the parts sent
  // just before.
  auto r = task.finish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "t1 t2");

  // A dropped task (a cancelled recording) aborts; its channel refuses parts afterwards.
  FakeEngine slow;
  slow.delay[1] = 5s;
  // Declared outside the block so that this copy of the sender outlives the task and can watch the
  // channel close.
  PartSender writer;
  {
    auto t = parts::start_part_task(CloudEngine{"k", "en", {}}, 2, slow.uploader());
    writer = t.sender();
    ASSERT_TRUE(writer.send(numbered(1)));
  }
  bool closed = false;
  // Waits at most about 2 s, less than the upload's 5 s, so the channel must close through the
  // abort and not because the upload came to its end.
  for (int i = 0; i < 400 && !closed; ++i) {
    closed = writer.is_closed();
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closed);
  // The aborted upload still refers to the engine, which must not be destroyed before it has
  // ended.
  EXPECT_TRUE(rt::wait_idle(10s));
}
