// The model commands as the page reaches them: names, kinds, argument decoding and replies.
#include <gtest/gtest.h>

#include <future>

#include "event_log.hpp"
#include "ipc/mod.hpp"
#include "engines/model_catalog.hpp"
#include "models_env.hpp"
#include "app/state.hpp"

namespace {

// Gives each test its own command table and application state, so nothing registered or changed by
// one test reaches the next. Tests go through call(), which takes the same dispatch path as a
// request by name.
class ModelCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::register_model_commands(table_);
    app_.manage(AppState::create(nullptr, nullptr, Settings{}, data_.path()));
  }

  // Turns the reply callback into a return value by way of a promise. The callback shares
  // ownership of the promise, so it stays valid even if the reply comes from another thread. A
  // handler must reply once only: a second set_value would throw.
  ipc::Reply call(const std::string& cmd, nlohmann::json args = nullptr) {
    auto reply = std::make_shared<std::promise<ipc::Reply>>();
    auto done = reply->get_future();
    ipc::Request req{cmd, std::move(args), [reply](ipc::Reply r) { reply->set_value(std::move(r)); }};
    EXPECT_TRUE(ipc::invoke_handler(table_, app_, std::move(req))) << cmd;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
    return done.get();
  }

  ipc::CommandTable table_;
  ModelsHome home_;
  TempDir data_;
  EventLog app_;
};

// The size check together with six successful lookups of different names shows that nothing else
// is registered. Argument keys are compared in order.
TEST_F(ModelCommandsTest, RegistersTheSixCommandsWithTheirKinds) {
  struct Case {
    const char* name;
    ipc::Kind kind;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"list_models", ipc::Kind::sync, {}},
      {"delete_model", ipc::Kind::sync, {"filename"}},
      {"get_setup_status", ipc::Kind::sync, {}},
      {"open_install_in_terminal", ipc::Kind::sync, {"target"}},
      {"download_model", ipc::Kind::async, {"id"}},
      {"cancel_model_download", ipc::Kind::sync, {"id"}},
  };
  EXPECT_EQ(table_.size(), 6u);
  for (const auto& c : cases) {
    const auto* cmd = table_.find(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->kind, c.kind) << c.name;
    std::vector<std::string> keys;
    for (const auto& a : cmd->args) keys.push_back(a.key);
    EXPECT_EQ(keys, c.args) << c.name;
  }
}

TEST_F(ModelCommandsTest, RepliesAndArgumentErrors) {
  home_.touch("ggml-tiny.bin", "abc");
  auto list = call("list_models");
  ASSERT_EQ(list.kind, ipc::Reply::Kind::json);
  EXPECT_EQ(list.body, R"([{"path":")" + home_.model("ggml-tiny.bin").string() +
                           R"(","filename":"ggml-tiny.bin","size_bytes":3}])");

  // An absent model is a normal "false", while a name that leaves the folder is an error. The real
  // file is deleted last, after the refused calls have had their chance to harm it.
  EXPECT_EQ(call("delete_model", {{"filename", "ggml-small.bin"}}), ipc::Reply::json("false"));
  EXPECT_EQ(call("delete_model", {{"filename", "../x.bin"}}), ipc::Reply::error("not a model file: ../x.bin"));
  EXPECT_TRUE(call("delete_model", nlohmann::json::object()).body.starts_with("invalid args `filename` for command `delete_model`"));
  EXPECT_EQ(call("delete_model", {{"filename", "ggml-tiny.bin"}}), ipc::Reply::json("true"));

  // The value is a string but not an accepted target, so it fails while the arguments are decoded
  // and no terminal is opened.
  auto target = call("open_install_in_terminal", {{"target", "chocolatey"}});
  EXPECT_TRUE(target.is_error());
  EXPECT_TRUE(target.body.starts_with("invalid args `target` for command `open_install_in_terminal`")) << target.body;

  EXPECT_EQ(call("cancel_model_download", {{"id", "tiny"}}), ipc::Reply::json("false"));
  EXPECT_EQ(call("download_model", {{"id", "huge"}}), ipc::Reply::error("unknown model id: huge"));
  auto status = call("get_setup_status");
  ASSERT_EQ(status.kind, ipc::Reply::Kind::json);
  // Only the start is compared, because the values depend on the machine that runs the test.
  EXPECT_TRUE(status.body.starts_with(R"({"homebrew_installed":)")) << status.body;
}

}  // namespace
