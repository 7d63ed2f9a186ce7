// The cloud side of the transcription clients: the one shared client, the upload with its 429 retries, the
// warm-up and the configuration.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "records/records.hpp"
#include "runtime/task.hpp"
#include "platform/text_ws.hpp"
#include "engines/whisper.hpp"
#include "engines/whisper_detail.hpp"

namespace whisper {

namespace http = platform::http;

namespace {

// Guards both g_config and g_client. It is held for short reads and swaps, not while a client is
// built or a request runs.
std::mutex g_m;
std::optional<CloudConfig> g_config;
std::shared_ptr<http::Client> g_client;

CloudConfig initial_config() {
  CloudConfig c;
#ifdef VOCARRA_TEST_HOOKS
  c.base_url = std::string(http::kTestClosedUrl);
  // An unset or empty variable keeps the URL above. Trailing slashes are removed because callers
  // append a path: warm_up_groq adds its own "/", so a value ending in "//" loses both first.
  if (const char* v = std::getenv("VOCARRA_TEST_GROQ_URL"); v != nullptr && *v != '\0') {
    c.base_url = v;
    while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  }
#endif
  return c;
}

// The caller must hold g_m. The mutex is not recursive, so code already under the lock has to use
// this instead of cloud_config.
CloudConfig config_locked() {
  if (!g_config) g_config = initial_config();
  return *g_config;
}

}  // namespace

CloudConfig cloud_config() {
  std::lock_guard lock(g_m);
  return config_locked();
}

void set_cloud_config(CloudConfig config) {
  std::lock_guard lock(g_m);
  g_config = std::move(config);
  // The client took idle_keep when it was built, so a kept one would go on with the old value.
  // Requests already running hold their own shared_ptr and finish on the old client.
  g_client.reset();
}

// Looks for a client under the lock, builds one without it, then locks again to store it. Two
// threads may therefore both build, but they end up sharing the one stored first.
std::expected<std::shared_ptr<http::Client>, std::string> groq_client() {
  // Only a starting value: it is replaced from the configuration before a client is built.
  std::chrono::seconds idle{90};
  {
    std::lock_guard lock(g_m);
    if (g_client) return g_client;
    idle = config_locked().idle_keep;
  }
  std::shared_ptr<http::Client> fresh;
  try {
    fresh = std::make_shared<http::Client>(idle);
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("http client build failed: {}", e.what()));
  }
  std::lock_guard lock(g_m);
  if (!g_client) g_client = std::move(fresh);  // first one stored wins; a later build is dropped
  return g_client;
}

// Sends a HEAD request and ignores its outcome, so a failure here shows up only when a real upload
// meets it. The call blocks until the request ends and takes no stop token.
void warm_up_groq() {
  auto client = groq_client();
  if (!client) return;
  CloudConfig cfg = cloud_config();
  http::Request req;
  req.method = "HEAD";
  req.url = cfg.base_url + "/";
  req.connect_timeout = cfg.connect_timeout;
  req.total_timeout = cfg.request_timeout;
  // A loopback address means this very machine; sent through a proxy, it would mean the proxy's
  // host instead.
  req.no_proxy = is_loopback_url(req.url);
  (void)(*client)->perform(req);
}

namespace detail {

namespace {

struct CloudBody {
  long status = 0;
  std::string body;
  // Empty when the reply had no such header; looks_like_html then judges by the body alone.
  std::optional<std::string> content_type;
};

// Steps shared by both forms: the checks, the upload with its retries and the classification of a reply that
// is not a success. Answers the body of a 2xx reply.
std::expected<CloudBody, std::string> cloud_request(const std::string& key, const SharedAudio& audio,
                                                    const std::string& file_name, const std::string& mime,
                                                    const std::string& language,
                                                    const std::optional<std::string>& prompt, bool verbose,
                                                    std::stop_token stop) {
  if (::text::is_blank(key)) return std::unexpected(std::string(kGroqKeyEmpty));
  // A key with a line break or another control character could split the request's headers: never sent.
  if (http::has_control_chars(key)) {
    return std::unexpected(std::string(
        "Groq request failed: the API key contains characters that can't be sent. Paste it again in Settings."));
  }
  // Checked once before the loop, since the audio does not change between attempts and an
  // oversized one should not be sent at all.
  if (auto size = check_groq_size_limit(audio->size(), mime); !size) return std::unexpected(size.error());
  // Taken outside the loop, so the logged time includes refused attempts and the waits between
  // them.
  const auto started = std::chrono::steady_clock::now();

  std::uint32_t attempt = 0;
  // A placeholder that the first exchange overwrites before anything reads it.
  std::expected<Exchange, http::Error> ex = std::unexpected(http::Error{});
  while (true) {
    // Client and configuration are fetched again for each attempt, so a change made during a retry
    // wait applies to the next one.
    auto client = groq_client();
    if (!client) return std::unexpected(client.error());
    if (auto m = check_mime(mime); !m) return std::unexpected(fmtx::format("multipart mime failed: {}", m.error()));
    CloudConfig cfg = cloud_config();

    // Built anew on each pass because exchange consumes the request; the audio itself is shared
    // between attempts.
    http::Request req;
    req.method = "POST";
    req.url = cfg.base_url + std::string(GROQ_TRANSCRIPTIONS_PATH);
    req.headers = {{"Authorization", "Bearer " + key}};
    req.multipart.push_back(file_field(audio, file_name, mime));
    req.multipart.push_back(text_field("model", std::string(GROQ_MODEL)));
    req.multipart.push_back(text_field("response_format", verbose ? "verbose_json" : "text"));
    req.multipart.push_back(text_field("temperature", std::string(TEMPERATURE)));
    // Both granularities are requested because groq_verbose needs segments as well as the words to
    // place in them.
    if (verbose) {
      req.multipart.push_back(text_field("timestamp_granularities[]", "segment"));
      req.multipart.push_back(text_field("timestamp_granularities[]", "word"));
    }
    // Leaving the field out makes the service detect the language itself; "auto" is a setting of
    // this program and is not sent.
    if (!language.empty() && language != "auto") req.multipart.push_back(text_field("language", language));
    if (prompt && !prompt->empty()) req.multipart.push_back(text_field("prompt", *prompt));
    req.connect_timeout = cfg.connect_timeout;
    req.total_timeout = cfg.request_timeout;
    req.no_proxy = is_loopback_url(req.url);
    req.stop = stop;

    std::uint64_t delay = 0;
    // Returns true to keep a reply as final and false to drop it and retry. Attempts count from 0:
    // with the three named in the log line, a 429 at 0 or 1 may be retried and one at 2 is final.
    // A delay equal to the maximum is still waited out; a longer one makes the 429 final at once.
    auto retry_filter = [&](long status, const std::vector<http::Header>& headers) {
      if (status != 429 || attempt + 1 >= GROQ_ATTEMPTS) return true;
      delay = retry_after_secs(headers, attempt);
      return delay > GROQ_MAX_RETRY_DELAY_SECS;  // keep the body only when this reply is final
    };
    ex = exchange(client->get(), std::move(req), retry_filter);
    if (!ex) return std::unexpected(groq_send_error_message(ex.error()));
    // Only a reply refused by the filter is dropped, so past this point delay holds the wait that
    // the filter computed.
    if (!ex->dropped) break;

    diag::linef("[groq] 429 rate limited — retrying in {}s (attempt {}/3)", delay, attempt + 1);
    // The wait is delay times retry_second, so a delay of 5 lasts five of those units. A stop
    // request ends it early and gives up the upload.
    if (!rt::sleep_for(stop, cfg.retry_second * static_cast<std::int64_t>(delay))) {
      return std::unexpected(std::string("Groq request failed: request cancelled"));
    }
    ++attempt;
  }

  if (!verbose) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    diag::linef("[groq] {} KB answered in {} ms", audio->size() / 1024, ms.count());
  }
  if (!is_success(ex->status)) {
    // When the error body could not be read in full, the message is built without it, so the HTTP
    // status is reported rather than the read failure.
    std::string body = ex->body_error ? std::string() : std::move(ex->body);
    return std::unexpected(groq_error_message(ex->status, body));
  }
  // A success whose body broke off is an error, so a partial transcript is never passed on as
  // whole.
  if (ex->body_error) return std::unexpected(fmtx::format("Groq response read failed: {}", ex->body_error->message));
  return CloudBody{ex->status, std::move(ex->body), ex->header("content-type")};
}

// The prefix must be given in lower case, as only s is lowered: "<HTML>" matches "<html", but a
// prefix of "<HTML" would match nothing.
bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which non-ASCII
    // bytes can have as plain char.
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A plain reply that is a web page (a network's block page) rather than a transcript.
bool looks_like_html(const CloudBody& reply) {
  // A prefix test, so that a header with parameters such as "text/html; charset=utf-8" also
  // counts.
  if (reply.content_type && ascii_istarts_with(::text::trim_view(*reply.content_type), "text/html")) return true;
  std::string_view t = ::text::trim_view(reply.body);
  return ascii_istarts_with(t, "<!doctype html") || ascii_istarts_with(t, "<html");
}

}  // namespace

std::expected<std::string, std::string> groq_plain(const std::string& key, SharedAudio audio,
                                                   const std::string& file_name, const std::string& mime,
                                                   const std::string& language,
                                                   const std::optional<std::string>& prompt, std::stop_token stop) {
  auto reply = cloud_request(key, audio, file_name, mime, language, prompt, false, stop);
  if (!reply) return std::unexpected(reply.error());
  // Only a page that is not a transcript can be a block page: a dictation may well say "access denied".
  if (looks_like_html(*reply) && is_blocked_response(200, reply->body)) {
    return std::unexpected(std::string(kGroqBlocked));
  }
  // An empty transcript is returned as an empty text, not as an error.
  return ::text::trim(reply->body);
}

std::expected<VerboseTranscription, std::string> groq_verbose(const std::string& key, SharedAudio audio,
                                                              const std::string& file_name, const std::string& mime,
                                                              const std::string& language,
                                                              const std::optional<std::string>& prompt,
                                                              std::stop_token stop) {
  auto reply = cloud_request(key, audio, file_name, mime, language, prompt, true, stop);
  if (!reply) return std::unexpected(reply.error());
  // Parsing comes before the block-page test, so a valid transcript that quotes such a page's
  // words is still accepted.
  auto parsed = records::read_text<GroqVerboseResponse>(reply->body);
  if (!parsed) {
    // A body that is not a verbose transcript may be a network's block page.
    if (is_blocked_response(200, reply->body)) return std::unexpected(std::string(kGroqBlocked));
    return std::unexpected(fmtx::format("Groq verbose parse failed: {}", parsed.error()));
  }
  std::vector<Segment> segments;
  segments.reserve(parsed->segments.size());
  for (const auto& s : parsed->segments) {
    Segment seg;
    seg.start_ms = seconds_to_ms(s.start);
    seg.end_ms = seconds_to_ms(s.end);
    seg.text = ::text::trim(s.text);
    segments.push_back(std::move(seg));
  }
  std::vector<Word> words;
  words.reserve(parsed->words.size());
  // Word texts are kept exactly as received, while segment texts are trimmed. Both use
  // milliseconds, so assign_words can compare their times.
  for (const auto& w : parsed->words) words.push_back(Word{seconds_to_ms(w.start), seconds_to_ms(w.end), w.word});
  VerboseTranscription out;
  out.segments = assign_words(std::move(segments), words);
  out.duration_ms = seconds_to_ms(parsed->duration);
  out.engine = "groq";
  return out;
}

}  // namespace detail

}  // namespace whisper
