#pragma once
// Small status replies: recorder, microphone, local server, storage, input devices.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct RecorderStatus {
  std::optional<std::uint64_t> recording_ms;
  bool transcribing = false;

  friend bool operator==(const RecorderStatus&, const RecorderStatus&) = default;
};

struct MicStatus {
  bool granted = false;
  bool checked = false;

  friend bool operator==(const MicStatus&, const MicStatus&) = default;
};

struct ServerStatus {
  bool ready = false;
  std::uint16_t port = 0;
  // The last start of the local server that failed, kept until the next start or stop, so that a page that
  // looks only later (after a reload, or mounted after the event) still learns of it.
  std::optional<std::string> start_error;
  // The last start found no model file at the configured path: nothing runs until a model turns up.
  bool model_missing = false;

  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};

// StorageStatus: written as {"kind":"encrypted"}, {"kind":"locked","reason":...},
// {"kind":"key_replaced","moved":N,"folder":...}.
struct StorageEncrypted {
  static constexpr std::string_view kind = "encrypted";
  friend bool operator==(const StorageEncrypted&, const StorageEncrypted&) = default;
};
struct StorageLocked {
  static constexpr std::string_view kind = "locked";
  std::string reason;
  friend bool operator==(const StorageLocked&, const StorageLocked&) = default;
};
struct StorageKeyReplaced {
  static constexpr std::string_view kind = "key_replaced";
  std::uint32_t moved = 0;
  std::string folder;
  friend bool operator==(const StorageKeyReplaced&, const StorageKeyReplaced&) = default;
};
using StorageStatus = std::variant<StorageEncrypted, StorageLocked, StorageKeyReplaced>;

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};
