/*
 * Checks how JSON arguments of a command become typed handler parameters, and which error text
 * comes back when they cannot. Small commands in shapes() echo what they decoded, so a wrong
 * conversion shows up in the reply. ArgsTest sends each row of kArgCases through them, while the
 * IpcTest cases cover the program's own commands and the privacy of error texts. Every test signs
 * in before its first call.
 */
#include <gtest/gtest.h>

#include "ipc_fixture.hpp"

namespace {

using nlohmann::json;

// Commands shaped like the program's, with bodies that echo what they decoded.
const ipc::CommandTable& shapes() {
  // Built once on first use and kept for the whole run, so returning a reference is valid and all
  // cases share one table.
  static const ipc::CommandTable t = [] {
    ipc::CommandTable table;
    // Keys match the handler's parameters by position after the context, and the C++ type of each
    // parameter decides how its value is decoded.
    table.add("t_id", ipc::Kind::sync, {"id"}, [](ipc::Ctx&, std::string id) { return id; });
    table.add("t_youtube", ipc::Kind::async, {"url", "language", "jobId"},
              [](ipc::Ctx&, std::string url, std::string language, std::string job) { return url + "|" + language + "|" + job; });
    // The optional type is what allows `peaks` to be absent or null. The reply gives only the
    // number of elements, so `[0.5,1]` yields `en:2`.
    table.add("t_verbose", ipc::Kind::async, {"path", "language", "peaks"},
              [](ipc::Ctx&, std::string, std::string language, std::optional<std::vector<float>> peaks) {
                return language + ":" + (peaks ? std::to_string(peaks->size()) : std::string("none"));
              });
    table.add("t_page", ipc::Kind::sync, {"page"}, [](ipc::Ctx&, PhoneSettingsPage p) { return p; });
    // The eight-bit type sets the accepted range: 255 passes, while 256 and -1 must be refused and
    // not wrapped to 0 and 255.
    table.add("t_threads", ipc::Kind::sync, {"n"}, [](ipc::Ctx&, std::uint8_t n) { return n; });
    table.add("t_settings", ipc::Kind::sync, {"s"}, [](ipc::Ctx&, Settings s) { return s.model_path; });
    return table;
  }();
  return t;
}

struct ArgCase {
  // Also used as the test name suffix, so it must be unique and contain only letters, digits and
  // underscores.
  const char* name;
  const char* cmd;
  const char* args;      // JSON text
  const char* expected;  // reply text, or the beginning of "error: ..." when `prefix`
  bool prefix = false;
};

class ArgsTest : public IpcTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgsTest, DecodesOrNamesTheBadKey) {
  sign_in();
  const ArgCase& c = GetParam();
  std::string got = text_of(call(shapes(), c.cmd, json::parse(c.args)));
  // Rows with prefix set fix only the beginning of the reply and leave the decoder's further
  // wording open.
  if (c.prefix) EXPECT_TRUE(got.starts_with(c.expected)) << got;
  else EXPECT_EQ(got, c.expected);
}

// Arguments that are null or an array count as having no keys, so they give the same error as an
// empty object. A key that is present with null is a type error instead, unless the parameter is
// optional. Keys are decoded in order and the first failure wins: with `{"language":1}` the
// missing `url` is reported, not the wrong type of `language`. A record may also be an array of
// its fields in order, where the first element becomes `model_path`.
const ArgCase kArgCases[] = {
    {"present", "t_id", R"({"id":"a1"})", R"("a1")"},
    {"unknown_keys_ignored", "t_id", R"({"id":"a1","extra":[1,2]})", R"("a1")"},
    {"missing", "t_id", R"({})", "error: invalid args `id` for command `t_id`: missing required key id"},
    {"no_args_at_all", "t_id", "null", "error: invalid args `id` for command `t_id`: missing required key id"},
    {"args_not_an_object", "t_id", R"(["a1"])", "error: invalid args `id` for command `t_id`: missing required key id"},
    {"number_for_string", "t_id", R"({"id":5})", "error: invalid args `id` for command `t_id`: invalid type: integer", true},
    {"null_for_required", "t_id", R"({"id":null})", "error: invalid args `id` for command `t_id`: invalid type: null", true},
    {"all_three", "t_youtube", R"({"url":"u","language":"de","jobId":"j7"})", R"("u|de|j7")"},
    {"snake_case_job_id", "t_youtube", R"({"url":"u","language":"de","job_id":"j7"})",
     "error: invalid args `jobId` for command `t_youtube`: missing required key jobId"},
    {"first_bad_key_reported", "t_youtube", R"({"language":1})",
     "error: invalid args `url` for command `t_youtube`: missing required key url"},
    {"peaks_absent", "t_verbose", R"({"path":"p","language":"en"})", R"("en:none")"},
    {"peaks_null", "t_verbose", R"({"path":"p","language":"en","peaks":null})", R"("en:none")"},
    {"peaks_given", "t_verbose", R"({"path":"p","language":"en","peaks":[0.5,1]})", R"("en:2")"},
    {"peaks_wrong_type", "t_verbose", R"({"path":"p","language":"en","peaks":"x"})",
     "error: invalid args `peaks` for command `t_verbose`: invalid type: string", true},
    {"language_null", "t_verbose", R"({"path":"p","language":null})",
     "error: invalid args `language` for command `t_verbose`: invalid type: null", true},
    {"enum_known", "t_page", R"({"page":"app_info"})", R"("app_info")"},
    {"enum_unknown", "t_page", R"({"page":"bluetooth"})",
     "error: invalid args `page` for command `t_page`: unknown variant", true},
    {"enum_wrong_case", "t_page", R"({"page":"Accessibility"})",
     "error: invalid args `page` for command `t_page`: unknown variant", true},
    {"integer_in_range", "t_threads", R"({"n":255})", "255"},
    {"integer_out_of_range", "t_threads", R"({"n":256})", "error: invalid args `n` for command `t_threads`: ", true},
    {"integer_negative", "t_threads", R"({"n":-1})", "error: invalid args `n` for command `t_threads`: ", true},
    {"record_object", "t_settings", R"({"s":{"model_path":"m","language":"en","threads":4}})", R"("m")"},
    {"record_array_form", "t_settings", R"({"s":["m","en",4,null,true,true,"Alt+Space",null,"none",false]})", R"("m")"},
    {"record_missing_field", "t_settings", R"({"s":{"language":"en","threads":4}})",
     "error: invalid args `s` for command `t_settings`: missing field `model_path`", true},
};

INSTANTIATE_TEST_SUITE_P(Table, ArgsTest, ::testing::ValuesIn(kArgCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rules on the program's own commands.
TEST_F(IpcTest, ProgramCommandsReportArgumentErrors) {
  sign_in();
  struct Row {
    const char* cmd;
    // An initialiser such as `{{"id", 42}}` becomes an object, because its inner list is a pair
    // that starts with a string.
    json args;
    std::string expected;
  } rows[] = {
      {"delete_entry", json::object(), "error: invalid args `id` for command `delete_entry`: missing required key id"},
      {"delete_entry", {{"id", 42}}, "error: invalid args `id` for command `delete_entry`: invalid type: integer `42`, expected a string"},
      {"copy_privately", json::object(), "error: invalid args `text` for command `copy_privately`: missing required key text"},
      {"copy_privately", {{"text", "hello"}}, "error: Private copy isn't available on this platform."},
      {"open_phone_settings", {{"page", "accessibility"}}, "error: These settings exist only on phones."},
      {"open_phone_settings", {{"page", "shortcuts_app"}}, "error: These settings exist only on phones."},
      {"open_phone_settings", {{"page", "wifi"}}, "error: invalid args `page` for command `open_phone_settings`: unknown variant"},
      {"update_settings", json::object(), "error: invalid args `s` for command `update_settings`: missing required key s"},
  };
  // Rows that end in a platform message have passed decoding and reached the command, whereas
  // `wifi` fails earlier as an unknown page. Only the beginning of each reply is compared.
  for (const auto& r : rows) {
    std::string got = text_of(call(r.cmd, r.args));
    EXPECT_TRUE(got.starts_with(r.expected)) << r.cmd << " " << r.args.dump() << " -> " << got;
  }
}

TEST_F(IpcTest, ArgumentErrorsNeverQuoteTheValue) {
  sign_in();
  // Text sent under the wrong key may be private, so a type error may name the key but must not
  // repeat the string.
  std::string got = text_of(call(shapes(), "t_threads", {{"n", "hunter2-secret"}}));
  EXPECT_TRUE(got.starts_with("error: invalid args `n`")) << got;
  // Searching for just a part of the value also catches a reply that quotes it shortened.
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
}

}  // namespace
