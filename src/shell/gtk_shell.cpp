/*
 * Hosts the page in one GTK window and joins it to the desktop: page files, commands, drags,
 * downloads, tray icons, the global shortcut, clipboard and notifications. A command comes in as a
 * script message or as a request on the command scheme, is parked in a pending map under an id,
 * and goes through dispatch; its responder posts the reply to queue_, which answers on the main
 * thread. Worker threads reach the window through that same queue. The window stays hidden until
 * start_up_done(), and close() shuts the queue before it frees what queued jobs would touch.
 */
#include "shell/gtk_shell.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>

#include "desktop/desktop.hpp"
#include "desktop/embedded_assets.hpp"
#include "ipc/mod.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "runtime/task.hpp"
#include "shell/downloads.hpp"
#include "shell/rendering.hpp"
#include "shell/uri_list.hpp"
#include "store/storage.hpp"

namespace shell {

namespace {

// The largest argument object the command scheme reads from a request body.
constexpr gsize kMaxIpcBody = 1024 * 1024;

// Takes over the error and frees it, so the caller must not use it afterwards. The message is
// copied out first; a null error or one without a message gives "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

GtkShell* self_of(gpointer data) { return static_cast<GtkShell*>(data); }

void finish_with(WebKitURISchemeRequest* request, Response r) {
  // The body moves to the heap because WebKit reads the stream after this function has returned.
  // GBytes wraps the string without copying it and deletes it when the last reference to the data
  // goes.
  auto* bytes = new std::string(std::move(r.body));
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers given here replace the response's own, the content type among them: it goes in again.
  if (!r.mime.empty()) soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes over the headers here, which is why they are not released with the other
  // objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the references made in this function; WebKit holds its own on the response, and
  // through it the stream and the bytes stay alive until they are read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

GdkPixbuf* pixbuf_of(const desktop::RgbaImage& image) {
  // Four bytes a pixel are needed, so a 32 by 32 image takes at least 4096; a shorter buffer would
  // let GdkPixbuf read past its end. The product is computed as size_t so that it does not
  // overflow in a narrower type. Callers have to expect null for an empty or short image.
  if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels, so the pixbuf does not depend on how long the caller's image
  // lives.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                            static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// "&Exit" (the '&' marks the access key) in GTK's spelling, "_Exit".
std::string mnemonic_text(const std::string& text) {
  // "Save && E&xit_now" becomes "Save & E_xit__now": a doubled '&' is a literal one, a single '&'
  // marks the key, and a literal '_' has to be doubled or GTK would take it for a mark.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&' && i + 1 < text.size() && text[i + 1] == '&') {
      out.push_back('&');
      ++i;
    } else if (c == '&') {
      out.push_back('_');
    } else if (c == '_') {
      out += "__";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- the OpenGL the page would be drawn with ----

// The renderer of an OpenGL ES context on `display`; nothing when none can be made. The display is left
// initialised: WebKit may hold the same one, and EGL displays are not reference-counted.
std::optional<std::string> gl_renderer_on(EGLDisplay display) {
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor) || !eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const EGLint config_attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display, config_attrs, &config, 1, &count) || count < 1) return std::nullopt;
  const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attrs);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  // A context is made current together with a surface, so a pbuffer of one pixel is enough;
  // nothing is drawn into it.
  const EGLint surface_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attrs);
  std::optional<std::string> renderer;
  if (surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
    // glGetString needs the context to be current, and the text belongs to the driver, so it is
    // copied before the context is released and destroyed.
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) renderer = text;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
  eglDestroyContext(display, context);
  return renderer;
}

// The renderer WebKit would draw with: a GPU renderer when any of the ways it may take gives one (the
// headless GPU device, which it can use even under a virtual X server, then the window system's own),
// otherwise the software one, or nothing when there is no OpenGL.
std::optional<std::string> page_gl_renderer() {
  // The query without a display answers null where EGL has no client extensions. The list is then
  // empty, and the default display is the one way left to try.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const std::string_view extensions = client ? client : "";
  std::vector<EGLDisplay> displays;
  if (extensions.find("EGL_MESA_platform_surfaceless") != std::string_view::npos) {
    displays.push_back(eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
  }
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk && GDK_IS_X11_DISPLAY(gdk) && extensions.find("EGL_EXT_platform_x11") != std::string_view::npos) {
    displays.push_back(eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(gdk), nullptr));
  } else {
    displays.push_back(eglGetDisplay(EGL_DEFAULT_DISPLAY));
  }
  std::optional<std::string> found;
  // The order matters: the first GPU renderer ends the search, while a software one is merely
  // remembered in case nothing better follows. When two displays both give software renderers, the
  // later one is reported.
  for (EGLDisplay d : displays) {
    auto renderer = gl_renderer_on(d);
    if (!renderer) continue;
    if (!is_software_renderer(*renderer)) return renderer;
    found = std::move(renderer);
  }
  return found;
}

// Chooses how the page is drawn; true when it is drawn without compositing.
bool choose_page_compositing(WebKitSettings* settings) {
  const std::optional<std::string> renderer = page_gl_renderer();
  // The variable's presence is what counts here; even an empty value makes this true.
  const bool forced = g_getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr;
  if (choose_compositing(renderer, forced) == Compositing::off) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    diag::linef("[shell] OpenGL renderer: {}; the page is drawn without compositing", renderer.value_or("none"));
    return true;
  }
  diag::linef("[shell] OpenGL renderer: {}; the page is composited on the GPU", renderer.value_or("none"));
  return false;
}

// Tells the page, before its own script runs, that every frame it draws is painted on the CPU: its
// endless animations then change a few times a second instead of at the display's rate.
void mark_cpu_drawn_page(WebKitUserContentManager* content) {
  // The script is added for the top frame alone and at document start, when the root element
  // exists but the page's own scripts have not run. The content manager keeps its own reference,
  // so the local one is released afterwards.
  WebKitUserScript* script = webkit_user_script_new(
      "document.documentElement.dataset.drawing = 'cpu';", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The constructor and register_shortcut ask the same question, so no key is bound in a session
// where keybinder was never initialised.
bool x11_session() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

std::filesystem::path downloads_folder() {
  // GLib answers null when no download folder is configured; the fallbacks then build "Downloads"
  // under the home folder. The folder need not exist yet, since reserve_download_file makes it.
  if (const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
  if (auto home = platform::home_dir()) return *home / "Downloads";
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// ---- signal handlers (C callbacks: nothing may throw out of them) ----

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  try {
    self_of(data)->on_script_message(value, reply);
  } catch (...) {
    diag::line("[shell] a message from the page could not be handled");
    webkit_script_message_reply_return_error_message(reply, "internal error");
  }
  // TRUE tells WebKit that the message is taken and that its answer comes through the reply
  // object, possibly later. on_script_message keeps a reference to the reply for that case.
  return TRUE;
}

void on_page_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  try {
    self_of(data)->on_page_request(request);
  } catch (...) {
    diag::line("[shell] a page request could not be answered");
  }
}

void on_ipc_request_cb(WebKitURISchemeRequest* request, gpointer data) {
  try {
    self_of(data)->on_ipc_request(request);
  } catch (...) {
    diag::line("[shell] a command request could not be answered");
  }
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing keeps the program in the tray: the window is only hidden.
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handler, which would destroy the window. It has to survive so that
  // show_main_window() can present it again.
  return TRUE;
}

void open_externally(GtkShell* shell, const char* uri) {
  if (!uri || !descriptor::opener_url_allowed(uri)) return;
  // The address is copied because the string belongs to WebKit and the job may run after the
  // policy decision is gone. Opening it on another thread keeps the main loop from waiting for the
  // system's handler.
  shell->run_in_background([shell, url = std::string(uri)] {
    if (auto r = shell->open_url(url); !r) diag::linef("[shell] could not open a link: {}", r.error());
  });
}

// A branch that has answered the decision returns TRUE, so that WebKit does not answer it a second
// time; FALSE leaves the choice to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  GtkShell* shell = self_of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      switch (navigation_decision(uri ? uri : "")) {
        case Navigation::allow:
          webkit_policy_decision_use(decision);
          return TRUE;
        case Navigation::download:
          // A download may start only while the view shows the program's own page; otherwise the
          // request is dropped without a file being made.
          if (shell->main_view_on_embedded_origin()) {
            webkit_policy_decision_download(decision);
          } else {
            webkit_policy_decision_ignore(decision);
          }
          return TRUE;
        case Navigation::refuse:
          break;
      }
      // A link the user opened with Ctrl or Shift held goes to the system's handler, as a browser would open
      // it in a new window; the view itself never leaves the page.
      guint modifiers = webkit_navigation_action_get_modifiers(action);
      // All three conditions are needed: a followed link, a real user action and a held modifier.
      // A script's navigation or a plain click to the same address is refused below and opens
      // nothing outside.
      if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
          webkit_navigation_action_is_user_gesture(action) && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) {
        open_externally(shell, uri);
      }
      diag::line("[shell] refused a navigation away from the app's page");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // No second window ever: a link meant for a new window (target "_blank") opens in the system's handler
      // when the user clicked it and it is a web, mail or phone address.
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      if (webkit_navigation_action_is_user_gesture(action) && shell->main_view_on_embedded_origin()) {
        open_externally(shell, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Only the page's main document is turned into a download when WebKit cannot display its
      // type. Images, scripts and other parts of a page fall through to the default handling.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Null tells WebKit that no new view is made, which backs up the new-window branch of
// on_decide_policy.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Answers a page that merely asks about a permission the same way as on_permission_request answers
// one that requests it.
gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
  webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // The page comes back by itself, unless it keeps dying: then it stays blank rather than spin.
  static std::vector<gint64> recent;
  // The monotonic clock is used so that a change of the system time neither empties the list nor
  // keeps old entries in it.
  const gint64 now = g_get_monotonic_time();
  std::erase_if(recent, [now](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
  recent.push_back(now);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ran out of memory or was ended";
  // Ends at 0, 10 and 20 seconds each load the page again; one at 30 seconds is the fourth within
  // a minute and stops it. An end more than 60 seconds old no longer counts.
  if (recent.size() > 3) {
    diag::linef("[shell] the page's process {} again; not loading the page again", why);
    return;
  }
  diag::linef("[shell] the page's process {}; loading the page again", why);
  webkit_web_view_load_uri(view, std::string(kStartUrl).c_str());
}

// ---- downloads ----

struct DownloadInfo {
  std::string path;
};

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  auto reserved = reserve_download_file(downloads_folder(), suggested ? suggested : "");
  if (!reserved) {
    diag::linef("[shell] a download could not be saved: {}", reserved.error());
    // Cancelling makes WebKit report a failure marked as cancelled. on_download_failed then finds
    // no stored path, removes nothing and does not log a second message.
    webkit_download_cancel(download);
    return TRUE;
  }
  // The empty file made here holds the name; the download replaces only that file.
  auto* info = new DownloadInfo{reserved->string()};
  // The download object owns the record and frees it when it is destroyed itself. The key must
  // match the one on_download_failed looks up.
  g_object_set_data_full(G_OBJECT(download), "vocarra-path", info, [](gpointer p) { delete static_cast<DownloadInfo*>(p); });
  gchar* uri = g_filename_to_uri(info->path.c_str(), nullptr, nullptr);
  // The reserved file already exists at this path, so without this permission WebKit would refuse
  // to write there.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  auto* info = static_cast<DownloadInfo*>(g_object_get_data(G_OBJECT(download), "vocarra-path"));
  // There is no record when the download failed before a destination was chosen, and then no file
  // was reserved either.
  if (info) {
    std::error_code ec;
    // Only an untouched placeholder is removed. A file that already received bytes stays, and so
    // does one whose size cannot be read.
    if (std::filesystem::is_regular_file(info->path, ec) && std::filesystem::file_size(info->path, ec) == 0 && !ec) {
      std::filesystem::remove(info->path, ec);
    }
  }
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    diag::linef("[shell] a download failed: {}", error && error->message ? error->message : "unknown error");
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

// ---- automation (test builds) ----

#ifdef VOCARRA_TEST_HOOKS
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) { return self_of(data)->web_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vocarra");
  webkit_application_info_set_version(info, 0, 15, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

// ---- drag and drop ----

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Drags that carry something else, such as selected text, are not claimed by these handlers and
// stay with the view.
bool offers_files(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

}  // namespace

// What the window knows of the drag in progress. GTK announces a drop as "leave" followed by "drop", so a
// leave is held back for one turn of the loop and dropped when the drop follows.
struct GtkShell::DragState {
  // No reference is held: the pointer is only compared with the one GTK passes in, to tell one
  // drag from another.
  GdkDragContext* context = nullptr;
  // Set once the page has been told of the drag; until then it gets neither "over" nor "leave" for
  // it.
  bool entered = false;
  // Tells on_drag_data_received whether the file list was asked for by a drop or by a drag that
  // still hovers.
  bool dropping = false;
  double x = 0;
  double y = 0;
  guint leave_source = 0;

  void cancel_leave() {
    if (leave_source) g_source_remove(leave_source);
    leave_source = 0;
  }
  // The position is left alone on purpose: on_drag_motion stores x and y before it calls this for
  // a new drag, and the "enter" event sent later reports them.
  void reset() {
    cancel_leave();
    context = nullptr;
    entered = false;
    dropping = false;
  }
};

namespace {

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!offers_files(context)) return FALSE;
  GtkShell* shell = self_of(data);
  auto& drag = shell->drag();
  // Motion after a held-back leave shows that the pointer is still over the view, so the pending
  // "leave" must not reach the page.
  drag.cancel_leave();
  drag.x = x;
  drag.y = y;
  if (drag.context != context) {
    // A new drag: learn its files (answered in drag-data-received) to announce it.
    drag.reset();
    drag.context = context;
    // The answer comes later as a signal. Movements until then send nothing but still update x and
    // y, so "enter" reports the newest position.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (drag.entered) {
    shell->drops().over(x, y);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  GtkShell* shell = self_of(data);
  auto& drag = shell->drag();
  if (drag.context != context) return;
  // Keeps the handlers that follow from acting on the leave at once; what it means is decided in
  // the idle callback below.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  drag.cancel_leave();
  drag.leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        GtkShell* s = self_of(p);
        auto& d = s->drag();
        // Cleared before reset(), which calls cancel_leave() and would otherwise remove the source
        // that is running at this moment.
        d.leave_source = 0;
        // Read before reset() clears it, because the page should hear "leave" only for a drag
        // whose "enter" it has received.
        bool entered = d.entered;
        d.reset();
        if (entered) s->drops().leave();
        return G_SOURCE_REMOVE;
      },
      shell);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!offers_files(context)) return FALSE;
  auto& drag = self_of(data)->drag();
  // This is the drop that follows GTK's leave: removing the waiting callback keeps the context for
  // the file list and spares the page a false "leave".
  drag.cancel_leave();
  drag.context = context;
  drag.dropping = true;
  drag.x = x;
  drag.y = y;
  // The list is asked for again, and the page hears of the drop only when it arrives. Returning
  // TRUE obliges this side to call gtk_drag_finish, which on_drag_data_received does.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  GtkShell* shell = self_of(data);
  auto& drag = shell->drag();
  if (drag.context != context || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  // The files are ours to handle: the page hears of them as drag events, and the view never opens them.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* raw = gtk_selection_data_get_data(selection);
  gint length = gtk_selection_data_get_length(selection);
  std::vector<std::string> paths;
  // The selection data is a counted buffer, so its length is passed along instead of relying on a
  // terminator. Missing or empty data leaves the list of paths empty, and the event is still sent.
  if (raw && length > 0) paths = parse_uri_list(std::string_view(reinterpret_cast<const char*>(raw), std::size_t(length)));
  if (drag.dropping) {
    double x = drag.x, y = drag.y;
    drag.reset();
    // Reports success without asking the source to delete anything: the files are used where they
    // lie. The state is reset first, so the next drag starts fresh whatever the page does with
    // this one.
    gtk_drag_finish(context, TRUE, FALSE, time);
    shell->drops().drop(paths, x, y);
  } else if (!drag.entered) {
    drag.entered = true;
    shell->drops().enter(paths, drag.x, drag.y);
  }
}

// ---- tray and shortcut callbacks ----

void on_keybinder(const char* keystring, void* data) {
  try {
    self_of(data)->on_shortcut_key(keystring);
  } catch (...) {
    diag::line("[shortcut] the shortcut could not be handled");
  }
}

// Carries what a GTK callback needs in its single data pointer. Tray::items owns these records, so
// they live as long as the menu they serve.
struct MenuItemData {
  GtkShell* shell;
  std::string tray_id;
  std::string item_id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<MenuItemData*>(data);
  try {
    d->shell->on_menu_item(d->tray_id, d->item_id);
  } catch (...) {
    diag::line("[tray] a menu item could not be handled");
  }
}

void on_quit_activate(GtkMenuItem*, gpointer data) { self_of(data)->exit(false); }

void on_tray_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {}

// GLib also calls this soon after the watch begins when nobody owns the name, so a desktop without
// a tray host gets this line at start-up and not just when a host goes away.
void on_tray_host_vanished(GDBusConnection*, const gchar*, gpointer) {
  diag::line("[tray] no tray host (StatusNotifierWatcher) is running; the tray icon shows once one starts");
}

}  // namespace

struct GtkShell::Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_menu;
  // Held by unique_ptr so that the addresses given to GTK stay valid when the vector grows.
  std::vector<std::unique_ptr<MenuItemData>> items;
};

// ---- construction ----

GtkShell::GtkShell(ShellOptions options, descriptor::GeneratedContext context)
    : options_(std::move(options)),
      context_(std::move(context)),
      csp_(descriptor::csp_header(context_)),
      main_thread_(std::this_thread::get_id()),
      queue_([](std::function<void()> drain) {
        // Always a turn of the loop later, also when posted from the main thread itself: a reply never
        // runs inside the handler that is still taking its request.
        auto* job = new std::function<void()>(std::move(drain));
        // An idle source has a low priority by default; it is raised to the normal one so that
        // replies and events do not wait until the loop has nothing else to do.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        // The destroy function deletes the job together with the source, whether or not it ever
        // ran.
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
              (*static_cast<std::function<void()>*>(p))();
              return G_SOURCE_REMOVE;
            },
            job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        // Attaching to the default context may be done from any thread and wakes the main loop,
        // which makes queue_ the way in for worker threads.
        g_source_attach(source, nullptr);
        g_source_unref(source);
      }),
      drops_(*this),
      drag_(std::make_unique<DragState>()) {
  policy_.allowed = [](std::string_view label, bool embedded, std::string_view cmd) {
    return descriptor::is_plugin_command_allowed(label, embedded, cmd);
  };
  policy_.url_in_scope = [](std::string_view url) { return descriptor::opener_url_allowed(url); };

  if (!options_.runtime_dir.empty()) {
    // The runtime folder comes first. When it is not given or cannot be made private, a new
    // temporary folder takes its place, and only that one is deleted by close().
    icon_dir_ = options_.runtime_dir / "tray-icons";
    if (!platform::create_private_dir(icon_dir_)) icon_dir_.clear();
  }
  if (icon_dir_.empty()) {
    GError* error = nullptr;
    if (gchar* tmp = g_dir_make_tmp("talvex-tray-XXXXXX", &error)) {
      icon_dir_ = tmp;
      icon_dir_temporary_ = true;
      g_free(tmp);
    } else {
      diag::linef("[tray] no folder for the tray icons: {}", gerror_text(error));
    }
  }

  // Must come before the first keybinder call. It is left out without X11, where register_shortcut
  // refuses before it reaches keybinder.
  if (x11_session()) keybinder_init();
  // Comes last because it starts loading the page, whose requests rely on the policy, the security
  // header and the queue prepared above.
  build_window();
}

// Closing twice does no harm, since close() returns at once when it has already run; the owner may
// therefore close early.
GtkShell::~GtkShell() { close(); }

void GtkShell::build_window() {
  const descriptor::WindowConfig* config = nullptr;
  for (const auto& w : context_.windows) {
    // There is no early exit, so the last of several windows with the main label would be used.
    if (w.label == descriptor::kMainWindow) config = &w;
  }
  // Static because config may point to it after this initialiser has returned. It is used when the
  // context describes no main window.
  static const descriptor::WindowConfig fallback = [] {
    descriptor::WindowConfig w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Vocarra";
    w.width = 800;
    w.height = 600;
    return w;
  }();
  if (!config) config = &fallback;

  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Both schemes count as secure, so the page gets the features reserved for secure contexts and
  // its command requests are not blocked as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
  // The page and the command scheme are different origins, so the page's fetches are cross-origin
  // requests and the scheme has to take part in CORS. on_ipc_request answers the preflight.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
  webkit_web_context_register_uri_scheme(web_context_, std::string(kPageScheme).c_str(), on_page_request_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, std::string(kIpcScheme).c_str(), on_ipc_request_cb, this, nullptr);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
#ifdef VOCARRA_TEST_HOOKS
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif

  content_manager_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The part after "::" has to equal the name registered on the next line.
  g_signal_connect(content_manager_, "script-message-with-reply-received::vocarra", G_CALLBACK(on_script_message_cb), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "vocarra", nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures", FALSE,
      "allow-modal-dialogs", FALSE, "enable-developer-extras", FALSE, nullptr);
  // Done before the view exists, so the first document already gets the right drawing policy and,
  // where needed, the marking script.
  if (choose_page_compositing(settings)) mark_cpu_drawn_page(content_manager_);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_manager_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // Gives this class its own reference: destroying the window drops the container's, and view_ has
  // to stay valid until close() releases it.
  g_object_ref_sink(view_);
#ifdef VOCARRA_TEST_HOOKS
  // Under the test driver the page's console (policy violations included) goes to standard output, where
  // the window tests read it.
  if (options_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
#endif

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create_view), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_query_permission), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The extra reference keeps window_ a valid pointer until close() has both destroyed and
  // released it.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), config->title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config->width, config->height);
  gtk_window_set_resizable(GTK_WINDOW(window_), config->resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config->decorations);
  if (GdkPixbuf* icon = pixbuf_of(descriptor::window_icon())) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here. The window itself waits for start_up_done(), so the user does not
  // see it before start-up is complete.
  gtk_widget_show(GTK_WIDGET(view_));

  std::string url = std::string(kPageOrigin) + "/" + (config->url.empty() ? std::string("index.html") : config->url);
  webkit_web_view_load_uri(view_, url.c_str());
}

// ---- AppHandle ----

bool GtkShell::emit(const std::string& event, const std::string& payload_json, std::string* error) {
  std::string payload = payload_json.empty() ? std::string("null") : payload_json;
  // The payload goes into script text that the page runs, so anything that is not one JSON value
  // is turned away first. An empty payload has already become "null".
  if (!nlohmann::json::accept(payload)) {
    if (error) *error = "the event payload is not JSON";
    return false;
  }
  if (quitting_.load()) {
    if (error) *error = "the program is shutting down";
    return false;
  }
  std::string script = emit_script(event, payload);
  // True from this method means queued, not delivered. The job checks closed_ and view_ again when
  // it runs, because the window may have been closed in between.
  queue_.post([this, script = std::move(script)] {
    if (closed_ || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return true;
}

std::shared_ptr<AppState> GtkShell::state() const {
  // The caller gets its own shared pointer, copied under the lock, so the state it uses stays
  // alive even if manage() replaces it meanwhile. It is null before the first manage().
  std::lock_guard lock(state_m_);
  return state_;
}

void GtkShell::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_m_);
  state_ = std::move(state);
}

void GtkShell::set_window_visible(bool visible) {
  if (closed_ || !window_) return;
  // The wish is recorded even before start-up is done. A show requested early thus takes effect
  // when start_up_done() applies the last value, and a later hide cancels it.
  visible_wanted_ = visible;
  if (!started_) return;  // start-up decides; the window appears when it is done
  if (visible) {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  } else {
    gtk_widget_hide(window_);
  }
}

void GtkShell::hide_main_window() {
  // On the main thread the change happens before this returns; from another thread it is queued,
  // and the caller cannot count on it having happened yet.
  if (on_main_thread()) return set_window_visible(false);
  run_on_main([this] { set_window_visible(false); });
}

void GtkShell::show_main_window() {
  if (on_main_thread()) return set_window_visible(true);
  run_on_main([this] { set_window_visible(true); });
}

void GtkShell::start_up_done() {
  // Set first, because set_window_visible() only records the wish while it is false. Has to run on
  // the main thread, since it goes straight to GTK.
  started_ = true;
  set_window_visible(visible_wanted_);
}

void GtkShell::run_on_main(std::function<void()> fn) { queue_.post(std::move(fn)); }

void GtkShell::exit(bool restart) {
  // A restart once asked for stays asked for: a later exit(false) does not clear it.
  if (restart) restart_ = true;
  // Set before the loop is told to stop, so emit() refuses new events from this moment on.
  quitting_ = true;
  // Not through the page's queue: it keeps no job once the loop is gone, and the quit must not wait behind
  // events.
  g_main_context_invoke(nullptr,
                        [](gpointer) -> gboolean {
                          // gtk_main_quit may be called only inside a running loop, hence the
                          // check of the level.
                          if (gtk_main_level() > 0) gtk_main_quit();
                          return G_SOURCE_REMOVE;
                        },
                        nullptr);
}

void GtkShell::close() {
  if (closed_) return;
  // Set before anything is released, so handlers that fire during the teardown see a closed shell
  // and return.
  closed_ = true;
  quitting_ = true;
  // The queue goes before the objects its jobs use; replies from workers that come in later find
  // nothing left to touch.
  queue_.close();
  for (auto& [id, pending] : pending_messages_) {
    // Commands still waiting are released without an answer. These calls pair with the references
    // taken in on_script_message, as the loop below pairs with on_ipc_request.
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  pending_messages_.clear();
  for (auto& [id, request] : pending_schemes_) g_object_unref(request);
  pending_schemes_.clear();
  for (auto& [id, tray] : trays_) {
    if (tray->indicator) {
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(tray->indicator);
    }
    // The menu is destroyed before trays_.clear() frees the item records, because its signal
    // handlers hold bare pointers to them.
    if (tray->menu) gtk_widget_destroy(tray->menu);
  }
  trays_.clear();
  if (tray_watch_) g_bus_unwatch_name(tray_watch_);
  tray_watch_ = 0;
  for (auto& [accel, entry] : shortcuts_) keybinder_unbind_all(accel.c_str());
  shortcuts_.clear();
  if (icon_dir_temporary_ && !icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
  if (window_) {
    // Destroying the window also takes the view out of it; the references held here are dropped
    // afterwards, so both pointers are valid up to that point.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    window_ = nullptr;
  }
  if (view_) {
    g_object_unref(view_);
    view_ = nullptr;
  }
  if (content_manager_) g_object_unref(content_manager_);
  content_manager_ = nullptr;
  // The web context stays: WebKit keeps using it while its processes wind down.
}

bool GtkShell::main_view_on_embedded_origin() const {
  if (!view_) return false;
  // Asks for the address the view has now, so callers get the answer for the moment of the call
  // and should not keep it.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_embedded_uri(uri);
}

// ---- the command bridge ----

ipc::Responder GtkShell::message_responder(std::uint64_t id) {
  // The flag is shared by all copies of the responder, so the first reply wins even when two
  // threads answer at once; later ones are ignored.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, id, once](ipc::Reply reply) {
    if (once->exchange(true)) return;
    queue_.post([this, id, text = ipc::envelope(reply)] { finish_message(id, text); });
  };
}

ipc::Responder GtkShell::scheme_responder(std::uint64_t id) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, id, once](ipc::Reply reply) {
    if (once->exchange(true)) return;
    // The whole reply travels, not an envelope as for messages, since finish_scheme picks the
    // status and content type from its kind.
    queue_.post([this, id, reply = std::move(reply)] { finish_scheme(id, reply); });
  };
}

void GtkShell::finish_message(std::uint64_t id, const std::string& envelope) {
  auto it = pending_messages_.find(id);
  // An id is missing once it has been answered or close() has emptied the map. Taking the entry
  // out before answering means that no request is finished twice.
  if (it == pending_messages_.end()) return;
  PendingMessage pending = it->second;
  pending_messages_.erase(it);
  JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
  // Errors take this way too: the page receives the envelope text as an ordinary value and reads
  // the outcome from it.
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkShell::finish_scheme(std::uint64_t id, const ipc::Reply& reply) {
  auto it = pending_schemes_.find(id);
  if (it == pending_schemes_.end()) return;
  WebKitURISchemeRequest* request = it->second;
  pending_schemes_.erase(it);
  switch (reply.kind) {
    case ipc::Reply::Kind::bytes:
      finish_with(request, ipc_response(200, "application/octet-stream", reply.body, csp_));
      break;
    case ipc::Reply::Kind::json:
      // An empty body is not valid JSON, so a command without a result is answered with "null".
      finish_with(request, ipc_response(200, "application/json", reply.body.empty() ? "null" : reply.body, csp_));
      break;
    case ipc::Reply::Kind::error:
      finish_with(request, ipc_response(400, "text/plain; charset=utf-8", reply.body, csp_));
      break;
  }
  g_object_unref(request);
}

void GtkShell::dispatch(std::string cmd, nlohmann::json args, ipc::Responder respond) {
  // Arguments are never logged: they may hold passwords and keys.
  if (cmd.starts_with(kPluginPrefix)) {
    // The origin is looked up now, at the time of dispatch, and goes with the call so that the
    // policy can judge it.
    route_plugin(*this, policy_,
                 PluginCall{std::string(descriptor::kMainWindow), main_view_on_embedded_origin(), std::move(cmd),
                            std::move(args), std::move(respond)});
    return;
  }
  // Copied before cmd is moved into the request, because the error text below still needs the
  // name.
  std::string name = cmd;
  ipc::Request request{std::move(cmd), std::move(args), std::move(respond)};
  if (!ipc::auth_gate(*this, std::move(request))) {
    request.respond(ipc::Reply::error(fmtx::format("command {} not found", name)));
  }
}

void GtkShell::on_script_message(void* raw_value, WebKitScriptMessageReply* reply) {
  auto* value = static_cast<JSCValue*>(raw_value);
  // Checked before anything is stored, so a refused message leaves no entry behind and is answered
  // at once.
  if (closed_ || !main_view_on_embedded_origin()) {
    webkit_script_message_reply_return_error_message(reply, "This page may not send commands.");
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  // A value that has no JSON form, such as undefined, gives a null string and is parsed as "null".
  auto message = parse_message(json ? std::string_view(json) : std::string_view("null"));
  g_free(json);

  // Messages and scheme requests draw from one counter, so an id is found in at most one of the
  // two pending maps.
  const std::uint64_t id = next_request_++;
  // The reply and its script context are kept alive by references of our own, because the answer
  // comes after this handler has returned.
  pending_messages_[id] = PendingMessage{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  ipc::Responder respond = message_responder(id);
  // Malformed input also goes through the responder, so its pending entry is removed by
  // finish_message like that of any other.
  if (!message) return respond(ipc::Reply::error(message.error()));
  dispatch(std::move(message->cmd), std::move(message->args), std::move(respond));
}

void GtkShell::on_page_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  AssetFinder find = [](std::string_view path) -> std::optional<Asset> {
    auto found = embedded::find(path);
    if (!found) return std::nullopt;
    return Asset{std::move(found->bytes), std::move(found->mime)};
  };
  // Page files are answered inside the handler, with no pending entry, since they come from the
  // program itself. A missing method counts as GET.
  finish_with(request, serve_page(uri ? uri : "", method ? method : "GET", find, csp_));
}

void GtkShell::on_ipc_request(WebKitURISchemeRequest* request) {
  auto plain = [&](int status, std::string text) {
    finish_with(request, ipc_response(status, "text/plain; charset=utf-8", std::move(text), csp_));
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string method = webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "";

  // Only the program's own page in its own window may use the command channel.
  bool from_page = !closed_ && webkit_uri_scheme_request_get_web_view(request) == view_ && main_view_on_embedded_origin();
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    // A request without an Origin header is judged by the view alone; one that names another
    // origin is refused even when it comes from our view.
    const char* origin = soup_message_headers_get_one(headers, "Origin");
    if (origin && std::string_view(origin) != kPageOrigin) from_page = false;
  }
  if (!from_page) return plain(403, "This page may not send commands.");
  // The browser engine asks first whether it may send POST with a Content-Type. Without this
  // answer the page's real request would never be sent.
  if (method == "OPTIONS") {
    Response r = ipc_response(204, "text/plain", "", csp_);
    r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    return finish_with(request, std::move(r));
  }
  if (method != "POST") return plain(405, "Commands are sent with POST.");
  auto cmd = ipc_command(uri ? uri : "");
  if (!cmd) return plain(404, "No such command.");

  std::string body;
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[16 * 1024];
    for (;;) {
      gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
      // Reading stops with the first chunk that crosses the limit, so no more than 1 MiB plus one
      // chunk of 16 KiB is ever held, however much the page sends. The check after the loop then
      // refuses it.
      if (body.size() > kMaxIpcBody) break;
    }
    g_object_unref(stream);
  }
  if (body.size() > kMaxIpcBody) return plain(413, "The command's arguments are too large.");
  // Puts the request into the form a script message has, so both channels share parse_message.
  // Command "save" with the body {"a":1} gives {"cmd":"save","args":{"a":1}}; an empty body gives
  // null arguments.
  std::string message = "{\"cmd\":" + js_string_literal(*cmd) + ",\"args\":" + (body.empty() ? std::string("null") : body) + "}";
  auto parsed = parse_message(message);
  if (!parsed) return plain(400, parsed.error());

  const std::uint64_t id = next_request_++;
  // The reference keeps the request alive until the command answers; finish_scheme or close()
  // releases it.
  pending_schemes_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  dispatch(std::move(parsed->cmd), std::move(parsed->args), scheme_responder(id));
}

// ---- global shortcut ----

std::expected<void, std::string> GtkShell::register_shortcut(const desktop::Shortcut& shortcut,
                                                            std::function<void(desktop::KeyState)> handler) {
  if (!x11_session()) return std::unexpected(std::string("global shortcuts need an X11 session"));
  // This text is both the key of shortcuts_ and what keybinder passes back to on_shortcut_key, so
  // the two must be built the same way.
  std::string accel = desktop::gtk_accelerator(shortcut);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accel.c_str(), &key, &mods);
  // The parser has no other sign of failure: key stays 0 for a name it does not know.
  if (key == 0) return std::unexpected(fmtx::format("{} is not a key this desktop knows", shortcut.key));
  auto it = shortcuts_.find(accel);
  if (it != shortcuts_.end()) {
    // Already grabbed (the same shortcut registered again): keep the grab, take the newest handler.
    ++it->second.holders;
    it->second.handler = std::move(handler);
    return {};
  }
  if (!keybinder_bind(accel.c_str(), on_keybinder, this)) {
    return std::unexpected(std::string("the key combination is taken by another program or cannot be grabbed"));
  }
  // Stored only after the grab has succeeded, so each entry in shortcuts_ stands for a key
  // combination that is really held.
  shortcuts_[accel] = ShortcutEntry{1, std::move(handler)};
  return {};
}

std::expected<void, std::string> GtkShell::unregister_shortcut(const desktop::Shortcut& shortcut) {
  std::string accel = desktop::gtk_accelerator(shortcut);
  auto it = shortcuts_.find(accel);
  // Unknown shortcuts count as done, so a caller may unregister without keeping track of whether
  // registering worked.
  if (it == shortcuts_.end()) return {};
  // After two registrations holders is 2: the first call here lowers it to 1 and keeps the grab,
  // the second reaches 0 and releases the key.
  if (--it->second.holders > 0) return {};
  keybinder_unbind_all(accel.c_str());
  shortcuts_.erase(it);
  return {};
}

void GtkShell::on_shortcut_key(const char* keystring) {
  auto it = shortcuts_.find(keystring ? keystring : "");
  if (it == shortcuts_.end() || !it->second.handler) return;
  // The grab reports presses only; a release never reaches us.
  auto handler = it->second.handler;
  // Called through a copy, because the handler may unregister this very shortcut and so erase the
  // entry it was stored in.
  handler(desktop::KeyState::pressed);
}

// ---- tray ----

std::expected<std::string, std::string> GtkShell::icon_file(const desktop::RgbaImage& icon) {
  if (icon_dir_.empty()) return std::unexpected(std::string("no folder for the tray icons"));
  // Named after the pixels, so each image is written once and a changed image always gets a new name
  // (tray hosts cache icons by name).
  std::uint64_t h = 1469598103934665603ull;
  // The multiplication wraps at 64 bits, which is well defined for unsigned numbers. Only pixels
  // are hashed, so width and height go into the name as well: a 16 by 64 and a 32 by 32 image with
  // equal bytes get different names.
  for (std::uint8_t b : icon.pixels) h = (h ^ b) * 1099511628211ull;
  std::string name = fmtx::format("talvex-{}x{}-{}", icon.width, icon.height, h);
  auto path = icon_dir_ / (name + ".png");
  std::error_code ec;
  // A name that is already on disk stands for the same pixels, so switching back to an earlier
  // image costs no encoding or writing.
  if (!std::filesystem::exists(path, ec)) {
    GdkPixbuf* pb = pixbuf_of(icon);
    if (!pb) return std::unexpected(std::string("the tray image is empty"));
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pb);
    if (!ok) return std::unexpected(gerror_text(error));
    auto written = storage::write_file_atomic(path, std::string_view(buffer, size));
    g_free(buffer);
    if (!written) return std::unexpected(written.error());
  }
  // Without folder and ".png": the indicator looks icons up by name in the theme path that
  // create_tray sets.
  return name;
}

std::expected<void, std::string> GtkShell::create_tray(const std::string& id, const desktop::RgbaImage& icon,
                                                      const std::string& tooltip,
                                                      const std::vector<desktop::TrayMenuItem>& menu,
                                                      std::function<void(const std::string& item_id)> on_menu) {
  // Replacing an entry would free the item records that the old menu still points to, so a second
  // tray with the same id is refused.
  if (trays_.count(id)) return std::unexpected(fmtx::format("a tray icon {} exists already", id));
  auto tray = std::make_unique<Tray>();
  tray->on_menu = std::move(on_menu);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case desktop::TrayMenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case desktop::TrayMenuItem::Kind::quit:
        // Only this item reads '&' as an access key. Normal items use a plain label below, so
        // their text appears exactly as given.
        widget = gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text.empty() ? "&Exit" : item.text).c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(on_quit_activate), this);
        break;
      case desktop::TrayMenuItem::Kind::normal: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (!item.accelerator.empty()) {
          if (auto sc = desktop::parse_accelerator(item.accelerator)) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(desktop::gtk_accelerator(*sc).c_str(), &key, &mods);
            if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); key && GTK_IS_ACCEL_LABEL(label)) {
              // This merely prints the keys beside the item. It binds nothing; the shortcut itself
              // works only through register_shortcut.
              gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
            }
          }
        }
        // The ids are copied into the record, since the menu description passed in may be gone
        // when the user picks an item.
        auto data = std::make_unique<MenuItemData>(MenuItemData{this, id, item.id});
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_activate), data.get());
        tray->items.push_back(std::move(data));
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
  }
  gtk_widget_show_all(tray->menu);

  // A failed image does not stop the tray: the indicator starts with a named icon from the
  // desktop's theme, and the calls that need our file are skipped.
  auto file = icon_file(icon);
  if (!file) diag::linef("[tray] the tray image could not be written: {}", file.error());
  std::string indicator_id = fmtx::format("{}-{}", platform::kAppIdentifier, id);
  tray->indicator = app_indicator_new(indicator_id.c_str(), file ? file->c_str() : "audio-input-microphone",
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) {
    gtk_widget_destroy(tray->menu);
    return std::unexpected(std::string("the tray icon could not be created"));
  }
  // The folder is set before the name, because the name can only be resolved with it.
  if (file) app_indicator_set_icon_theme_path(tray->indicator, icon_dir_.c_str());
  if (file) app_indicator_set_icon_full(tray->indicator, file->c_str(), tooltip.c_str());
  app_indicator_set_title(tray->indicator, tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Registered only when complete, so set_tray_icon and on_menu_item never find a half-built tray.
  trays_[id] = std::move(tray);

  // Many Linux desktops show no tray at all; the program runs on without one.
  if (!tray_watch_) {
    tray_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   on_tray_host_appeared, on_tray_host_vanished, nullptr, nullptr);
  }
  return {};
}

void GtkShell::set_tray_icon(const std::string& id, const desktop::RgbaImage& icon) {
  // Holds copies of the id and the image because it may run later on the main thread. It looks the
  // tray up again then, as it may have gone by that time.
  auto apply = [this, id, icon] {
    auto it = trays_.find(id);
    if (closed_ || it == trays_.end() || !it->second->indicator) return;
    auto file = icon_file(icon);
    // If the new image cannot be written, the icon shown so far simply stays.
    if (!file) return;
    app_indicator_set_icon_full(it->second->indicator, file->c_str(), "Vocarra");
  };
  if (on_main_thread()) return apply();
  run_on_main(std::move(apply));
}

void GtkShell::on_menu_item(const std::string& tray_id, const std::string& item_id) {
  auto it = trays_.find(tray_id);
  if (it == trays_.end() || !it->second->on_menu) return;
  auto handler = it->second->on_menu;
  // Called through a copy, so the handler keeps existing even if it causes its own tray to be
  // removed.
  handler(item_id);
}

// ---- plug-in services ----

std::expected<void, std::string> GtkShell::write_clipboard_text(const std::string& text) {
  // Goes to GTK directly, without a switch of threads, so it has to be called on the main thread.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("no clipboard is available"));
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

bool GtkShell::notification_server_answers() {
  std::lock_guard lock(notify_m_);
  // A failed start is tried again on the next call, since a notification service may come up
  // later. The lock keeps two threads from initialising the library at once.
  if (!notify_ready_) notify_ready_ = notify_init("Vocarra");
  if (!notify_ready_) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *protocol = nullptr;
  // The strings are of no interest, only whether the server replied. They start as null so that
  // freeing them is also right when the call fails.
  bool answered = notify_get_server_info(&name, &vendor, &version, &protocol);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(protocol);
  return answered;
}

std::optional<std::string> GtkShell::read_clipboard_text(std::chrono::milliseconds timeout) {
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
  };
  // Shared instead of living on this stack: after a timeout this function returns while the
  // request may still be open and write its answer later.
  auto pending = std::make_shared<Pending>();
  // Must not be called from the main thread: the wait below would block the very loop that has to
  // run this job, and the call could only time out.
  run_on_main([pending] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto finish = [](Pending& p, const gchar* text) {
      std::lock_guard lock(p.m);
      if (text) p.text = std::string(text);
      p.done = true;
      p.cv.notify_all();
    };
    if (!clipboard) {
      finish(*pending, nullptr);
      return;
    }
    // Answered asynchronously by the selection owner; the heap copy keeps the request alive until then.
    auto* hold = new std::shared_ptr<Pending>(pending);
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          auto* p = static_cast<std::shared_ptr<Pending>*>(data);
          std::lock_guard lock((*p)->m);
          if (text) (*p)->text = std::string(text);
          (*p)->done = true;
          (*p)->cv.notify_all();
          delete p;
        },
        hold);
  });
  std::unique_lock lock(pending->m);
  // The condition is checked before waiting, so an answer that came in earlier is not missed, and
  // a wake-up without cause does not end the wait.
  pending->cv.wait_for(lock, timeout, [&] { return pending->done; });
  // A timeout, a missing clipboard and a clipboard without text all give the same empty result.
  return pending->done ? pending->text : std::nullopt;
}

std::expected<void, std::string> GtkShell::show_notification(const std::string& title, const std::string& body,
                                                             std::optional<std::int64_t> id) {
  // Held through the whole call because it guards the ready flag and the map of notifications, and
  // callers may come from background threads.
  std::lock_guard lock(notify_m_);
  if (!notify_ready_) notify_ready_ = notify_init("Vocarra");
  if (!notify_ready_) return std::unexpected(std::string("notifications are not available"));
  // The same page id shows in place of its previous notification instead of stacking up.
  NotifyNotification* n = nullptr;
  if (id) {
    if (auto it = notifications_.find(*id); it != notifications_.end()) {
      n = it->second;
      notify_notification_update(n, title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    }
  }
  bool owned_here = false;
  if (!n) {
    n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    notify_notification_set_app_name(n, "Vocarra");
    // The map keeps the creation reference, so a later call with the same id finds a live object
    // to update.
    if (id) notifications_[*id] = n;
    else owned_here = true;
  }
  GError* error = nullptr;
  bool shown = notify_notification_show(n, &error);
  // A notification without an id is never looked up again, so it is released once sent; the server
  // goes on showing it.
  if (owned_here) g_object_unref(n);
  if (!shown) return std::unexpected(fmtx::format("the notification could not be shown: {}", gerror_text(error)));
  return {};
}

std::expected<void, std::string> GtkShell::open_url(const std::string& url) { return platform::open_url(url); }

void GtkShell::run_in_background(std::function<void()> job) {
  // The job is shared so that it is still here when no thread could be started; moved into the
  // thread's function, it would be lost. In that case the caller waits while it runs.
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  // Without a thread the job runs here: a late answer beats none.
  if (!rt::spawn("shell-plugin", [shared](std::stop_token) { (*shared)(); })) (*shared)();
}

}  // namespace shell
