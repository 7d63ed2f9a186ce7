// Commands over audio files the page names: the path is authorised first, then the body works on its
// canonical form.
#include "audio/analyze.hpp"
#include "ipc/mod.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"

namespace ipc {

void register_audio_file_commands(CommandTable& t) {
  t.add("analyze_audio_file", Kind::async, {"path"},
        [](Ctx& c, std::string path) -> std::expected<AudioAnalysis, std::string> {
          auto canonical = authorize_path(c.state, path);
          if (!canonical) return std::unexpected(canonical.error());
          return audio_analyze::analyze_audio_file(*canonical);
        });
}

}  // namespace ipc
