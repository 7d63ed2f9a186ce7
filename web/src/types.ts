// Records exchanged with the native side, in the JSON forms it writes and reads.

export interface Settings {
  model_path: string;
  language: string;
  threads: number;
  prompt: string | null;
  auto_copy: boolean;
  notify_on_done: boolean;
  hotkey: string;
  input_device: string | null;
  cloud_provider: "none" | "groq" | string;
  floating_recorder: boolean;
  /** Sent only: null keeps the stored key, "" deletes it, any other text replaces it. Never answered. */
  cloud_api_key?: string | null;
}

export interface SettingsResponse {
  settings: Settings;
  has_cloud_api_key: boolean;
  settings_requires_restart: boolean;
  engine_start_error: string | null;
}

export interface HistoryEntry {
  id: string;
  text: string;
  created_at: string;
  duration_ms: number;
  audio_path: string | null;
  waveform: number[] | null;
  error: string | null;
}

export interface TranscribeResult {
  entry: HistoryEntry;
}

export interface LimitReached {
  entry: HistoryEntry | null;
  error: string | null;
}

/** One page of the history (get_history_page): entries from an offset on, and the whole list's length. */
export interface HistoryPage {
  entries: HistoryEntry[];
  total: number;
}

export interface HistoryDiskUsage {
  history_json_bytes: number;
  audio_bytes: number;
  audio_file_count: number;
  total_bytes: number;
  disk_free_bytes: number;
}

export interface RecorderStatus {
  recording_ms: number | null;
  transcribing: boolean;
}

export interface MicStatus {
  granted: boolean;
  checked: boolean;
}

export interface ServerStatus {
  ready: boolean;
  port: number;
  /** The last failed start of the local engine, kept until the next start or stop. */
  start_error?: string | null;
  /** The last start found no model file; nothing runs until one turns up. */
  model_missing?: boolean;
}

export type StorageStatus =
  | { kind: "encrypted" }
  | { kind: "locked"; reason: string }
  | { kind: "key_replaced"; moved: number; folder: string };

export type AuthStatus =
  | { kind: "checking" }
  | { kind: "signed_out" }
  | { kind: "offline" }
  | { kind: "signed_in"; email: string; local_transcription: boolean };

export type AuthKind = AuthStatus["kind"];

export type SignInProvider = "google" | "apple";

export interface ModelInfo {
  path: string;
  filename: string;
  size_bytes: number;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  is_default: boolean;
}

export interface RecommendedModel {
  id: string;
  filename: string;
  size_mb: number;
  url: string;
  label: string;
  installed: boolean;
  installed_path: string | null;
}

export interface SetupStatus {
  homebrew_installed: boolean;
  homebrew_path: string | null;
  homebrew_install_command: string;
  whisper_cpp_install_command: string;
  whisper_server_installed: boolean;
  whisper_server_path: string | null;
  models_dir: string;
  installed_models: ModelInfo[];
  recommended: RecommendedModel[];
  ready: boolean;
}

export type InstallTarget = "homebrew" | "whisper_cpp";

export type PhoneSettingsPage = "accessibility" | "app_info" | "shortcuts_app";

export interface Word {
  start_ms: number;
  end_ms: number;
  text: string;
}

export interface Segment {
  start_ms: number;
  end_ms: number;
  text: string;
  words: Word[] | null;
}

export interface Transcript {
  id: string;
  filename: string;
  language: string;
  duration_ms: number;
  created_at: string;
  engine: string;
  segments: Segment[];
  audio_path: string | null;
  waveform: number[] | null;
  source_url: string | null;
}

export interface TranscriptMeta {
  id: string;
  filename: string;
  language: string;
  duration_ms: number;
  created_at: string;
  engine: string;
  segment_count: number;
  has_audio: boolean;
  source_url: string | null;
}

export interface TranscriptsDiskUsage {
  transcripts_json_bytes: number;
  audio_bytes: number;
  audio_file_count: number;
  total_bytes: number;
  disk_free_bytes: number;
}

export interface AudioAnalysis {
  duration_ms: number;
  peaks: number[];
}

export interface YoutubeProgress {
  job_id: string;
  stage: "downloading" | "transcribing";
  fraction: number | null;
}

export interface DownloaderStatus {
  version: string;
  updated: boolean;
}

export interface DownloadProgressPayload {
  id: string;
  downloaded: number;
  total: number | null;
}

export interface DownloadCompletePayload {
  id: string;
  installed_path: string;
}

export interface DownloadErrorPayload {
  id: string;
  error: string;
}
