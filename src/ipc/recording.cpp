// The recording commands: start, stop, cancel and the small recording and microphone queries.
#include "app/app.hpp"
#include "ipc/mod.hpp"
#include "dictation/recording.hpp"
#include "app/state.hpp"
#include "engines/state_engine.hpp"

namespace ipc {

void register_recording_commands(CommandTable& t) {
  // No recording can exist before the first command, so the engines' shutdown gets its release step here:
  // a recording running at sign-out or when going offline is kept, to be transcribed again later.
  state::set_release_recording(
      [](AppHandle& app, AppState& s) { (void)recording::stop_and_keep_as_interrupted(app, s); });

  t.add("start_recording", Kind::sync, [](Ctx& c) { return start_recording(c.app, c.state); });
  t.add("stop_recording", Kind::async, [](Ctx& c) { return stop_recording(c.app, c.state); });
  t.add("cancel_recording", Kind::async, [](Ctx& c) { cancel_recording(c.app, c.state); });
  t.add("keep_interrupted_recording", Kind::async, [](Ctx& c) { return keep_interrupted_recording(c.app, c.state); });
  t.add("recording_level", Kind::sync, [](Ctx&) { return recording_level(); });
  t.add("recorder_status", Kind::sync, [](Ctx& c) { return recorder_status(c.state); });
  t.add("mic_status", Kind::sync, [](Ctx& c) { return mic_status(c.state); });
  t.add("check_mic", Kind::sync, [](Ctx& c) { return check_mic(c.state); });
  t.add("list_input_devices", Kind::sync, [](Ctx& c) { return list_input_devices(c.state); });
}

}  // namespace ipc
