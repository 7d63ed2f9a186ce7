// The history and storage commands, wired to the store in the application state.
#include "store/history.hpp"

#include "ipc/mod.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "store/vault.hpp"

namespace ipc {

namespace {

// Setup always builds the store; a state without one (a test's) answers as an empty, unsaved history.
HistoryStore* store_of(Ctx& c) { return c.state.history.get(); }

constexpr std::string_view kNoHistory = "The history isn't available.";

}  // namespace

void register_history_commands(CommandTable& t) {
  t.add("get_history", Kind::sync, [](Ctx& c) {
    HistoryStore* s = store_of(c);
    return s ? history::get_history(*s) : std::vector<HistoryEntry>{};
  });

  // The page reads the list a page at a time off the main thread: a long list never holds up the window, and
  // no single reply is the size of the whole history.
  t.add("get_history_page", Kind::async, {"offset", "limit"},
        [](Ctx& c, std::uint64_t offset, std::uint32_t limit) {
          HistoryStore* s = store_of(c);
          return s ? history::get_history_page(*s, offset, limit) : HistoryPage{};
        });

  t.add("delete_entry", Kind::sync, {"id"}, [](Ctx& c, std::string id) -> std::expected<bool, std::string> {
    HistoryStore* s = store_of(c);
    return s ? history::delete_entry(*s, id) : false;
  });

  t.add("clear_history", Kind::sync, [](Ctx& c) -> std::expected<void, std::string> {
    if (HistoryStore* s = store_of(c)) return history::clear_history(*s);
    return {};
  });

  t.add("get_entry_audio_path", Kind::sync, {"id"}, [](Ctx& c, std::string id) {
    HistoryStore* s = store_of(c);
    return s ? history::get_entry_audio_path(*s, id) : std::nullopt;
  });

  t.add("share_entry_audio", Kind::async, {"id"}, [](Ctx& c, std::string id) -> std::expected<void, std::string> {
    HistoryStore* s = store_of(c);
    if (!s) return std::unexpected(std::string(kNoHistory));
    AppHandle& app = c.app;
    return history::share_entry_audio(*s, id, [&app](const std::filesystem::path& p) {
      return reveal_audio_file(app, p);
    });
  });

  t.add("get_history_disk_usage", Kind::sync, [](Ctx& c) {
    if (HistoryStore* s = store_of(c)) return history::get_history_disk_usage(*s, c.state.data_dir);
    return history::disk_usage(c.state.data_dir, c.state.audio_roots.front());
  });

  t.add("storage_status", Kind::sync, [](Ctx&) { return vault::storage_status(); });
}

}  // namespace ipc
