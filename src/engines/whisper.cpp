/*
 * Turns audio into text through the local server or Groq and puts failures into words for the
 * user. The entry points at the end take what they need from the settings, wrap the audio in a
 * shared read-only buffer and pass it to a local or a Groq routine. The local path waits for a
 * usable server, builds a multipart request and sends it through detail::exchange, which collects
 * the reply under a size limit and keeps a broken body apart from a request that got no answer.
 * The helpers before it work on plain values and touch no shared state.
 */
#include "engines/whisper.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/files.hpp"
#include "platform/format.hpp"
#include "records/records.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"
#include "platform/text_ws.hpp"
#include "engines/whisper_detail.hpp"

namespace whisper {

namespace http = platform::http;

// ---- pieces ------------------------------------------------------------------------------------------------

std::expected<void, std::string> check_groq_size_limit(std::uint64_t bytes, std::string_view mime) {
  // Exactly the limit still passes. Megabytes are decimal here, so 30,000,000 bytes read as 30.0
  // MB.
  if (bytes <= GROQ_SIZE_LIMIT) return {};
  double mb = static_cast<double>(bytes) / 1'000'000.0;
  std::string detail;
  if (mime == "audio/wav") {
    // The length is worked out from the byte count alone, rounded down. At 32,000 bytes a second,
    // for example, 30,000,000 bytes are 937 s, shown as 15 min 37 s.
    std::uint64_t m = bytes / WAV_BYTES_PER_MINUTE;
    std::uint64_t s = (bytes / WAV_BYTES_PER_SECOND) % 60;
    detail = fmtx::format("this recording is {} min {} s ({:.1} MB); Groq accepts up to 25 MB, about 13 min", m, s, mb);
  } else {
    detail = fmtx::format("this file is {:.1} MB; Groq accepts up to 25 MB", mb);
  }
  return std::unexpected(fmtx::format("Too long for Groq: {}. Switch to the local engine to transcribe it.", detail));
}

std::uint64_t retry_after_secs(const std::vector<http::Header>& headers, std::uint32_t attempt) {
  auto fallback = [attempt]() -> std::uint64_t {
    // Doubles with each attempt: 2 s for attempt 0, 4 s for 1, 8 s for 2. From 63 on the shift
    // would push the bit out of 64 bits, so the largest value stands in.
    return attempt >= 63 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{2} << attempt;
  };
  std::optional<std::string_view> value;
  for (const auto& h : headers) {
    // Header names are compared without regard to case, and the first match wins even if its value
    // turns out to be unusable.
    if (h.name.size() == 11 && std::equal(h.name.begin(), h.name.end(), "retry-after", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      value = h.value;
      break;
    }
  }
  if (!value) return fallback();
  std::string_view v = *value;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return fallback();
  }
  // One leading plus is accepted, so "+5" gives 5, while "++5" and a lone "+" fall back.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback();
  std::uint64_t n = 0;
  for (char c : v) {
    // Only whole seconds are read. The date form of this header stops at its first letter and gets
    // the fallback, as do a fraction, a minus sign and a blank.
    if (c < '0' || c > '9') return fallback();
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because n * 10 + d would wrap round silently and turn a
    // huge wait into a short one.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback();
    n = n * 10 + d;
  }
  return n;
}

bool is_blocked_response(long status, std::string_view body) {
  if (status == 403 || status == 451) return true;
  std::string lower(body);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Both phrases must occur, anywhere in the body and in either order; a bare "access denied" may
  // have other causes than the network.
  return lower.find("access denied") != std::string::npos && lower.find("network") != std::string::npos;
}

std::string groq_error_message(long status, std::string_view body) {
  // These three statuses are settled before the check for a blocked network, so a 401 whose body
  // happens to speak of denied network access still points to the key.
  if (status == 401) return "Groq returned 401 — check your API key in Settings.";
  if (status == 413) return "Too long for Groq: Groq accepts up to 25 MB. Switch to the local engine to transcribe it.";
  if (status == 429) return fmtx::format("Groq rate limit hit (after retries): {}", body);
  if (is_blocked_response(status, body)) {
    return fmtx::format("CLOUD_UNREACHABLE: Groq blocked this network ({})", status_text(status));
  }
  return fmtx::format("Groq returned {}: {}", status_text(status), body);
}

std::string groq_send_error_message(const http::Error& error) {
  switch (error.kind) {
    case http::ErrorKind::connect:
    case http::ErrorKind::timeout:
    case http::ErrorKind::transport:
      // Carries the same CLOUD_UNREACHABLE mark as a blocked network in groq_error_message; the
      // remaining kinds, such as a reply that is too large, go without it.
      return fmtx::format("CLOUD_UNREACHABLE: Groq request failed ({})", error.message);
    default:
      return fmtx::format("Groq request failed: {}", error.message);
  }
}

// Joins the lines of a text with single spaces, each trimmed and empty ones left out; runs of
// spaces within a line stay. "a  b \n\n c" becomes "a  b c".
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // With `<=` the piece after a final line feed is looked at too; it is empty and adds nothing.
  // The last piece sets `start` past the size, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = ::text::trim_view(text.substr(start, end - start));
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      out.append(piece);
    }
    start = end + 1;
  }
  return out;
}

std::uint32_t seconds_to_ms(double seconds) {
  // For example, 0.0625 s is 62.5 ms and becomes 63.
  double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (!(ms > 0.0)) return 0;                  // negative, zero and NaN
  // Converting a double beyond the range of the integer type is undefined, so larger values,
  // infinity included, are held at the maximum.
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

// Gives each word to the first segment that contains its midpoint. With segments 0-1000 and
// 1000-2000, a word at 950-1200 has its midpoint at 1075 and goes to the second; a midpoint of
// exactly 1000 fits both and goes to the first. A word whose midpoint lies in no segment is left
// out.
std::vector<Segment> assign_words(std::vector<Segment> segments, const std::vector<Word>& words) {
  for (const auto& w : words) {
    // Added in 64 bits, since two large 32-bit times could overflow before the division.
    std::uint64_t mid = (std::uint64_t{w.start_ms} + std::uint64_t{w.end_ms}) / 2;
    for (auto& s : segments) {
      if (s.start_ms <= mid && mid <= s.end_ms) {
        s.words.push_back(w);
        break;
      }
    }
  }
  return segments;
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmtx::format("{} {}", status, phrase);
  }
  // A code outside the table keeps its number: 599 gives "599 <unknown status code>".
  return fmtx::format("{} <unknown status code>", status);
}

namespace {

bool is_tchar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return true;
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Returns `i` itself when no token character stands there, which is how check_mime notices an
// empty type, name or value.
std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

// Walks the text once from left to right and gives the reason for the first fault. In
// "audio/webm;codecs=opus" the slash is at 5 and the subtype ends at 10, where the loop takes
// over: it reads the name up to "=" and the value up to the end, and then succeeds.
std::expected<void, std::string> check_mime(std::string_view mime) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  std::size_t i = token_end(mime, 0);
  if (i == 0) return fail("the MIME type has no type");
  if (i >= mime.size() || mime[i] != '/') return fail("the MIME type has no \"/\"");
  std::size_t j = token_end(mime, i + 1);
  if (j == i + 1) return fail("the MIME type has no subtype");
  i = j;
  while (true) {
    i = skip_blanks(mime, i);
    // The only successful way out, reached after the subtype or after a complete parameter. A
    // trailing ";" does not get here, because a name must follow it.
    if (i == mime.size()) return {};
    if (mime[i] != ';') return fail("invalid character in the MIME type");
    i = skip_blanks(mime, i + 1);
    std::size_t name_end = token_end(mime, i);
    if (name_end == i) return fail("a MIME parameter has no name");
    if (name_end >= mime.size() || mime[name_end] != '=') return fail("a MIME parameter has no value");
    i = name_end + 1;
    // A quoted value may be empty or hold blanks and semicolons; an unquoted one must be a token
    // of at least one character.
    if (i < mime.size() && mime[i] == '"') {
      ++i;
      bool closed = false;
      while (i < mime.size()) {
        auto u = static_cast<unsigned char>(mime[i]);
        if (u < 0x20 && u != '\t') return fail("invalid character in a MIME parameter");
        if (u == 0x7f) return fail("invalid character in a MIME parameter");
        // The backslash takes the next character with it, so an escaped quote does not end the
        // value.
        if (mime[i] == '\\') {
          if (i + 1 >= mime.size()) return fail("unfinished MIME parameter");
          i += 2;
          continue;
        }
        if (mime[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) return fail("unfinished MIME parameter");
    } else {
      std::size_t value_end = token_end(mime, i);
      if (value_end == i) return fail("a MIME parameter has no value");
      i = value_end;
    }
  }
}

bool is_loopback_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Everything up to the last "@" is user information, not the host: "localhost@example" names the
  // host "example" and is no loopback.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // An address in brackets contains colons itself, so it is cut after the closing bracket; other
    // hosts are cut at the colon before the port.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole host must match, so a longer name that merely begins with "localhost" does not
  // count.
  return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

bool is_local_error_body(std::string_view body) {
  std::string_view t = ::text::trim_view(body);
  // Spares ordinary transcript text the parser; text that begins with a brace but is not JSON is
  // turned down further on.
  if (t.empty() || t.front() != '{') return false;
  // Only the top-level "error" member is kept while parsing.
  auto keep = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // The keys of the outermost object arrive at depth 1. Returning false drops the key with its
    // value, so the segments of a long verbose reply are not kept in memory.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) return parsed == "error";
    return true;
  };
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
  // yields false.
  nlohmann::json j = nlohmann::json::parse(t.begin(), t.end(), keep, false);
  if (!j.is_object()) return false;
  auto it = j.find("error");
  return it != j.end() && it->is_string();
}

// ---- the shared request ------------------------------------------------------------------------------------

namespace detail {

std::optional<std::string> Exchange::header(std::string_view name) const {
  http::Response r;
  r.headers = headers;
  return r.header(name);
}

// Separates three outcomes: an error when no head arrived, an Exchange with body_error when the
// head came but the body broke off, and a complete Exchange. The callbacks refer to locals of this
// function, so they are valid only during the perform call.
std::expected<Exchange, http::Error> exchange(http::Client* client, http::Request request, HeadFilter on_head) {
  Exchange ex;
  bool head = false;
  bool too_large = false;
  request.on_headers = [&](long status, const std::vector<http::Header>& headers) {
    head = true;
    ex.status = status;
    ex.headers = headers;
    // Returning false ends the transfer before the body; `dropped` then marks this as the filter's
    // choice and not a failure.
    if (on_head && !on_head(status, headers)) {
      ex.dropped = true;
      return false;
    }
    return true;
  };
  request.on_body = [&](std::span<const std::uint8_t> chunk) {
    // Checked before the chunk is added, so the collected body never grows past the limit.
    if (ex.body.size() + chunk.size() > MAX_REPLY_BYTES) {
      too_large = true;
      return false;
    }
    ex.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto r = client ? client->perform(request) : http::perform(request);
  if (r) {
    if (!head) {  // a reply without a body still has its head
      ex.status = r->status;
      ex.headers = r->headers;
    }
    return ex;
  }
  if (!head) return std::unexpected(r.error());
  if (ex.dropped) return ex;
  // The flag tells why the body ended, so the caller gets too_large in place of whatever perform
  // reports for the abort.
  if (too_large) {
    ex.body_error = http::Error{http::ErrorKind::too_large, "the reply is too large"};
  } else {
    ex.body_error = r.error();
  }
  return ex;
}

http::MultipartField file_field(const SharedAudio& audio, const std::string& file_name, const std::string& mime) {
  http::MultipartField f;
  f.name = "file";
  f.filename = file_name;
  f.content_type = mime;
  // Shares the buffer with the field, so the audio bytes are not copied for the request.
  f.shared_data = audio;
  return f;
}

http::MultipartField text_field(std::string name, std::string value) {
  http::MultipartField f;
  f.name = std::move(name);
  f.data = std::move(value);
  return f;
}

}  // namespace detail

// ---- the local request -------------------------------------------------------------------------------------

namespace {

using detail::SharedAudio;

Segment map_segment(double start, double end, const std::string& text) {
  Segment s;
  s.start_ms = seconds_to_ms(start);
  s.end_ms = seconds_to_ms(end);
  s.text = ::text::trim(text);
  return s;
}

// The body of a 2xx reply, or the error text.
std::expected<std::string, std::string> local_request(AppState& state, SharedAudio audio, const std::string& file_name,
                                                      const std::string& mime, const std::string& language,
                                                      const std::optional<std::string>& prompt, bool verbose,
                                                      std::stop_token stop) {
  // May block while a server is starting, and a stop request is passed on to that wait. Port and
  // token come from one endpoint, so they belong to the same server.
  auto endpoint = state::wait_for_engine(state, stop);
  if (!endpoint) return std::unexpected(endpoint.error());

  if (auto m = check_mime(mime); !m) return std::unexpected(fmtx::format("multipart mime failed: {}", m.error()));

  http::Request req;
  req.method = "POST";
  req.url = fmtx::format("http://127.0.0.1:{}/inference", endpoint->port);
  req.headers = {{"Authorization", "Bearer " + endpoint->token}};
  req.multipart.push_back(detail::file_field(audio, file_name, mime));
  req.multipart.push_back(detail::text_field("response_format", verbose ? "verbose_json" : "text"));
  req.multipart.push_back(detail::text_field("language", language));
  req.multipart.push_back(detail::text_field("temperature", std::string(TEMPERATURE)));
  // An empty prompt is left out and not sent as an empty field.
  if (prompt && !prompt->empty()) req.multipart.push_back(detail::text_field("prompt", *prompt));
  req.total_timeout = verbose ? LOCAL_VERBOSE_TIMEOUT : LOCAL_PLAIN_TIMEOUT;
  req.no_proxy = true;  // loopback never goes through a proxy
  req.stop = stop;

  auto ex = detail::exchange(nullptr, std::move(req));
  if (!ex) return std::unexpected(fmtx::format("whisper request failed: {}", ex.error().message));
  // The status is judged before the body: an error status is reported even if its body broke off,
  // then with no body text. A 2xx with a broken body fails below, so half a transcript is not
  // passed on as a whole one.
  if (!detail::is_success(ex->status)) {
    std::string body = ex->body_error ? std::string() : std::move(ex->body);
    return std::unexpected(fmtx::format("whisper returned {}: {}", status_text(ex->status), body));
  }
  if (ex->body_error) return std::unexpected(fmtx::format("whisper response read failed: {}", ex->body_error->message));
  // The server reports a failed inference as a 2xx with {"error": "..."}.
  if (is_local_error_body(ex->body)) {
    return std::unexpected(fmtx::format("whisper returned {}: {}", status_text(ex->status), ex->body));
  }
  return std::move(ex->body);
}

std::expected<std::string, std::string> local_plain(AppState& state, SharedAudio audio, const std::string& file_name,
                                                    const std::string& mime, const std::string& language,
                                                    const std::optional<std::string>& prompt, std::stop_token stop) {
  auto body = local_request(state, std::move(audio), file_name, mime, language, prompt, false, stop);
  if (!body) return std::unexpected(body.error());
  return collapse_whitespace(*body);
}

std::expected<VerboseTranscription, std::string> local_verbose(AppState& state, SharedAudio audio,
                                                               const std::string& file_name, const std::string& mime,
                                                               const std::string& language,
                                                               const std::optional<std::string>& prompt,
                                                               std::stop_token stop) {
  auto body = local_request(state, std::move(audio), file_name, mime, language, prompt, true, stop);
  if (!body) return std::unexpected(body.error());
  auto parsed = records::read_text<LocalVerboseResponse>(*body);
  if (!parsed) return std::unexpected(fmtx::format("whisper verbose parse failed: {}", parsed.error()));
  VerboseTranscription out;
  out.segments.reserve(parsed->segments.size());
  // Times arrive in seconds and leave in milliseconds: 1.5 to 2.25 becomes 1500 to 2250. Only
  // times and trimmed text are filled in here, no words.
  for (const auto& s : parsed->segments) out.segments.push_back(map_segment(s.start, s.end, s.text));
  out.duration_ms = seconds_to_ms(parsed->duration);
  out.engine = "local";
  return out;
}

SharedAudio share(std::vector<std::uint8_t> audio) {
  // The vector is moved into the shared buffer, which is read-only from then on and can serve
  // several holders.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(audio));
}

}  // namespace


std::expected<std::string, std::string> transcribe_local(AppState& state, std::vector<std::uint8_t> audio,
                                                         std::string file_name, std::string mime,
                                                         std::string language, std::optional<std::string> prompt,
                                                         std::stop_token stop) {
  return local_plain(state, share(std::move(audio)), file_name, mime, language, prompt, stop);
}

std::expected<std::string, std::string> transcribe_groq(std::string key, std::vector<std::uint8_t> audio,
                                                        std::string file_name, std::string mime,
                                                        std::string language, std::optional<std::string> prompt,
                                                        std::stop_token stop) {
  return detail::groq_plain(key, share(std::move(audio)), file_name, mime, language, prompt, stop);
}

std::expected<std::string, std::string> transcribe_text(AppState& state, std::vector<std::uint8_t> audio,
                                                        std::string file_name, std::string mime,
                                                        std::stop_token stop) {
  bool cloud = false;
  std::string language;
  std::optional<std::string> prompt;
  std::string key;
  {
    // The settings are copied and the lock is released before any audio work or request, so a
    // settings change need not wait for a transcription to end.
    std::shared_lock lock(state.settings_m);
    const Settings& s = state.settings;
    // Groq is used only with a key that is not blank; if the provider is chosen but the key is
    // missing, the local engine does the work.
    cloud = s.cloud_provider == "groq" && s.cloud_api_key && !::text::is_blank(*s.cloud_api_key);
    language = s.language;
    prompt = s.prompt;
    key = s.cloud_api_key.value_or(std::string());
  }
  // Done before the engines part, so both get the preprocessed sound; audio of other types goes on
  // unchanged.
  if (audio::is_wav_mime(mime, audio)) audio = audio::preprocess_wav(std::move(audio));
  if (!cloud) return local_plain(state, share(std::move(audio)), file_name, mime, language, prompt, stop);
  return detail::groq_plain(key, share(std::move(audio)), file_name, mime, language, prompt, stop);
}

// Unlike transcribe_text, this leaves language and engine to the caller and takes only prompt and
// key from the settings. The audio is sent as it comes, and a missing key reaches the Groq routine
// as an empty string.
std::expected<VerboseTranscription, std::string> transcribe_verbose(AppState& state, std::vector<std::uint8_t> audio,
                                                                    std::string file_name, std::string mime,
                                                                    std::string language, bool cloud,
                                                                    std::stop_token stop) {
  std::optional<std::string> prompt;
  std::string key;
  {
    std::shared_lock lock(state.settings_m);
    prompt = state.settings.prompt;
    key = state.settings.cloud_api_key.value_or(std::string());
  }
  if (!cloud) return local_verbose(state, share(std::move(audio)), file_name, mime, language, prompt, stop);
  return detail::groq_verbose(key, share(std::move(audio)), file_name, mime, language, prompt, stop);
}

}  // namespace whisper
