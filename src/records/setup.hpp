#pragma once
// Model setup records: installed models, the recommended table rows, the setup status and the
// download events.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ModelInfo {
  std::string path;
  std::string filename;
  std::uint64_t size_bytes = 0;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct RecommendedModel {
  std::string id;
  std::string filename;
  std::uint64_t size_mb = 0;
  std::string url;
  std::string label;
  bool installed = false;
  std::optional<std::string> installed_path;
  // Expected SHA-256 of the file (64 lower-case hex digits); kept in memory, never serialised.
  std::string sha256;

  friend bool operator==(const RecommendedModel&, const RecommendedModel&) = default;
};

struct SetupStatus {
  bool homebrew_installed = false;
  std::optional<std::string> homebrew_path;
  std::string homebrew_install_command;
  std::string whisper_cpp_install_command;
  bool whisper_server_installed = false;
  std::optional<std::string> whisper_server_path;
  std::string models_dir;
  std::vector<ModelInfo> installed_models;
  std::vector<RecommendedModel> recommended;
  bool ready = false;

  friend bool operator==(const SetupStatus&, const SetupStatus&) = default;
};

// The argument `target` of open_install_in_terminal: "homebrew" or "whisper_cpp".
enum class InstallTarget { homebrew, whisper_cpp };

// Payload of "setup:download_progress".
struct DownloadProgress {
  std::string id;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// Payload of "setup:download_complete".
struct DownloadComplete {
  std::string id;
  std::string installed_path;

  friend bool operator==(const DownloadComplete&, const DownloadComplete&) = default;
};

// Payload of "setup:download_error".
struct DownloadError {
  std::string id;
  std::string error;

  friend bool operator==(const DownloadError&, const DownloadError&) = default;
};
