// transcribe_youtube, get_downloader_status and update_downloader.
#include "media/downloader.hpp"
#include "ipc/mod.hpp"
#include "runtime/task.hpp"
#include "app/state.hpp"
#include "media/youtube.hpp"

namespace ipc {

void register_youtube_commands(CommandTable& t) {
  // The names follow the order of the lambda's parameters after `c`, so the two lists have to
  // change together.
  t.add("transcribe_youtube", Kind::async, {"url", "language", "jobId"},
        [](Ctx& c, std::string url, std::string language, std::string job_id) {
          return youtube::transcribe_video(c.app, c.state, url, std::move(language), std::move(job_id), c.stop);
        });

  t.add("get_downloader_status", Kind::async, [](Ctx& c) { return youtube::downloader_status(c.state.data_dir); });

  // The config is built on each call, not at registration, so test builds read their environment
  // variables afresh every time.
  t.add("update_downloader", Kind::async, [](Ctx& c) {
    return youtube::update_downloader(c.state.data_dir, youtube::default_update_config());
  });
}

}  // namespace ipc
