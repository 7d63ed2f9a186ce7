// The real whisper-server (sidecars/whisper-server over whisper.cpp) with a tiny random model: start-up,
// the bearer token, the health check and transcriptions of WAV and FLAC uploads. The model's words are
// random, so only the shape of the replies is checked.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <span>

#include "audio/files.hpp"
#include "engines/server.hpp"
#include "records/records.hpp"
#include "support/real_whisper.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_whisper_model.hpp"

namespace {

using namespace std::chrono_literals;

// The refusal test builds on this length: it swaps in 64 'd' characters to get a wrong token of
// equal size, and appends one character to get a token of 65.
const std::string kToken(64, 'c');

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs the server to its end with both output streams captured.
struct Finished {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Failures are reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. The caller therefore goes on with its own checks even when
// nothing was started.
Finished run_to_end(const std::vector<std::string>& args, const std::string& token = kToken) {
  platform::SpawnOptions o;
  o.argv = {support::whisper_server_binary().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"WHISPER_SERVER_TOKEN", token}};
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  o.kill_on_drop = true;
  auto child = platform::spawn(o);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  Finished f;
  auto out_fd = child->take_stdout();
  auto err_fd = child->take_stderr();
  // Small outputs: reading one stream to its end cannot block the other.
  f.err = platform::read_all(err_fd.get()).value_or("");
  // Read only after the error stream has ended, so this order relies on the server writing little
  // to its standard output meanwhile.
  f.out = platform::read_all(out_fd.get()).value_or("");
  auto status = child->wait(120s);
  // The result has two levels, and an error from the wait and an empty inner value both count as
  // not having ended. What was captured so far is still returned, so that the caller can show it.
  if (!status || !*status) {
    ADD_FAILURE() << "the server did not end";
    return f;
  }
  f.status = **status;
  return f;
}

// One server process and one model directory serve all tests of this suite, so every test must
// leave the server able to answer the next one.
class WhisperServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto written = support::write_tiny_whisper_model(*dir_ / "tiny.bin");
    ASSERT_TRUE(written) << written.error();
    server_ = new support::RealWhisper(support::start_real_whisper(*dir_ / "tiny.bin", kToken));
  }
  // The server goes first, while the directory that holds its model still exists.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // Port 0 marks a server that did not start. A fatal failure here keeps the test body from
  // running, and the message carries the reason from the start-up.
  void SetUp() override { ASSERT_NE(server_->port, 0) << server_->error; }

  // Each call builds a new client, so no connection carries over from one request to the next. The
  // read timeout of 300 seconds leaves room for a slow transcription.
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port);
    c.set_read_timeout(300, 0);
    return c;
  }
  static httplib::Headers auth(const std::string& token = kToken) { return {{"Authorization", "Bearer " + token}}; }

  // The temperature is fixed at 0.0, and the prompt field is left out altogether when no prompt is
  // given, so both forms of request can be sent.
  static httplib::Result inference(const std::string& audio, const std::string& filename, const std::string& format,
                                   const std::string& language = "en", const std::string& prompt = "") {
    // Each item is name, content, file name and content type, in that order; only the audio
    // carries a file name, and the rest go out as plain form fields.
    httplib::MultipartFormDataItems items = {{"file", audio, filename, "application/octet-stream"},
                                             {"response_format", format, "", ""},
                                             {"language", language, "", ""},
                                             {"temperature", "0.0", "", ""}};
    if (!prompt.empty()) items.push_back({"prompt", prompt, "", ""});
    return client().Post("/inference", auth(), items);
  }

  static TempDir* dir_;
  static support::RealWhisper* server_;
};

TempDir* WhisperServer::dir_ = nullptr;
support::RealWhisper* WhisperServer::server_ = nullptr;

TEST_F(WhisperServer, PrintsTheListeningLineForItsEphemeralPort) {
  // regex_match must cover the whole string, so any text before or after the address in the first
  // line fails the test.
  EXPECT_TRUE(std::regex_match(server_->first_line, std::regex(R"(whisper server listening at http://127\.0\.0\.1:[0-9]+)")))
      << server_->first_line;
  EXPECT_EQ(whisper::parse_listening_line(server_->first_line), server_->port);
}

TEST_F(WhisperServer, AnswersOnlyRequestsWithItsBearerToken) {
  auto health = client().Get("/health", auth());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // In turn: no header, a wrong token of the right length, the right token without a scheme, the
  // right token with one character too many, and the right token under another scheme.
  const httplib::Headers refused[] = {{},
                                      {{"Authorization", "Bearer " + std::string(64, 'd')}},
                                      {{"Authorization", kToken}},
                                      {{"Authorization", "Bearer " + kToken + "x"}},
                                      {{"Authorization", "Basic " + kToken}}};
  for (const auto& headers : refused) {
    auto get = client().Get("/health", headers);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 401);
    // The upload is well formed, so a 401 here is owed to the header and not to the audio.
    httplib::MultipartFormDataItems items = {{"file", as_string(support::tone_wav(0.5, 16000, 1)), "a.wav", "audio/wav"}};
    auto post = client().Post("/inference", headers, items);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 401);
    // A path outside the two used above must give 401 as well, which shows that the token is
    // checked before the path is looked up.
    auto other = client().Get("/elsewhere", headers);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 401);
  }
}

TEST_F(WhisperServer, TranscribesWavAndFlacAtAnyRateInBothFormats) {
  // 48000 samples, which at 16000 a second make the 3.0 seconds expected of the FLAC upload below.
  std::vector<std::int16_t> mono16k(16000 * 3);
  for (std::size_t i = 0; i < mono16k.size(); ++i) {
    mono16k[i] = static_cast<std::int16_t>(8000.0 * std::sin(2 * M_PI * 330.0 * static_cast<double>(i) / 16000.0));
  }
  auto flac = audio::flac_encode_buffer(mono16k);
  ASSERT_TRUE(flac) << flac.error();
  struct Upload {
    std::string name;
    std::string bytes;
    double seconds;
  };
  // The rates lie above, at and below 16000, and each entry states the duration that the server
  // should report for it.
  const Upload uploads[] = {{"speech.wav", as_string(support::tone_wav(4.0, 44100, 2)), 4.0},
                            {"speech.flac", as_string(*flac), 3.0},
                            {"low.wav", as_string(support::tone_wav(2.0, 8000, 1)), 2.0}};
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    // This request uses automatic language detection and a prompt, while the verbose one below
    // keeps the defaults of "en" and no prompt, so the pair covers both settings as well as both
    // formats.
    auto text = inference(u.bytes, u.name, "text", "auto", "A prompt.");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 200) << text->body;
    EXPECT_TRUE(text->get_header_value("Content-Type").starts_with("text/plain")) << text->get_header_value("Content-Type");
    EXPECT_TRUE(text->body.ends_with("\n"));

    auto verbose = inference(u.bytes, u.name, "verbose_json");
    ASSERT_TRUE(verbose);
    // Fatal, unlike the status check of the text reply, because the body is decoded next and an
    // error body would only add a confusing second failure.
    ASSERT_EQ(verbose->status, 200) << verbose->body;
    EXPECT_EQ(verbose->get_header_value("Content-Type"), "application/json");
    // What the program's local verbose reader decodes.
    auto parsed = records::read_text<LocalVerboseResponse>(verbose->body);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << verbose->body;
    // The converter's delay and final padding add a few milliseconds at most.
    EXPECT_NEAR(parsed->duration, u.seconds, 0.1);
    // Starting at 0 also rules out a negative first start. Only starts are compared between
    // segments: 0.0, 1.5, 1.5 passes and 0.0, 1.5, 1.4 fails, while overlapping segments and an
    // empty list are accepted.
    double last_start = 0;
    for (const auto& s : parsed->segments) {
      EXPECT_GE(s.start, last_start);
      EXPECT_LE(s.start, s.end);
      EXPECT_LE(s.end, parsed->duration);
      last_start = s.start;
    }
  }
}

TEST_F(WhisperServer, RefusesRequestsItCannotServe) {
  const std::string wav = as_string(support::tone_wav(0.5, 16000, 1));
  struct Case {
    const char* what;
    httplib::MultipartFormDataItems items;
  };
  // Each case has one thing wrong. The last three carry a valid WAV, so their refusal has to come
  // from the other field.
  const Case cases[] = {
      {"no file", {{"response_format", "text", "", ""}}},
      {"not audio", {{"file", "this is not audio at all", "a.wav", "audio/wav"}}},
      {"unknown language", {{"file", wav, "a.wav", "audio/wav"}, {"language", "xx-nope", "", ""}}},
      {"unknown format", {{"file", wav, "a.wav", "audio/wav"}, {"response_format", "srt-ish", "", ""}}},
      {"bad temperature", {{"file", wav, "a.wav", "audio/wav"}, {"temperature", "hot", "", ""}}},
  };
  for (const auto& c : cases) {
    auto r = client().Post("/inference", auth(), c.items);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 400) << c.what << ": " << r->body;
    // The quotes are part of the search, so the bare word in a plain sentence does not pass.
    EXPECT_TRUE(r->body.find("\"error\"") != std::string::npos) << c.what;
  }
  // The server still serves after them.
  auto health = client().Get("/health", auth());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(WhisperServerStart, AModelThatCannotBeLoadedEndsItBeforeAnyListeningLine) {
  TempDir dir;
  auto written = support::write_tiny_whisper_model(dir / "good.bin");
  ASSERT_TRUE(written) << written.error();
  std::ofstream(dir / "garbage.bin") << "this is no ggml model, only some text";
  {
    std::ifstream in(dir / "good.bin", std::ios::binary);
    // Half of the model, rounded down: the file begins like a good one and then ends early, which
    // a check of its first bytes alone would not notice.
    std::string half(*written / 2, '\0');
    in.read(half.data(), static_cast<std::streamsize>(half.size()));
    std::ofstream(dir / "truncated.bin", std::ios::binary) << half;
  }
  // A directory exists under the given path but cannot be read as a model file, which differs from
  // the absent case.
  std::filesystem::create_directory(dir / "folder.bin");
  for (const char* name : {"absent.bin", "garbage.bin", "truncated.bin", "folder.bin"}) {
    SCOPED_TRACE(name);
    const std::string model = (dir / name).string();
    auto f = run_to_end({"-m", model, "-l", "en", "-t", "1", "--port", "0", "--host", "127.0.0.1"});
    // Together these two checks demand that the process ended by its own exit with an error code,
    // and not through a signal.
    EXPECT_NE(f.status.code, 0);
    EXPECT_EQ(f.status.signal, 0) << "it must exit, not crash";
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(f.err.find("whisper-server: cannot load model " + model) != std::string::npos) << f.err;
  }
}

TEST(WhisperServerStart, RefusesToStartWithoutAToken) {
  TempDir dir;
  ASSERT_TRUE(support::write_tiny_whisper_model(dir / "good.bin"));
  // The model is a complete one, so the failure has to come from the token passed here in place of
  // the default, and the error output must name the variable.
  auto f = run_to_end({"-m", (dir / "good.bin").string(), "-l", "en", "-t", "1", "--port", "0", "--host", "127.0.0.1"}, "");
  EXPECT_NE(f.status.code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_TRUE(f.err.find("WHISPER_SERVER_TOKEN") != std::string::npos) << f.err;
}

}  // namespace
