/*
 * Ties the record structs and enums to their JSON names at compile time by specialising Record and
 * Enum from describe_base.hpp. There is no code to run here: a generic reader or writer takes
 * Record<T>::fields and goes through the tuple, and nested records are reached through the member
 * types, as HistoryEntry is from HistoryPage. Position counts as much as the key, because the
 * array form has no keys; moving or inserting a field changes what existing arrays mean. Several
 * structs share one record name where they are the alternatives of a single status.
 */
#pragma once
// The description of every record: keys in writing order (the array form's element order) and
// what a reader does when a key is missing.
#include "records/account.hpp"
#include "records/describe_base.hpp"
#include "records/engine.hpp"
#include "records/history.hpp"
#include "records/settings.hpp"
#include "records/setup.hpp"
#include "records/status.hpp"
#include "records/transcripts.hpp"

namespace records {

// Short names for the tables below. A field that gives none of them is required, through the
// default argument of field().
inline constexpr Presence req = Presence::required;
// opt and opt_tail differ only in the array form: opt must have its element, null when absent,
// while opt_tail may be left off from the end.
inline constexpr Presence opt = Presence::optional;
inline constexpr Presence opt_tail = Presence::optional_tail;
// The value kept for a missing key is the struct's own member initialiser, so changing that
// initialiser also changes what a reader returns.
inline constexpr Presence def = Presence::defaulted;

// ---- settings ----

template <>
struct Record<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::make_tuple(
      field("model_path", &Settings::model_path), field("language", &Settings::language),
      field("threads", &Settings::threads), field("prompt", &Settings::prompt, opt),
      field("auto_copy", &Settings::auto_copy, def), field("notify_on_done", &Settings::notify_on_done, def),
      field("hotkey", &Settings::hotkey, def), field("input_device", &Settings::input_device, opt_tail),
      field("cloud_provider", &Settings::cloud_provider, def),
      field("floating_recorder", &Settings::floating_recorder, def),
      field("cloud_api_key", &Settings::cloud_api_key, opt_tail, /*written=*/false));
};

// The nested settings go through Record<Settings> and are therefore written without cloud_api_key;
// has_cloud_api_key is the one field of the reply that speaks of it. engine_start_error is opt, so
// the array form has four elements even when there is no error.
template <>
struct Record<SettingsResponse> {
  static constexpr std::string_view name = "SettingsResponse";
  static constexpr auto fields = std::make_tuple(
      field("settings", &SettingsResponse::settings),
      field("has_cloud_api_key", &SettingsResponse::has_cloud_api_key),
      field("settings_requires_restart", &SettingsResponse::settings_requires_restart),
      field("engine_start_error", &SettingsResponse::engine_start_error, opt));
};

// The array size is written by hand. Too many pairs do not compile, but too few leave
// value-initialised pairs in the table, so change the 3 together with the list.
template <>
struct Enum<PhoneSettingsPage> {
  static constexpr std::array<std::pair<std::string_view, PhoneSettingsPage>, 3> names{{
      {"accessibility", PhoneSettingsPage::accessibility},
      {"app_info", PhoneSettingsPage::app_info},
      {"shortcuts_app", PhoneSettingsPage::shortcuts_app},
  }};
};

// ---- history ----

template <>
struct Record<HistoryEntry> {
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto fields = std::make_tuple(
      field("id", &HistoryEntry::id), field("text", &HistoryEntry::text),
      field("created_at", &HistoryEntry::created_at), field("duration_ms", &HistoryEntry::duration_ms),
      field("audio_path", &HistoryEntry::audio_path, opt_tail),
      field("waveform", &HistoryEntry::waveform, opt_tail), field("error", &HistoryEntry::error, opt_tail));
};

// A record of one field is still wrapped: the object form is {"entry": ...} and the array form is
// a one-element array around the entry, not the entry itself.
template <>
struct Record<TranscribeResult> {
  static constexpr std::string_view name = "TranscribeResult";
  static constexpr auto fields = std::make_tuple(field("entry", &TranscribeResult::entry));
};

// Either member may be absent, so an empty object can be read. The array form still needs both
// places, such as [null, "message"] when there is an error but no entry.
template <>
struct Record<LimitReached> {
  static constexpr std::string_view name = "LimitReached";
  static constexpr auto fields =
      std::make_tuple(field("entry", &LimitReached::entry, opt), field("error", &LimitReached::error, opt));
};

// Both keys are required, so a page past the end of the list still carries an empty entries list
// and the total.
template <>
struct Record<HistoryPage> {
  static constexpr std::string_view name = "HistoryPage";
  static constexpr auto fields =
      std::make_tuple(field("entries", &HistoryPage::entries), field("total", &HistoryPage::total));
};

// total_bytes is a field like the others and is not added up here; whoever fills the struct has to
// set it to match.
template <>
struct Record<HistoryDiskUsage> {
  static constexpr std::string_view name = "HistoryDiskUsage";
  static constexpr auto fields = std::make_tuple(
      field("history_json_bytes", &HistoryDiskUsage::history_json_bytes),
      field("audio_bytes", &HistoryDiskUsage::audio_bytes),
      field("audio_file_count", &HistoryDiskUsage::audio_file_count),
      field("total_bytes", &HistoryDiskUsage::total_bytes),
      field("disk_free_bytes", &HistoryDiskUsage::disk_free_bytes));
};

// ---- status replies ----

template <>
struct Record<RecorderStatus> {
  static constexpr std::string_view name = "RecorderStatus";
  static constexpr auto fields = std::make_tuple(field("recording_ms", &RecorderStatus::recording_ms, opt),
                                                 field("transcribing", &RecorderStatus::transcribing));
};

// Two neighbouring booleans: swapping them would still compile and would exchange their meaning in
// the array form, where [true, false] means granted but not checked.
template <>
struct Record<MicStatus> {
  static constexpr std::string_view name = "MicStatus";
  static constexpr auto fields =
      std::make_tuple(field("granted", &MicStatus::granted), field("checked", &MicStatus::checked));
};

// The array form has two to four elements. To give model_missing without a start_error, null has
// to hold the place: [false, 0, null, true].
template <>
struct Record<ServerStatus> {
  static constexpr std::string_view name = "ServerStatus";
  static constexpr auto fields =
      std::make_tuple(field("ready", &ServerStatus::ready), field("port", &ServerStatus::port),
                      field("start_error", &ServerStatus::start_error, opt_tail),
                      field("model_missing", &ServerStatus::model_missing, def));
};

// One of three structs named StorageStatus, with StorageLocked and StorageKeyReplaced. The name
// cannot tell them apart, so the choice between them has to be made outside these descriptions.
// The empty tuple is needed all the same, since described_record asks for a fields member.
template <>
struct Record<StorageEncrypted> {
  static constexpr std::string_view name = "StorageStatus";
  static constexpr auto fields = std::tuple<>();
};

// reason is required, so this alternative cannot be read without one.
template <>
struct Record<StorageLocked> {
  static constexpr std::string_view name = "StorageStatus";
  static constexpr auto fields = std::make_tuple(field("reason", &StorageLocked::reason));
};

// Both fields are required; neither moved nor folder can be left out when there is nothing to say.
template <>
struct Record<StorageKeyReplaced> {
  static constexpr std::string_view name = "StorageStatus";
  static constexpr auto fields =
      std::make_tuple(field("moved", &StorageKeyReplaced::moved), field("folder", &StorageKeyReplaced::folder));
};

// id and name stand next to each other, and their order alone tells them apart in the array form.
template <>
struct Record<AudioDeviceInfo> {
  static constexpr std::string_view name = "AudioDeviceInfo";
  static constexpr auto fields =
      std::make_tuple(field("id", &AudioDeviceInfo::id), field("name", &AudioDeviceInfo::name),
                      field("is_default", &AudioDeviceInfo::is_default));
};

// ---- model setup ----

template <>
struct Record<ModelInfo> {
  static constexpr std::string_view name = "ModelInfo";
  static constexpr auto fields =
      std::make_tuple(field("path", &ModelInfo::path), field("filename", &ModelInfo::filename),
                      field("size_bytes", &ModelInfo::size_bytes));
};

// The key here is size_mb, while ModelInfo has size_bytes, so the two sizes need converting before
// they are compared. installed_path is opt although it comes last: the array form keeps all seven
// elements, with null for a model that has no path.
template <>
struct Record<RecommendedModel> {
  static constexpr std::string_view name = "RecommendedModel";
  static constexpr auto fields = std::make_tuple(
      field("id", &RecommendedModel::id), field("filename", &RecommendedModel::filename),
      field("size_mb", &RecommendedModel::size_mb), field("url", &RecommendedModel::url),
      field("label", &RecommendedModel::label), field("installed", &RecommendedModel::installed),
      field("installed_path", &RecommendedModel::installed_path, opt));
};

// The two paths are opt in the middle of the tuple. In the array form null holds their places, so
// that the fields after them keep their positions and the array keeps its ten elements.
template <>
struct Record<SetupStatus> {
  static constexpr std::string_view name = "SetupStatus";
  static constexpr auto fields = std::make_tuple(
      field("homebrew_installed", &SetupStatus::homebrew_installed),
      field("homebrew_path", &SetupStatus::homebrew_path, opt),
      field("homebrew_install_command", &SetupStatus::homebrew_install_command),
      field("whisper_cpp_install_command", &SetupStatus::whisper_cpp_install_command),
      field("whisper_server_installed", &SetupStatus::whisper_server_installed),
      field("whisper_server_path", &SetupStatus::whisper_server_path, opt),
      field("models_dir", &SetupStatus::models_dir), field("installed_models", &SetupStatus::installed_models),
      field("recommended", &SetupStatus::recommended), field("ready", &SetupStatus::ready));
};

// The names are the exact JSON spelling, underscore included; renaming an enumerator in C++ does
// not change the text, but editing a string here does.
template <>
struct Enum<InstallTarget> {
  static constexpr std::array<std::pair<std::string_view, InstallTarget>, 2> names{{
      {"homebrew", InstallTarget::homebrew},
      {"whisper_cpp", InstallTarget::whisper_cpp},
  }};
};

// total may be null when no full size is given, so a user of this record cannot count on working
// out a percentage. The array form is then ["some-id", 4096, null], still three elements.
template <>
struct Record<DownloadProgress> {
  static constexpr std::string_view name = "DownloadProgress";
  static constexpr auto fields =
      std::make_tuple(field("id", &DownloadProgress::id), field("downloaded", &DownloadProgress::downloaded),
                      field("total", &DownloadProgress::total, opt));
};

// id comes first here as in DownloadProgress and DownloadError, so the three can be matched to one
// download by the same key.
template <>
struct Record<DownloadComplete> {
  static constexpr std::string_view name = "DownloadComplete";
  static constexpr auto fields = std::make_tuple(field("id", &DownloadComplete::id),
                                                 field("installed_path", &DownloadComplete::installed_path));
};

template <>
struct Record<DownloadError> {
  static constexpr std::string_view name = "DownloadError";
  static constexpr auto fields =
      std::make_tuple(field("id", &DownloadError::id), field("error", &DownloadError::error));
};

// ---- transcripts, analysis, downloader ----

template <>
struct Record<Word> {
  static constexpr std::string_view name = "Word";
  static constexpr auto fields = std::make_tuple(field("start_ms", &Word::start_ms),
                                                 field("end_ms", &Word::end_ms), field("text", &Word::text));
};

// words is required: a segment without any must still carry the key, unlike the reply records
// further down, whose lists may be missing.
template <>
struct Record<Segment> {
  static constexpr std::string_view name = "Segment";
  static constexpr auto fields =
      std::make_tuple(field("start_ms", &Segment::start_ms), field("end_ms", &Segment::end_ms),
                      field("text", &Segment::text), field("words", &Segment::words));
};

// Seven elements are needed in the array form and up to three more may follow. A transcript with a
// source_url but neither audio nor waveform needs two nulls before the URL, because a tail can
// only be cut from its end.
template <>
struct Record<Transcript> {
  static constexpr std::string_view name = "Transcript";
  static constexpr auto fields = std::make_tuple(
      field("id", &Transcript::id), field("filename", &Transcript::filename),
      field("language", &Transcript::language), field("duration_ms", &Transcript::duration_ms),
      field("created_at", &Transcript::created_at), field("engine", &Transcript::engine),
      field("segments", &Transcript::segments), field("audio_path", &Transcript::audio_path, opt_tail),
      field("waveform", &Transcript::waveform, opt_tail), field("source_url", &Transcript::source_url, opt_tail));
};

// The first six fields match Transcript in key and order; then segment_count and has_audio stand
// where the full record has its segments and audio_path. source_url is opt here but opt_tail in
// Transcript, so this array form needs all nine elements, with null for a missing URL.
template <>
struct Record<TranscriptMeta> {
  static constexpr std::string_view name = "TranscriptMeta";
  static constexpr auto fields = std::make_tuple(
      field("id", &TranscriptMeta::id), field("filename", &TranscriptMeta::filename),
      field("language", &TranscriptMeta::language), field("duration_ms", &TranscriptMeta::duration_ms),
      field("created_at", &TranscriptMeta::created_at), field("engine", &TranscriptMeta::engine),
      field("segment_count", &TranscriptMeta::segment_count), field("has_audio", &TranscriptMeta::has_audio),
      field("source_url", &TranscriptMeta::source_url, opt));
};

// Same layout as HistoryDiskUsage except for the first key, so in the array form the two look
// alike and only the context tells which one was sent.
template <>
struct Record<TranscriptsDiskUsage> {
  static constexpr std::string_view name = "TranscriptsDiskUsage";
  static constexpr auto fields = std::make_tuple(
      field("transcripts_json_bytes", &TranscriptsDiskUsage::transcripts_json_bytes),
      field("audio_bytes", &TranscriptsDiskUsage::audio_bytes),
      field("audio_file_count", &TranscriptsDiskUsage::audio_file_count),
      field("total_bytes", &TranscriptsDiskUsage::total_bytes),
      field("disk_free_bytes", &TranscriptsDiskUsage::disk_free_bytes));
};

template <>
struct Record<AudioAnalysis> {
  static constexpr std::string_view name = "AudioAnalysis";
  static constexpr auto fields =
      std::make_tuple(field("duration_ms", &AudioAnalysis::duration_ms), field("peaks", &AudioAnalysis::peaks));
};

template <>
struct Record<DownloaderStatus> {
  static constexpr std::string_view name = "DownloaderStatus";
  static constexpr auto fields =
      std::make_tuple(field("version", &DownloaderStatus::version), field("updated", &DownloaderStatus::updated));
};

template <>
struct Enum<YoutubeStage> {
  static constexpr std::array<std::pair<std::string_view, YoutubeStage>, 2> names{{
      {"downloading", YoutubeStage::downloading},
      {"transcribing", YoutubeStage::transcribing},
  }};
};

// stage is written by name through Enum<YoutubeStage>, so a new stage needs its entry there as
// well. fraction may be absent, as in ["some-job", "transcribing", null].
template <>
struct Record<YoutubeProgress> {
  static constexpr std::string_view name = "YoutubeProgress";
  static constexpr auto fields =
      std::make_tuple(field("job_id", &YoutubeProgress::job_id), field("stage", &YoutubeProgress::stage),
                      field("fraction", &YoutubeProgress::fraction, opt));
};

// ---- engine replies ----

template <>
struct Record<GroqSegment> {
  static constexpr std::string_view name = "GroqSegment";
  static constexpr auto fields = std::make_tuple(
      field("start", &GroqSegment::start), field("end", &GroqSegment::end), field("text", &GroqSegment::text));
};

// The text comes first and its key is word, whereas Word above puts the times first and calls it
// text; the two array forms are not interchangeable.
template <>
struct Record<GroqWord> {
  static constexpr std::string_view name = "GroqWord";
  static constexpr auto fields = std::make_tuple(field("word", &GroqWord::word), field("start", &GroqWord::start),
                                                 field("end", &GroqWord::end));
};

// With all three defaulted, an empty object reads as a duration of 0 with no segments and no
// words. The leniency ends at this level: a segment that does occur must have its start, end and
// text.
template <>
struct Record<GroqVerboseResponse> {
  static constexpr std::string_view name = "GroqVerboseResponse";
  static constexpr auto fields = std::make_tuple(field("duration", &GroqVerboseResponse::duration, def),
                                                 field("segments", &GroqVerboseResponse::segments, def),
                                                 field("words", &GroqVerboseResponse::words, def));
};

template <>
struct Record<LocalSegment> {
  static constexpr std::string_view name = "LocalSegment";
  static constexpr auto fields = std::make_tuple(
      field("start", &LocalSegment::start), field("end", &LocalSegment::end), field("text", &LocalSegment::text));
};

// Has no words list, unlike GroqVerboseResponse; a words key in the local server's reply is
// skipped like other unlisted keys.
template <>
struct Record<LocalVerboseResponse> {
  static constexpr std::string_view name = "LocalVerboseResponse";
  static constexpr auto fields = std::make_tuple(field("duration", &LocalVerboseResponse::duration, def),
                                                 field("segments", &LocalVerboseResponse::segments, def));
};

// ---- account ----

template <>
struct Record<AuthChecking> {
  static constexpr std::string_view name = "AuthStatus";
  static constexpr auto fields = std::tuple<>();
};

template <>
struct Record<AuthSignedOut> {
  static constexpr std::string_view name = "AuthStatus";
  static constexpr auto fields = std::tuple<>();
};

template <>
struct Record<AuthOffline> {
  static constexpr std::string_view name = "AuthStatus";
  static constexpr auto fields = std::tuple<>();
};

// The only AuthStatus alternative with data, and both fields are required: a signed-in status
// without local_transcription is not filled with a default.
template <>
struct Record<AuthSignedIn> {
  static constexpr std::string_view name = "AuthStatus";
  static constexpr auto fields = std::make_tuple(field("email", &AuthSignedIn::email),
                                                 field("local_transcription", &AuthSignedIn::local_transcription));
};

template <>
struct Enum<SignInProvider> {
  static constexpr std::array<std::pair<std::string_view, SignInProvider>, 2> names{{
      {"google", SignInProvider::google},
      {"apple", SignInProvider::apple},
  }};
};

// Defaulted, so metadata without the key keeps the initial value of the struct.
template <>
struct Record<AppMetadata> {
  static constexpr std::string_view name = "AppMetadata";
  static constexpr auto fields = std::make_tuple(field("local_transcription", &AppMetadata::local_transcription, def));
};

// Defaults stack up here: an empty user object is accepted and leaves both members at their
// initial values, and so is one whose app_metadata is an empty object.
template <>
struct Record<TokenUser> {
  static constexpr std::string_view name = "TokenUser";
  static constexpr auto fields =
      std::make_tuple(field("email", &TokenUser::email, def), field("app_metadata", &TokenUser::app_metadata, def));
};

// user itself must occur, even though everything inside it may be missing: "user": {} is enough,
// but leaving out the key is not.
template <>
struct Record<TokenResponse> {
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields = std::make_tuple(
      field("access_token", &TokenResponse::access_token), field("refresh_token", &TokenResponse::refresh_token),
      field("expires_in", &TokenResponse::expires_in), field("user", &TokenResponse::user));
};

// error_code is optional, so an error body without it can still be read, and the caller has to
// handle an absent code.
template <>
struct Record<ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::make_tuple(field("error_code", &ErrorResponse::error_code, opt));
};

// A session stored without local_transcription still reads, with the initial value of the struct.
// As the last field it may also be missing from the array form, which then has three elements.
template <>
struct Record<StoredSession> {
  static constexpr std::string_view name = "StoredSession";
  static constexpr auto fields = std::make_tuple(
      field("refresh_token", &StoredSession::refresh_token), field("email", &StoredSession::email),
      field("verified_at", &StoredSession::verified_at),
      field("local_transcription", &StoredSession::local_transcription, def));
};

}  // namespace records
