#pragma once
// The transcription clients: one HTTP request turns prepared audio into text, or into timed segments and
// words, through the local whisper-server or Groq's hosted API.
//
// Local: POST http://127.0.0.1:{port}/inference with the bearer token of the running server (found through
// state::wait_for_engine), never through a proxy, never retried.
// Cloud: POST {base}/openai/v1/audio/transcriptions through one process-wide client that keeps its
// connections for 90 s; only a 429 is retried (twice at most). The audio is put into one shared buffer
// before the first attempt, so a retry re-sends it without a copy.
//
// Every error is the text the page shows; "CLOUD_UNREACHABLE" and "Too long for Groq" at the start of a
// text are markers the page matches.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "records/transcripts.hpp"

struct AppState;

namespace whisper {

// ---- constants ---------------------------------------------------------------------------------------------

inline constexpr std::uint64_t GROQ_SIZE_LIMIT = 25'000'000;  // bytes; one more is refused
inline constexpr std::uint64_t WAV_BYTES_PER_SECOND = 32'000;
inline constexpr std::uint64_t WAV_BYTES_PER_MINUTE = 1'920'000;
inline constexpr std::string_view GROQ_MODEL = "whisper-large-v3-turbo";
inline constexpr std::string_view TEMPERATURE = "0.0";
inline constexpr std::uint32_t GROQ_ATTEMPTS = 3;
inline constexpr std::uint64_t GROQ_MAX_RETRY_DELAY_SECS = 30;
inline constexpr std::string_view GROQ_BASE_URL = "https://api.groq.com";
inline constexpr std::string_view GROQ_TRANSCRIPTIONS_PATH = "/openai/v1/audio/transcriptions";
inline constexpr std::chrono::seconds LOCAL_PLAIN_TIMEOUT{3'600};
inline constexpr std::chrono::seconds LOCAL_VERBOSE_TIMEOUT{14'400};
// Transcription replies are read into memory up to this size; a longer reply is a read failure.
inline constexpr std::size_t MAX_REPLY_BYTES = 64u << 20;

inline constexpr std::string_view kGroqKeyEmpty = "Groq API key is empty — set it in Settings.";
inline constexpr std::string_view kGroqBlocked = "CLOUD_UNREACHABLE: Groq blocked this network";

// ---- configuration -----------------------------------------------------------------------------------------

// Where the cloud API is and how long its requests may take. Tests point it at a stand-in on 127.0.0.1 and
// shorten the waits.
struct CloudConfig {
  std::string base_url = std::string(GROQ_BASE_URL);  // no trailing "/"
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{60'000};  // from connecting until the reply body has been read
  std::chrono::seconds idle_keep{90};
  // The length of one second of a rate-limit delay; the delays are still counted (and logged) in seconds.
  std::chrono::milliseconds retry_second{1'000};
};

// The configuration in use: the defaults above, with VOCARRA_TEST_GROQ_URL as the base URL in test builds
// (read once).
CloudConfig cloud_config();
// Replaces the configuration and drops the shared client, so that the next request builds one with it.
// Requests already running keep the client they hold.
void set_cloud_config(CloudConfig config);

// ---- results -----------------------------------------------------------------------------------------------

struct VerboseTranscription {
  std::vector<Segment> segments;
  std::uint32_t duration_ms = 0;
  std::string engine;  // "local" or "groq"

  friend bool operator==(const VerboseTranscription&, const VerboseTranscription&) = default;
};

// ---- clients -----------------------------------------------------------------------------------------------
// `stop` aborts the wait for the engine, a transfer and a rate-limit pause at their next check.

// The local server, plain text: the reply with its lines trimmed and joined by single spaces.
std::expected<std::string, std::string> transcribe_local(AppState& state, std::vector<std::uint8_t> audio,
                                                         std::string file_name, std::string mime,
                                                         std::string language, std::optional<std::string> prompt,
                                                         std::stop_token stop = {});

// The cloud API, plain text: the reply trimmed at both ends (inner line breaks kept).
std::expected<std::string, std::string> transcribe_groq(std::string key, std::vector<std::uint8_t> audio,
                                                        std::string file_name, std::string mime,
                                                        std::string language, std::optional<std::string> prompt,
                                                        std::stop_token stop = {});

// Plain text with the engine, language, prompt and key of the current settings; a WAV upload is
// preprocessed first (file name and MIME type stay).
std::expected<std::string, std::string> transcribe_text(AppState& state, std::vector<std::uint8_t> audio,
                                                        std::string file_name, std::string mime,
                                                        std::stop_token stop = {});

// Segments with times (and words from the cloud). The caller picks the engine and the language; the
// prompt and key come from the current settings. No preprocessing.
std::expected<VerboseTranscription, std::string> transcribe_verbose(AppState& state, std::vector<std::uint8_t> audio,
                                                                    std::string file_name, std::string mime,
                                                                    std::string language, bool cloud,
                                                                    std::stop_token stop = {});

// Opens a connection to the cloud API (HEAD {base}/) for the uploads that follow; every failure is dropped.
void warm_up_groq();

// The shared cloud client, built on first use with the configured idle time. Concurrent first users may
// each build one; the first one stored is the one everybody uses. Error: "http client build failed: {e}".
std::expected<std::shared_ptr<platform::http::Client>, std::string> groq_client();

// ---- pieces ------------------------------------------------------------------------------------------------

// "Too long for Groq: {detail}. Switch to the local engine to transcribe it." above 25,000,000 bytes; the
// detail speaks of minutes only for exactly "audio/wav".
std::expected<void, std::string> check_groq_size_limit(std::uint64_t bytes, std::string_view mime);

// The Retry-After of a 429 in whole seconds when it is a plain unsigned decimal (an optional leading "+"),
// else 2 << attempt.
std::uint64_t retry_after_secs(const std::vector<platform::http::Header>& headers, std::uint32_t attempt);

// The text for a cloud reply that is not a success.
std::string groq_error_message(long status, std::string_view body);

// The text for a cloud request that got no reply: "CLOUD_UNREACHABLE: Groq request failed ({e})" for
// time-outs, connection and transport failures, "Groq request failed: {e}" otherwise.
std::string groq_send_error_message(const platform::http::Error& error);

// 403 and 451, or a body naming both "access denied" and "network" (ASCII letters compared without case).
bool is_blocked_response(long status, std::string_view body);

// Splits at line feeds, trims each piece (Unicode white space), drops the empty ones, joins with " ".
std::string collapse_whitespace(std::string_view text);

// x * 1000 rounded half away from zero, saturated to 0..4,294,967,295 (NaN gives 0).
std::uint32_t seconds_to_ms(double seconds);

// Each word goes to the first segment whose [start_ms, end_ms] holds its midpoint (rounded down); a word
// that no segment holds is dropped. Reply order is kept.
std::vector<Segment> assign_words(std::vector<Segment> segments, const std::vector<Word>& words);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
std::string status_text(long status);

// Checks a MIME type for a multipart part: type "/" subtype, each a token, then optional "; name=value"
// parameters (value a token or a quoted string). The error is the reason.
std::expected<void, std::string> check_mime(std::string_view mime);

// True when the URL's host is 127.0.0.1, localhost or [::1]: such requests never go through a proxy.
bool is_loopback_url(std::string_view url);

// True when a 2xx body of the local server is in fact its failure report: a JSON object with a string
// member "error".
bool is_local_error_body(std::string_view body);

}  // namespace whisper
