// The desktop's commands: notifications and the system settings pages.
#include "desktop/desktop.hpp"
#include "ipc/mod.hpp"

namespace desktop {

// What each body returns is passed on as the reply.
void register_desktop_commands(ipc::CommandTable& t) {
  using ipc::Ctx;
  using ipc::Kind;
  // Both keys are required: without a title or body the page gets an argument error and
  // native_notify isn't called.
  t.add("native_notify", Kind::sync, {"title", "body"},
        [](Ctx&, std::string title, std::string body) { return native_notify(title, body); });
  // An ms-settings: address names a page of the Windows Settings app.
  t.add("open_mic_settings", Kind::sync, [](Ctx&) { return open_system_settings("ms-settings:privacy-microphone"); });
  t.add("open_notification_settings", Kind::sync,
        [](Ctx&) { return open_system_settings("ms-settings:notifications"); });
}

}  // namespace desktop
