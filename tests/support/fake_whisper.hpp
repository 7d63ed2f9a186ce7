#pragma once
// Starts the stand-in whisper-server executable with a control file, as the engine would, and publishes its
// endpoint in the state the way a running engine does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "app/state.hpp"
#include "engines/server.hpp"

namespace support {

using nlohmann::json;

inline const std::string kFakeWhisperToken(64, 'a');

// The stand-in server, started by hand with a control file; its endpoint is published in the state as a
// running engine would publish it.
class FakeWhisper {
 public:
  FakeWhisper(const std::filesystem::path& dir, const json& control) : model_(dir / "model.json") {
    std::ofstream(model_) << control.dump();
    std::string exe = std::string(VC_TEST_BIN_DIR) + "/fakes/whisper-server";
    if (!std::filesystem::exists(exe)) {
      ADD_FAILURE() << exe << " is missing: build the fake_whisper-server target";
      return;
    }
    platform::SpawnOptions o;
    o.argv = {exe, "-m", model_.string(), "-l", "en", "-t", "2", "--port", "0", "--host", "127.0.0.1"};
    o.env = {{"WHISPER_SERVER_TOKEN", kFakeWhisperToken}};
    o.stdout_mode = platform::Stdio::Pipe;
    o.kill_on_drop = true;
    auto child = platform::spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    reader_.emplace(child_->take_stdout());
    while (auto line = reader_->next()) {
      if (!*line) break;
      if (auto p = whisper::parse_listening_line(**line)) {
        port_ = *p;
        break;
      }
    }
    if (port_ == 0) ADD_FAILURE() << "the stand-in never listened";
  }

  void publish(AppState& state, std::string token = kFakeWhisperToken) const {
    {
      std::unique_lock lock(state.server_endpoint_m);
      state.server_endpoint = ServerEndpoint{std::move(token), port_};
    }
    std::lock_guard lock(state.server_ready_m);
    state.server_ready = true;
  }

  // What the stand-in received, one object per /inference request.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(model_.string() + ".requests");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }

  static std::vector<std::string> names(const json& request) {
    std::vector<std::string> out;
    for (const auto& f : request["fields"]) out.push_back(f["name"].get<std::string>());
    return out;
  }

 private:
  std::filesystem::path model_;
  std::optional<platform::Child> child_;
  std::optional<platform::LineReader> reader_;
  std::uint16_t port_ = 0;
};

}  // namespace support
