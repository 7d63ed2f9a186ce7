/*
 * Checks who may run which command. The gate looks at the account state and the exact name first;
 * only a request that it passes reaches the dispatcher, which looks the name up in the table. The
 * parametrised test runs a grid of states and names against a fixed table and sorts the outcome
 * into refused, ran or not handled. Two further tests check that a refused body does not run and
 * that the program's own table behaves the same way.
 */
#include <gtest/gtest.h>

#include "ipc_fixture.hpp"

namespace {

// A refusal counts as handled and carries the SIGNED_OUT error. A request that is not handled gets
// no reply at all.
enum class Expect { refused, ran, not_handled };

// The commands of this area only, so that "sign_in" stays unregistered whatever later areas add.
const ipc::CommandTable& core_table() {
  static const ipc::CommandTable t = [] {
    ipc::CommandTable table;
    ipc::register_core_commands(table);
    ipc::register_history_commands(table);
    return table;
  }();
  return t;
}

struct GateCase {
  const char* state;
  const char* cmd;
  Expect expect;
};

// Maps a case's state name to a status. Any other name gives nullopt, and the test then removes
// the application state instead of setting one.
std::optional<AuthStatus> status_named(std::string_view s) {
  if (s == "checking") return AuthChecking{};
  if (s == "signed_out") return AuthSignedOut{};
  if (s == "offline") return AuthOffline{};
  if (s == "signed_in") return AuthSignedIn{"ada@example.com", false};
  return std::nullopt;  // "unregistered": no application state yet
}

// Joins the fixture, with its state and call(), to the parameter that selects the case.
class GateTest : public IpcTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, DecidesByAccountStateAndExactName) {
  const GateCase& c = GetParam();
  if (auto s = status_named(c.state)) set_auth(*s);
  else app_.manage(nullptr);

  Outcome o = call(core_table(), c.cmd);
  switch (c.expect) {
    case Expect::refused:
      EXPECT_TRUE(o.handled);
      EXPECT_EQ(text_of(o), "error: SIGNED_OUT");
      break;
    case Expect::ran:
      EXPECT_TRUE(o.handled);
      // Must come before the comparison: without a reply text_of() gives "no reply", which also
      // differs from the refusal and would pass.
      ASSERT_TRUE(o.reply);
      EXPECT_NE(text_of(o), "error: SIGNED_OUT");
      break;
    case Expect::not_handled:
      EXPECT_FALSE(o.handled);
      EXPECT_FALSE(o.reply) << "nothing may be replied for an unknown name";
      break;
  }
}

std::vector<GateCase> gate_cases() {
  std::vector<GateCase> out;
  // Before the state is registered even the allow-listed names are refused.
  for (const char* cmd : {"auth_status", "cancel_sign_in", "sign_in", "get_history", "no_such_command"}) {
    out.push_back({"unregistered", cmd, Expect::refused});
  }
  // These three states must behave alike, so each gets the same names and results.
  for (const char* state : {"checking", "signed_out", "offline"}) {
    out.push_back({state, "auth_status", Expect::ran});
    out.push_back({state, "cancel_sign_in", Expect::ran});
    // Allowed by the gate but not in this table: the dispatcher declines it.
    out.push_back({state, "sign_in", Expect::not_handled});
    out.push_back({state, "sign_in_with_email", Expect::not_handled});
    out.push_back({state, "get_history", Expect::refused});
    out.push_back({state, "storage_status", Expect::refused});
    out.push_back({state, "take_shortcut_toggle", Expect::refused});
    // The gate answers before the dispatcher: unknown names and letter-case variants are refused too.
    out.push_back({state, "no_such_command", Expect::refused});
    out.push_back({state, "Auth_Status", Expect::refused});
    out.push_back({state, "AUTH_STATUS", Expect::refused});
    out.push_back({state, "auth_status ", Expect::refused});
    out.push_back({state, "", Expect::refused});
  }
  out.push_back({"signed_in", "auth_status", Expect::ran});
  out.push_back({"signed_in", "get_history", Expect::ran});
  out.push_back({"signed_in", "take_shortcut_toggle", Expect::ran});
  out.push_back({"signed_in", "sign_in", Expect::not_handled});
  // Signed in, the gate passes names on, so a wrong letter case now fails in the dispatcher's
  // lookup: not handled instead of refused.
  out.push_back({"signed_in", "Auth_Status", Expect::not_handled});
  out.push_back({"signed_in", "no_such_command", Expect::not_handled});
  out.push_back({"signed_in", "", Expect::not_handled});
  return out;
}

// Test names may hold only letters, digits and underscores and must be unique. The index keeps
// them apart: "auth_status" and "auth_status " while checking become checking_auth_status_5 and
// checking_auth_status__15.
std::string case_name(const ::testing::TestParamInfo<GateCase>& info) {
  std::string n = std::string(info.param.state) + "_" + info.param.cmd + "_" + std::to_string(info.index);
  for (char& ch : n) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(States, GateTest, ::testing::ValuesIn(gate_cases()), case_name);

TEST_F(IpcTest, GateRefusalIsTheOnlyReplyAndTheBodyDoesNotRun) {
  ipc::CommandTable t;
  int runs = 0;
  t.add("count", ipc::Kind::sync, [&runs](ipc::Ctx&) { ++runs; });
  int replies = 0;
  ipc::Request r{"count", nullptr, [&replies](ipc::Reply rep) {
                   ++replies;
                   // The whole reply is compared, its kind as well as its text.
                   EXPECT_EQ(rep, ipc::Reply::error("SIGNED_OUT"));
                 }};
  EXPECT_TRUE(ipc::auth_gate(t, app_, std::move(r)));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(replies, 1);

  // The same table now runs the body, so the zero above came from the gate and not from a bad
  // registration.
  sign_in();
  EXPECT_EQ(text_of(call(t, "count")), "null");
  EXPECT_EQ(runs, 1);
}

TEST_F(IpcTest, ProgramTableAnswersTheSignInStateWhileSignedOut) {
  set_auth(AuthSignedOut{});
  EXPECT_EQ(text_of(call("auth_status")), R"({"kind":"signed_out"})");
  EXPECT_EQ(text_of(call("cancel_sign_in")), "null");
  EXPECT_EQ(text_of(call("get_history")), "error: SIGNED_OUT");
  EXPECT_EQ(text_of(call("get_settings")), "error: SIGNED_OUT");
}

}  // namespace
