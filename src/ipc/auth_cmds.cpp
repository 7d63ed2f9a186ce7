// The page's account commands. "auth_status" and "cancel_sign_in" are the dispatcher's own (they run on
// the command thread); these four run as tasks.
#include "app/app.hpp"
#include "auth/mod.hpp"
#include "auth/session.hpp"
#include "ipc/mod.hpp"
#include "app/state.hpp"

namespace ipc {

void register_auth_commands(CommandTable& t) {
  t.add("sign_in", Kind::async, {"provider"},
        [](Ctx& c, SignInProvider provider) -> std::expected<AuthStatus, std::string> {
          return auth::sign_in(c.app, auth::shared_state(c.app, c.state), provider, c.stop);
        });

  // The password is handed on as typed and never logged.
  t.add("sign_in_with_email", Kind::async, {"email", "password"},
        [](Ctx& c, std::string email, std::string password) -> std::expected<AuthStatus, std::string> {
          return auth::sign_in_with_email(c.app, auth::shared_state(c.app, c.state), email, password, c.stop);
        });

  t.add("sign_out", Kind::async, [](Ctx& c) { auth::sign_out(c.app, auth::shared_state(c.app, c.state)); });

  t.add("delete_account", Kind::async, [](Ctx& c) -> std::expected<void, std::string> {
    return auth::delete_account(c.app, auth::shared_state(c.app, c.state), c.stop);
  });
}

}  // namespace ipc
