/*
 * Reports what local transcription still needs and carries out small set-up actions.
 * setup_status_in probes the disk afresh on each call for Homebrew, the server executable and the
 * model files, then marks the catalog rows that are present. Deleting a model accepts only a bare
 * file name inside the models folder. Installation is left to the user's Terminal, which is opened
 * through osascript with a ready command.
 */
#include "engines/setup_status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "desktop/desktop.hpp"
#include "platform/format.hpp"
#include "platform/process.hpp"
#include "store/models.hpp"
#include "store/storage.hpp"
#include "engines/server.hpp"

namespace setup {

namespace {

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool metadata_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// osascript normally ends at once; a hung one is killed rather than freezing the window.
constexpr std::chrono::milliseconds kOsascriptLimit{10'000};

}  // namespace

std::string homebrew_install_command() {
  // The $(...) part stays plain text here; the shell in Terminal expands it when the command runs.
  return fmtx::format("/bin/bash -c \"$(curl -fsSL {})\"", HOMEBREW_INSTALL_SCRIPT_URL);
}

std::vector<ModelInfo> list_models() { return list_models_in(models_dir()); }

std::expected<bool, std::string> delete_model_in(const std::filesystem::path& dir, std::string_view filename) {
  // A bare name only: no folder part (either slash), no NUL that would cut the path short, ".bin" at the end.
  bool bare = !filename.empty() && filename.find('/') == std::string_view::npos &&
              filename.find('\\') == std::string_view::npos && filename.find('\0') == std::string_view::npos &&
              filename != "." && filename != "..";
  // "base.bin" passes, while "../base.bin" fails on the slash and "base.txt" on its ending.
  if (!bare || !filename.ends_with(".bin")) return std::unexpected(fmtx::format("not a model file: {}", filename));
  std::filesystem::path target = dir / std::string(filename);
  // A file that is already gone answers false rather than an error.
  if (!metadata_readable(target)) return false;
  if (::unlink(target.c_str()) != 0) return std::unexpected(fmtx::format("delete failed: {}", std::strerror(errno)));
  return true;
}

std::expected<bool, std::string> delete_model(std::string_view filename) { return delete_model_in(models_dir(), filename); }

SetupStatus setup_status_in(const std::filesystem::path& dir, const ModelCatalog& catalog) {
  SetupStatus s;
  for (const char* brew : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
    if (metadata_readable(brew)) {
      s.homebrew_path = brew;
      break;
    }
  }
  s.homebrew_installed = s.homebrew_path.has_value();
  s.homebrew_install_command = homebrew_install_command();
  s.whisper_cpp_install_command = std::string(WHISPER_CPP_INSTALL_COMMAND);
  // A failed lookup is no error here: its text is dropped and the server is simply reported as not
  // installed.
  if (auto server = whisper::locate_server_binary()) {
    s.whisper_server_installed = true;
    s.whisper_server_path = storage::path_text(*server);
  }
  s.models_dir = storage::path_text(dir);
  s.installed_models = list_models_in(dir);
  for (const auto& row : catalog.rows) {
    RecommendedModel r = row;
    // Installed marks come only from the folder listing, so whatever the catalog row carried is
    // cleared first. A row matches by its exact file name.
    r.installed = false;
    r.installed_path.reset();
    for (const auto& m : s.installed_models) {
      if (m.filename == row.filename) {
        r.installed = true;
        r.installed_path = m.path;
        break;
      }
    }
    s.recommended.push_back(std::move(r));
  }
  // Any installed model counts, recommended or not. Homebrew is not required, being just one way
  // to get the server.
  s.ready = s.whisper_server_installed && !s.installed_models.empty();
  return s;
}

SetupStatus get_setup_status() { return setup_status_in(models_dir(), model_catalog()); }

// The command becomes an AppleScript string literal, so it must be quoted: the Homebrew command
// contains double quotes that would otherwise end the literal early.
std::string terminal_script(std::string_view command) {
  return fmtx::format("tell application \"Terminal\"\n  activate\n  do script {}\nend tell",
                      desktop::applescript_quote(command));
}

std::expected<void, std::string> open_install_in_terminal(InstallTarget target) {
  std::string command =
      target == InstallTarget::whisper_cpp ? std::string(WHISPER_CPP_INSTALL_COMMAND) : homebrew_install_command();
  platform::SpawnOptions opts;
  // The script travels as one argument, with no shell in between to interpret its quotes or line
  // breaks.
  opts.argv = {"osascript", "-e", terminal_script(command)};
  opts.stdout_mode = platform::Stdio::Null;
  opts.stderr_mode = platform::Stdio::Null;
  opts.kill_on_drop = true;
  auto child = platform::spawn(opts);
  if (!child) return std::unexpected(fmtx::format("osascript failed: {}", child.error()));
  auto ended = child->wait(kOsascriptLimit);
  // A wait that answers false means osascript is still running after 10 seconds; it is then
  // killed, with up to one more second to collect it.
  if (ended && !*ended) (void)child->kill_and_wait(std::chrono::milliseconds(1'000));
  return {};
}

}  // namespace setup
