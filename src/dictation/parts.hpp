#pragma once
// Long 16 kHz audio in parts: the engine choice, cutting a saved file into parts, transcribing a stream of
// parts with a bounded number of requests in flight while keeping their order, and joining their texts.
//
// The engine choice (`CloudEngine`, `state::cloud_engine`) and `require_speech` live here, beside their
// main users; the recording commands include this header rather than define their own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/part.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

struct AppState;

// The cloud engine as chosen for one recording, re-transcription or file: copies of the settings of that
// moment. An absent CloudEngine means the local engine.
struct CloudEngine {
  std::string api_key;  // untrimmed copy of the held key
  std::string language;
  std::optional<std::string> prompt;
};

namespace state {
// The cloud engine when `cloud_provider` is exactly "groq" and the held key is not blank after trimming
// white space; nothing (the local engine) otherwise. Read under the settings read lock; never cached.
std::optional<CloudEngine> cloud_engine(const AppState& state);
}  // namespace state

inline constexpr std::string_view kNoSpeech = "No speech was recognised.";

// A text that is empty after trimming white space becomes the error "No speech was recognised."; every
// other result (errors included) passes unchanged, and a passing text is not trimmed.
std::expected<std::string, std::string> require_speech(std::expected<std::string, std::string> result);

// The upload form of one part or recording: the bytes, the upload file name and the MIME type.
struct EncodedPart {
  std::vector<std::uint8_t> bytes;
  std::string file_name;
  std::string mime;
};

// Peak-normalises the samples in place (to about 0.7 of full scale when the peak lies strictly between
// 0.001 and 0.3 of full scale) and encodes them: WAV ("part.wav", "audio/wav") or FLAC ("part.flac",
// "audio/flac"). The encoder's text on failure. Blocking work: run it on the blocking pool.
std::expected<EncodedPart, std::string> encode_part_for_upload(AudioPart part);

namespace parts {

inline constexpr std::size_t CLOUD_CHANNEL_CAPACITY = 28;  // parts queued while a cloud recording runs
inline constexpr std::size_t FILE_CHANNEL_CAPACITY = 1;    // parts queued while a saved file is re-cut
inline constexpr std::size_t CLOUD_CONCURRENCY = 2;
inline constexpr std::size_t LOCAL_CONCURRENCY = 1;
inline constexpr std::size_t WAV_TAIL_LIMIT = 480'000;  // a tail of at most 30 s goes as WAV
inline constexpr std::string_view kStopped = "Transcription stopped.";

// Peak normalisation of encode_part_for_upload, on its own.
void normalize_peak(std::vector<std::int16_t>& samples);

// Where parts go: the cloud with the engine chosen before (copied for every part), or the local server
// through the application state (language and prompt read from the settings when each part is sent).
struct PartEngine {
  std::optional<CloudEngine> cloud;  // set: cloud; empty: local
  std::shared_ptr<AppState> state;   // the local engine's way to the server (may also be set for cloud)

  static PartEngine for_cloud(CloudEngine engine) { return PartEngine{std::move(engine), nullptr}; }
  static PartEngine for_local(std::shared_ptr<AppState> s) { return PartEngine{std::nullopt, std::move(s)}; }
  bool is_cloud() const { return cloud.has_value(); }
};

// Sends one encoded upload to the engine and answers its text or error text. The program's uploader is
// whisper::transcribe_groq (cloud) or whisper::transcribe_local with the current language and prompt
// (local); tests pass a stand-in. An empty Uploader means the program's one.
using Uploader =
    std::function<std::expected<std::string, std::string>(const PartEngine&, EncodedPart, std::stop_token)>;
std::expected<std::string, std::string> upload_to_engine(const PartEngine& engine, EncodedPart part,
                                                         std::stop_token stop);

// True when at least one sample has an absolute value of 32 or more (-32,768 counts as 32,768).
bool keep_audible(const AudioPart& part);
bool keep_audible(std::span<const std::int16_t> samples);

// Encodes the part on the blocking pool (a failed encode job: "part encode task: {}") and sends it.
std::expected<std::string, std::string> transcribe_part(AudioPart part, const PartEngine& engine,
                                                        std::stop_token stop = {}, const Uploader& upload = {});

// Drains the channel: near-silent parts are dropped, up to `concurrency` (0 counts as 1) audible parts are
// transcribed at once, and their texts are joined with single spaces in the order the parts arrived. The
// first part that fails (in part order) ends the run: "[parts] part {n} failed: {error}" on stderr, the
// parts in flight are dropped, the receiver is closed (so senders fail) and the error is the result.
// No audible part gives the empty text. A stop request ends the run with "Transcription stopped.".
std::expected<std::string, std::string> transcribe_stream(PartReceiver receiver, PartEngine engine,
                                                          std::size_t concurrency, std::stop_token stop = {},
                                                          Uploader upload = {});

// Puts one part into the channel, waiting while it is full; "Transcription stopped." when the receiver is
// gone (the part is dropped). Blocks its thread: never call it on a thread that other work waits for.
std::expected<void, std::string> send_part_blocking(PartSender& sender, std::vector<std::int16_t> samples,
                                                    bool as_wav);

// The state of one file being cut into parts.
struct SplitContext {
  part_chunker chunker;
  PartSender sender;
  bool as_wav = true;
  std::vector<std::int16_t> scratch;
};

// The sink of a file being cut: converts 16 kHz floats to 16-bit, pushes them into the chunker and sends
// a cut part with send_part_blocking. Nothing, or the send's error.
std::expected<void, std::string> on_decoded_samples(SplitContext& ctx, std::span<const float> block);

// Decodes a saved audio file (a vault container is decrypted on the way), brings it to 16 kHz mono and
// sends all of it as parts; the remainder after the last cut goes as the last part. The decode error, or
// the first conversion or send error. Blocks its thread (see send_part_blocking).
std::expected<void, std::string> split_file_blocking(const std::filesystem::path& path, bool as_wav,
                                                     PartSender sender);

// Chooses the engine now (cloud: FLAC parts, 2 in flight; local: WAV parts, 1 in flight), cuts the file
// on a decode task of its own and transcribes its parts. The joined text, the first failed part's error,
// "decode task: {}" or the decode error. The caller applies require_speech.
std::expected<std::string, std::string> transcribe_file_in_parts(std::shared_ptr<AppState> state,
                                                                 const std::filesystem::path& path,
                                                                 std::stop_token stop = {}, Uploader upload = {});

using StreamResult = std::expected<std::string, std::string>;

// The part-transcription task of a recording started with the cloud engine, and the sending end of its
// channel (capacity 28). The recording writer gets a copy of `sender`; the session keeps this. Dropping it
// without finish() aborts the task (a cancelled recording).
class PartTask {
 public:
  PartTask() = default;
  PartTask(PartSender sender, rt::TaskHandle task, rt::OneshotReceiver<StreamResult> result)
      : sender_(std::move(sender)), task_(std::move(task)), result_(std::move(result)) {}
  PartTask(PartTask&&) noexcept = default;
  PartTask& operator=(PartTask&& o) noexcept {
    if (this != &o) {
      abort();
      sender_ = std::move(o.sender_);
      task_ = std::move(o.task_);
      result_ = std::move(o.result_);
      finished_ = o.finished_;
      o.finished_ = true;
    }
    return *this;
  }
  PartTask(const PartTask&) = delete;
  PartTask& operator=(const PartTask&) = delete;
  ~PartTask() { abort(); }

  // The sending end (copy it for the recording writer).
  PartSender& sender() { return sender_; }
  const rt::TaskHandle& task() const { return task_; }

  // Aborts the task (its parts in flight are dropped) and drops the sender.
  void abort() {
    if (finished_) return;
    finished_ = true;
    task_.abort();
    sender_.reset();
  }

  // Drops the sender and waits for the task: its joined text or part error; "transcription task failed: {}"
  // when the task ended without a result. `stop` gives up waiting ("Transcription stopped.").
  StreamResult finish(std::stop_token stop = {});

 private:
  PartSender sender_;
  rt::TaskHandle task_;
  rt::OneshotReceiver<StreamResult> result_;
  bool finished_ = false;
};

// Creates the part channel (capacity 28) and starts transcribe_stream over it on a task of its own.
PartTask start_part_task(CloudEngine engine, std::size_t concurrency = CLOUD_CONCURRENCY, Uploader upload = {});

}  // namespace parts
