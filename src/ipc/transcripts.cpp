// The transcripts store's commands and the whole-file transcription commands.
#include "media/file_transcription.hpp"
#include "ipc/mod.hpp"
#include "app/state.hpp"
#include "store/transcripts.hpp"

namespace ipc {

void register_transcript_commands(CommandTable& t) {
  t.add("list_transcripts", Kind::sync, [](Ctx& c) { return transcripts::list_transcripts(c.state.data_dir); });

  // An id is looked up under the data directory on each call; the closures keep nothing between
  // calls.
  t.add("get_transcript", Kind::sync, {"id"},
        [](Ctx& c, std::string id) { return transcripts::get_transcript(c.state.data_dir, id); });

  t.add("delete_transcript", Kind::sync, {"id"},
        [](Ctx& c, std::string id) { return transcripts::delete_transcript(c.state.data_dir, id); });

  t.add("get_transcripts_disk_usage", Kind::sync,
        [](Ctx& c) { return transcripts::get_transcripts_disk_usage(c.state.data_dir); });

  // Only peaks may be missing or null, and then arrives as an empty optional. A request with just
  // a path is refused over language, the first missing key in parameter order.
  t.add("transcribe_file_verbose", Kind::async, {"path", "language", "peaks"},
        [](Ctx& c, std::string path, std::string language, std::optional<std::vector<float>> peaks) {
          return transcripts::transcribe_file_verbose(c.state, path, std::move(language), std::move(peaks),
                                                      c.stop);
        });

  t.add("transcribe_file", Kind::async, {"path"},
        [](Ctx& c, std::string path) { return transcripts::transcribe_file(c.state, path, c.stop); });

  // RawBytes makes the reply travel as base64; a plain string would be written as a JSON value.
  t.add("read_audio_bytes", Kind::async, {"path"},
        [](Ctx& c, std::string path) -> std::expected<RawBytes, std::string> {
          auto bytes = transcripts::read_audio_bytes(c.state, path);
          if (!bytes) return std::unexpected(bytes.error());
          // Built from the range, so zero bytes are kept. The whole content is copied in memory,
          // and base64 then turns each 3 bytes into 4 characters.
          return RawBytes{std::string(bytes->begin(), bytes->end())};
        });
}

}  // namespace ipc
