#pragma once
#include <chrono>
#include <optional>
// The desktop shell: one GTK window "main" holding the web view with the embedded page, the command
// bridge between page and program, the tray icon, the global shortcut, and the desktop services behind the
// page's plug-in commands. Every GTK and WebKit call happens on the main thread; other threads reach it
// through the one ordered queue.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "desktop/descriptor.hpp"
#include "desktop/port.hpp"
#include "shell/drop.hpp"
#include "shell/main_queue.hpp"
#include "shell/page.hpp"
#include "shell/plugins.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _JSCContext JSCContext;
typedef struct _NotifyNotification NotifyNotification;

namespace shell {

struct ShellOptions {
  std::vector<std::string> args;
  // Test builds only: started by WebKitWebDriver, so the view may be driven by automation.
  bool automation = false;
  // A private folder of ours for the tray's icon files (the instance folder); a temporary one when empty.
  std::filesystem::path runtime_dir;
};

class GtkShell final : public AppHandle, public desktop::DesktopPort, public PluginServices {
 public:
  // Call after gtk_init; builds the window and the view and starts loading the page (the window is shown
  // once start-up is done, unless start-up hid it).
  GtkShell(ShellOptions options, descriptor::GeneratedContext context);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // ---- AppHandle ----
  bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) override;
  std::shared_ptr<AppState> state() const override;
  void manage(std::shared_ptr<AppState> state) override;
  std::vector<std::string> args() const override { return options_.args; }
  void hide_main_window() override;
  void show_main_window() override;
  void run_on_main(std::function<void()> fn) override;
  void exit(bool restart = false) override;

  // ---- desktop::DesktopPort ----
  std::expected<void, std::string> register_shortcut(const desktop::Shortcut& shortcut,
                                                     std::function<void(desktop::KeyState)> handler) override;
  std::expected<void, std::string> unregister_shortcut(const desktop::Shortcut& shortcut) override;
  std::expected<void, std::string> create_tray(const std::string& id, const desktop::RgbaImage& icon,
                                               const std::string& tooltip,
                                               const std::vector<desktop::TrayMenuItem>& menu,
                                               std::function<void(const std::string& item_id)> on_menu) override;
  void set_tray_icon(const std::string& id, const desktop::RgbaImage& icon) override;

  // ---- PluginServices ----
  std::expected<void, std::string> write_clipboard_text(const std::string& text) override;
  // The clipboard's text, read on the main thread; waits at most `timeout` when called from another thread.
  std::optional<std::string> read_clipboard_text(std::chrono::milliseconds timeout);
  bool notification_server_answers() override;
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body,
                                                     std::optional<std::int64_t> id) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  void run_in_background(std::function<void()> job) override;

  // Start-up is over: the window appears now unless it was hidden meanwhile.
  void start_up_done();
  // Whether exit() asked for a restart.
  bool restart_requested() const { return restart_.load(); }
  // After the loop has ended: stops taking jobs, removes the tray and closes the window and its page.
  void close();

  // Called from the GTK/WebKit signal handlers (main thread).
  void on_script_message(void* value, WebKitScriptMessageReply* reply);
  void on_page_request(WebKitURISchemeRequest* request);
  void on_ipc_request(WebKitURISchemeRequest* request);
  // A grabbed key press (X key code and shortcut modifiers); true when a shortcut took it.
  bool on_shortcut_key(unsigned keycode, unsigned modifiers);
  void on_menu_item(const std::string& tray_id, const std::string& item_id);
  WebKitWebView* web_view() const { return view_; }
  // Whether the main view shows the embedded page now.
  bool main_view_on_embedded_origin() const;
  DropEvents& drops() { return drops_; }

  struct DragState;
  DragState& drag() { return *drag_; }

 private:
  struct PendingMessage {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };
  struct Tray;
  struct ShortcutEntry {
    int holders = 0;
    std::function<void(desktop::KeyState)> handler;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask
  };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void build_window();
  void set_window_visible(bool visible);
  ipc::Responder message_responder(std::uint64_t id);
  ipc::Responder scheme_responder(std::uint64_t id);
  void finish_message(std::uint64_t id, const std::string& envelope);
  void finish_scheme(std::uint64_t id, const ipc::Reply& reply);
  void dispatch(std::string cmd, nlohmann::json args, ipc::Responder respond);
  std::expected<std::string, std::string> icon_file(const desktop::RgbaImage& icon);

  const ShellOptions options_;
  const descriptor::GeneratedContext context_;
  const std::string csp_;
  const std::thread::id main_thread_;
  MainQueue queue_;
  PluginPolicy policy_;
  DropEvents drops_;
  std::unique_ptr<DragState> drag_;

  mutable std::mutex state_m_;
  std::shared_ptr<AppState> state_;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;

  // Main thread only.
  std::uint64_t next_request_ = 1;
  std::map<std::uint64_t, PendingMessage> pending_messages_;
  std::map<std::uint64_t, WebKitURISchemeRequest*> pending_schemes_;
  bool started_ = false;
  bool visible_wanted_ = true;
  bool closed_ = false;
  std::map<std::string, ShortcutEntry> shortcuts_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  std::filesystem::path icon_dir_;
  bool icon_dir_temporary_ = false;
  unsigned tray_watch_ = 0;

  std::atomic<bool> restart_{false};
  std::atomic<bool> quitting_{false};

  std::mutex notify_m_;
  bool notify_ready_ = false;
  std::map<std::int64_t, NotifyNotification*> notifications_;
};

}  // namespace shell
