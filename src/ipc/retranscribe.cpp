// Transcribing a history entry's saved recording again.
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "dictation/transcribe_recording.hpp"

namespace ipc {

void register_retranscribe_commands(CommandTable& t) {
  t.add("retranscribe_entry", Kind::async, {"id"},
        [](Ctx& c, std::string id) -> std::expected<TranscribeResult, std::string> {
          return retranscribe_entry(c.state.shared_from_this(), id, c.stop);
        });
}

}  // namespace ipc
