/*
 * Hands files, folders and addresses to the desktop through GIO. open_path and open_url check
 * their input and end in launch_default, which takes a URI; file_uri makes one from an absolute
 * path. reveal_file first asks the file manager over the session bus and falls back to open_path
 * on the parent folder when there is no bus or the call fails. Small deleters tie GLib's objects
 * to unique_ptr, so early returns release them.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/format.hpp"

namespace platform {
namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
struct ObjectUnref {
  void operator()(gpointer o) const {
    if (o) g_object_unref(o);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::string message_of(const GError* e) { return (e && e->message) ? e->message : "unknown error"; }

std::expected<std::string, std::string> file_uri(const std::filesystem::path& path) {
  std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, GFree> uri(g_file_get_uri(file.get()));
  if (!uri) return std::unexpected(std::string("the path cannot be written as a file address"));
  return std::string(uri.get());
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  // Takes ownership before the result is tested, so the error is freed on either path.
  ErrorPtr err(raw);
  if (!ok) return std::unexpected(message_of(err.get()));
  return {};
}

}  // namespace

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  // The C calls below stop at the first zero byte, so a path containing one would name a
  // different, shorter path. It is reported as not found instead.
  if (path.empty() || path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::error_code(ENOENT, std::generic_category()).message());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // A file URI needs an absolute path; a relative one is resolved against the current working
  // directory.
  auto abs = std::filesystem::absolute(path);
  auto uri = file_uri(abs);
  if (!uri) return std::unexpected(uri.error());
  return launch_default(*uri);
}

std::expected<void, std::string> open_url(std::string_view url) {
  std::string text(url);
  // A URI holds no spaces or control characters (GLib's check lets them through), so nothing odd reaches
  // a handler's command line.
  bool clean = !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes of non-ASCII text could be negative where char is signed, and would
    // be refused as control characters.
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
  GError* raw = nullptr;
  // When the character check fails, GLib isn't called and raw stays null, which selects the
  // message without details.
  if (!clean || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, &raw)) {
    ErrorPtr err(raw);
    return std::unexpected(err ? "invalid address: " + message_of(err.get()) : std::string("invalid address"));
  }
  return launch_default(text);
}

std::expected<void, std::string> reveal_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  if (path.empty() || path.native().find('\0') != std::string::npos) {
    return std::unexpected(std::error_code(ENOENT, std::generic_category()).message());
  }
  auto abs = std::filesystem::absolute(path);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  auto uri = file_uri(abs);
  if (!uri) return std::unexpected(uri.error());

  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr bus_err(raw);
  if (bus) {
    // A session bus that goes away must not end the program.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri->c_str());
    // GLib expects the error pointer to be null on entry to each call.
    raw = nullptr;
    // The message takes over the builder's contents and the call consumes the message, so only the
    // reply needs releasing. The timeout is raised to at least 1 ms because GDBus reads -1 as its
    // own default, not as a short wait.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::max<long long>(1, timeout.count())), nullptr, &raw);
    ErrorPtr call_err(raw);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager answered: open the containing folder instead.
  return open_path(abs.parent_path());
}

}  // namespace platform
