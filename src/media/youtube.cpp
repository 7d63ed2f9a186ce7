// YouTube transcription: the link check, the downloader run and the job from link to stored transcript.
#include "media/youtube.hpp"

#include <signal.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/app.hpp"
#include "audio/analyze.hpp"
#include "audio/decode.hpp"
#include "media/downloader.hpp"
#include "app/lib.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "records/records.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "platform/text_ws.hpp"
#include "store/transcripts.hpp"
#include "store/vault.hpp"
#include "engines/whisper.hpp"

namespace youtube {

namespace fs = std::filesystem;

namespace {

// Turns a pasted video link into a stored transcript by running an external downloader as a child
// process. transcribe_video drives the job in order: it checks the link, makes a private folder,
// runs the downloader into it, prepares the audio for the chosen engine, transcribes, then stores
// audio and text together. The choice between cloud and local engine is read once and handed to
// each step, because format, preparation and request must agree. Failures travel back as text in
// std::expected, and the job folder goes away with its guard whichever step ends the job.
constexpr std::array<std::string_view, 5> kHosts = {"youtube.com", "www.youtube.com", "m.youtube.com",
                                                     "music.youtube.com", "youtu.be"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Succeeds only when the whole trimmed text is one number, so "NA" and "12x" both give nullopt.
// from_chars also reads "inf" and "nan", which is why the caller still has to test the value.
std::optional<double> parse_double(std::string_view s) {
  s = text::trim_view(s);
  if (s.empty()) return std::nullopt;
  double v = 0;
  // from_chars accepts no leading "+"; the downloader never writes one.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A nullopt fraction marks the start of a stage, when there is no share to show yet.
void emit_progress(AppHandle& app, const std::string& job_id, YoutubeStage stage, std::optional<float> fraction) {
  YoutubeProgress p{job_id, stage, fraction};
  app.emit("youtube:progress", records::write(p));  // a page that is gone changes nothing
}

// Removes the job folder on every end of the job.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    // Everything below the path goes, so it must name a folder that belongs to this job alone.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::expected<std::string, std::string> ytdlp_check_link(std::string_view input) {
  auto url = platform::url::parse(text::trim_view(input));
  if (!url) return std::unexpected(std::string("Not a valid link."));
  // A link without a host becomes the empty string, which matches no entry and is refused below.
  std::string host = url->host.value_or("");
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  bool host_ok = false;
  for (auto h : kHosts) host_ok = host_ok || host == h;
  if (!host_ok || url->scheme != "https") return std::unexpected(std::string(kRefusedLink));
  return url->href();
}

// "progress=512/2048" splits at the slash into 512 and 2048 and gives 0.25. "progress=512/NA"
// gives nullopt, so a download of unknown size reports no share.
std::optional<float> ytdlp_parse_progress(std::string_view line) {
  constexpr std::string_view kPrefix = "progress=";
  if (line.size() < kPrefix.size() || !starts_with(line, kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto done = parse_double(rest.substr(0, slash));
  auto total = parse_double(rest.substr(slash + 1));
  // Written as !(total > 0) so that a NaN total is turned away together with zero and negative
  // ones.
  if (!done || !total || !(*total > 0)) return std::nullopt;
  double f = *done / *total;
  // Infinity over infinity gets past the check above and yields NaN, which clamp would not bring
  // into range.
  if (std::isnan(f)) return std::nullopt;
  f = std::clamp(f, 0.0, 1.0);
  return static_cast<float>(f);
}

std::optional<fs::path> ytdlp_find_download(const fs::path& folder) {
  std::error_code ec;
  // The job folder is fresh for each download, so the first regular file met is taken as the
  // result; directory order is unspecified and must not matter.
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code fec;
    if (fs::is_regular_file(it->path(), fec)) return it->path();  // follows links
  }
  return std::nullopt;
}

void StderrTail::push(std::string_view line) {
  std::string_view t = text::trim_view(line);
  if (t.empty()) return;
  // Dropping the oldest line before adding keeps the deque at kMax entries or fewer, however much
  // the downloader writes.
  if (lines_.size() >= kMax) lines_.pop_front();
  lines_.emplace_back(t);
}

std::string StderrTail::joined() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += " \u00B7 ";
    out += lines_[i];
  }
  return out;
}

// "/data/50%/" becomes "/data/50%%/", which the template engine turns back into a single "%".
std::string escape_template(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    out.push_back(c);
    if (c == '%') out.push_back('%');
  }
  return out;
}

std::vector<std::string> downloader_args(const fs::path& downloader, const fs::path& data_dir, const fs::path& job_dir,
                                         bool use_cloud, const std::optional<fs::path>& qjs, const std::string& link) {
  // The output options match the parser in run_download: --newline puts each progress report on
  // its own line, and the "title=" and "progress=" prefixes are the ones looked for there. --print
  // alone would only simulate and silence progress, hence --no-simulate and --progress. The cloud
  // choice prefers m4a up to 64 kbit/s and falls back to any audio; the local choice accepts m4a
  // only, AAC-LC first.
  std::vector<std::string> a = {downloader.string(),
                                "--no-config",
                                "--no-plugin-dirs",
                                "--no-playlist",
                                "--no-warnings",
                                "--newline",
                                "--socket-timeout",
                                "30",
                                "--match-filters",
                                "!is_live",
                                "--max-filesize",
                                "2G",
                                "--cache-dir",
                                (data_dir / "yt-dlp-cache").string(),
                                "-f",
                                use_cloud ? "bestaudio[ext=m4a][abr<=64]/bestaudio[ext=m4a]/bestaudio"
                                          : "bestaudio[ext=m4a][acodec^=mp4a.40.2]/bestaudio[ext=m4a]",
                                "-o",
                                // The folder is literal text inside the template: its "%" are doubled.
                                escape_template((job_dir / "").string()) + "audio.%(ext)s",
                                "--print",
                                "before_dl:title=%(title)s",
                                "--no-simulate",
                                "--progress",
                                "--progress-template",
                                "download:progress=%(progress.downloaded_bytes)s/"
                                "%(progress.total_bytes,progress.total_bytes_estimate)s"};
  // The default runtimes are cleared first so that only the given one is used; without a path the
  // downloader keeps its defaults.
  if (qjs) {
    a.push_back("--no-js-runtimes");
    a.push_back("--js-runtimes");
    a.push_back("quickjs:" + platform::utf8_lossy(qjs->string()));
  }
  // Ends the options, so the link can only be read as a positional argument.
  a.push_back("--");
  a.push_back(link);
  return a;
}

std::expected<DownloadResult, std::string> run_download(const std::vector<std::string>& argv, const fs::path& job_dir,
                                                        bool use_cloud, const std::function<void(float)>& on_progress,
                                                        std::stop_token stop) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  o.new_process_group = true;  // whatever the downloader starts goes with it
  o.kill_on_drop = true;
  auto child = platform::spawn(o);
  if (!child) return std::unexpected("failed to start the YouTube downloader: " + child.error());

  std::vector<platform::UniqueFd> fds;
  // The order matters: stdout becomes stream 0 and stderr stream 1, and the loop below tells them
  // apart by that number.
  fds.push_back(child->take_stdout());
  fds.push_back(child->take_stderr());
  platform::OutputReader reader(std::move(fds), 8192);

  std::optional<std::string> title;
  std::optional<std::uint8_t> last_percent;
  StderrTail tail;
  auto progress = [&](std::string_view line) {
    auto f = ytdlp_parse_progress(line);
    if (!f) return false;
    // The fraction lies in 0 to 1, so the result is 0 to 100 and fits the byte. 0.251 and 0.258
    // both give 25 and only the first is reported; a fall, say from 100 back to 0, is reported
    // too.
    auto pct = static_cast<std::uint8_t>(std::trunc(*f * 100.0f));
    if (!last_percent || *last_percent != pct) {
      last_percent = pct;
      on_progress(*f);
    }
    return true;
  };

  for (;;) {
    auto ev = reader.next(stop);
    if (!ev) return std::unexpected("YouTube downloader wait failed: " + ev.error());
    using K = platform::OutputReader::Event::Kind;
    // Both pipes are read to their end before the child is waited for, so it cannot hang on a full
    // pipe.
    if (ev->kind == K::AllEnded) break;
    if (ev->kind == K::Stopped) return std::unexpected(std::string("cancelled"));  // the child goes with its group
    if (ev->kind != K::Line) continue;
    std::string& line = ev->text;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!platform::is_valid_utf8(line)) {
      // Nothing more of this stream is interpreted, but it is still drained so the child never blocks.
      reader.discard(ev->stream);
      continue;
    }
    if (ev->stream == 0) {
      if (line.size() >= 6 && starts_with(line, "title=")) {
        std::string t = text::trim(std::string_view(line).substr(6));
        // The first non-empty title wins; a later one falls through to the progress parser, which
        // ignores it.
        if (!t.empty() && !title) {
          title = std::move(t);
          continue;
        }
      }
      progress(line);
    } else {
      // Progress lines are accepted on stderr as well and kept out of the tail, where they would
      // push out the real error messages.
      if (!progress(line)) tail.push(line);
    }
  }

  auto status = child->wait();
  if (!status) return std::unexpected("YouTube downloader wait failed: " + status.error());
  // Helpers the downloader left running in its group end with it. The group id stays reserved while any
  // member lives, so this never reaches a stranger.
  if (child->has_own_group()) ::kill(-child->pid(), SIGKILL);

  if (!(status->signal == 0 && status->code == 0)) {
    // Only the local format choice lacks a catch-all, so this failure gets a message telling the
    // user what to do.
    if (!use_cloud) {
      for (const auto& l : tail.lines())
        if (l.find("Requested format is not available") != std::string::npos)
          return std::unexpected(std::string(
              "This video has no audio track the local engine can decode. Switch to Groq in Settings to transcribe "
              "it."));
    }
    return std::unexpected("DOWNLOADER_FAILED: " + tail.joined());
  }
  // A clean exit does not prove a download: a video skipped by the live or size filter leaves the
  // folder empty.
  auto file = ytdlp_find_download(job_dir);
  if (!file)
    return std::unexpected(
        std::string("DOWNLOADER_FAILED: no audio was downloaded (live streams and files over 2 GB are skipped)"));
  return DownloadResult{std::move(*file), title.value_or(std::string(kNoTitle))};
}

std::expected<PreparedDownload, std::string> prepare_downloaded_audio(const fs::path& path, bool use_cloud) {
  PreparedDownload out;
  if (use_cloud) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (!platform::is_valid_utf8(ext)) ext.clear();
    auto bytes = vault::read_raw(path);  // close-on-exec, like every descriptor of ours
    if (!bytes) return std::unexpected(fmtx::format("read downloaded audio: {}", bytes.error()));
    out.audio.bytes = std::move(*bytes);
    out.audio.file_name = "audio." + ext;
    out.audio.mime = transcripts::mime_for_extension(ext);
    // The analysis is optional here: if it fails, the upload still goes ahead, without a waveform
    // or a fallback duration.
    if (auto a = audio_analyze::analyze_file(path)) out.analysis = std::move(*a);
  } else {
    // The local engine needs decoded audio, so a decoding failure ends the job. The same pass also
    // supplies the analysis.
    auto wav = audio::decode_file_to_wav(path);
    if (!wav) return std::unexpected(wav.error());
    out.audio.bytes = std::move(wav->first);
    out.audio.file_name = "audio.wav";
    out.audio.mime = "audio/wav";
    out.analysis = std::move(wav->second);
  }
  return out;
}

// Audio goes first so that its path is already in the record when that is saved. If keeping the
// audio fails, the transcript is saved anyway; only a failed save is an error.
std::expected<Transcript, std::string> store_downloaded_audio(const fs::path& data_dir, Transcript transcript,
                                                              const fs::path& downloaded) {
  auto copy = transcripts::move_source_audio(data_dir, transcript.id, downloaded);
  if (copy) {
    transcript.audio_path = platform::utf8_lossy(copy->string());
  } else {
    diag::line("[youtube] audio save skipped: " + copy.error());
  }
  if (auto s = transcripts::save_transcript(data_dir, transcript); !s) return std::unexpected(s.error());
  return transcript;
}

std::expected<Transcript, std::string> transcribe_video(AppHandle& app, AppState& state, std::string_view url,
                                                        std::string language, std::string job_id,
                                                        std::stop_token stop) {
  auto link = ytdlp_check_link(url);
  if (!link) return std::unexpected(link.error());

  // Set up before the folder is created, so even a partly made path is cleaned up, and after the
  // link check, so a refused link touches no disk.
  FolderGuard job{state.data_dir / "youtube_tmp" / platform::uuid_v4()};
  std::error_code ec;
  fs::create_directories(job.path, ec);
  if (ec) return std::unexpected("create download dir: " + ec.message());

  bool use_cloud = false;
  {
    // The lock covers just this read. The copy then stays fixed, so a settings change during a
    // long download cannot pair one engine's format with the other.
    std::shared_lock lock(state.settings_m);
    use_cloud = state::uses_cloud(state.settings);
  }
  emit_progress(app, job_id, YoutubeStage::downloading, std::nullopt);

  auto located = ytdlp_locate(state.data_dir);
  if (!located) return std::unexpected(located.error());

  auto argv = downloader_args(located->path, state.data_dir, job.path, use_cloud, lib::sidecar_path("qjs"), *link);
  auto download = run_download(
      argv, job.path, use_cloud,
      [&](float f) {
        if (!stop.stop_requested()) emit_progress(app, job_id, YoutubeStage::downloading, f);
      },
      stop);
  if (!download) return std::unexpected(download.error());
  // The stop may arrive after the downloader has already finished, in which case run_download
  // still returns success.
  if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
  emit_progress(app, job_id, YoutubeStage::transcribing, std::nullopt);

  // A placeholder error, replaced by the task's result; the try block only turns an exception from
  // the task into an error text.
  std::expected<PreparedDownload, std::string> prepared = std::unexpected(std::string());
  try {
    prepared = rt::run_blocking([&] { return prepare_downloaded_audio(download->file, use_cloud); });
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("audio prep task: {}", e.what()));
  }
  if (!prepared) return std::unexpected(prepared.error());

  auto result = whisper::transcribe_verbose(state, std::move(prepared->audio.bytes), prepared->audio.file_name,
                                            prepared->audio.mime, language, use_cloud, stop);
  if (!result) return std::unexpected(result.error());

  // The engine's duration has priority. If it reports 0 and the analysis measured 61500 ms, 61500
  // is stored; with no analysis it stays 0.
  std::uint64_t duration = result->duration_ms;
  if (duration == 0 && prepared->analysis) duration = prepared->analysis->duration_ms;
  Transcript t = transcripts::new_transcript(download->title, std::move(language), duration, result->engine,
                                             std::move(result->segments));
  t.source_url = *link;
  if (prepared->analysis) t.waveform = prepared->analysis->peaks;

  std::expected<Transcript, std::string> stored = std::unexpected(std::string());
  try {
    // Has to finish before this function returns, because the guard then deletes the folder
    // holding the downloaded file.
    stored = rt::run_blocking([&] { return store_downloaded_audio(state.data_dir, std::move(t), download->file); });
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("transcript save task: {}", e.what()));
  }
  return stored;
}

}  // namespace youtube
