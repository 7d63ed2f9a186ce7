#pragma once
// The page's command surface: requests and replies, the command table, the sign-in gate in front of it and
// the dispatcher behind it.
//
// A command is one declaration: its name, whether it runs on the main thread or as a task, the argument keys
// and a body. The body is a callable taking `Ctx&` and then one parameter per key, each of a type the record
// reader knows (std::optional<T> marks an optional argument: a missing key or null reads as absent). What the
// body answers becomes the reply:
//   void / std::expected<void, std::string>      -> null, or the error text
//   T / std::expected<T, std::string>            -> T written by the record writer, or the error text
//   ipc::RawBytes                                 -> raw bytes
//   ipc::NoReply                                  -> nothing is sent (the program is going away)
//   ipc::Reply                                    -> sent as it stands
// Example:
//   table.add("delete_entry", Kind::sync, {"id"}, [](Ctx& c, std::string id) { return ...; });
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/format.hpp"
#include "records/records.hpp"

class AppHandle;
struct AppState;

namespace ipc {

// One reply to one request: a JSON value (compact text), raw bytes, or an error text.
struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string body;

  static Reply json(std::string text) { return {Kind::json, std::move(text)}; }
  static Reply bytes(std::string data) { return {Kind::bytes, std::move(data)}; }
  static Reply error(std::string text) { return {Kind::error, std::move(text)}; }
  static Reply null() { return json("null"); }

  bool is_error() const { return kind == Kind::error; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The bridge's envelope of a reply: {"ok":true,"value":...}, {"ok":false,"error":"..."} or
// {"ok":true,"bytes_base64":"..."}.
std::string envelope(const Reply& reply);
std::string base64_encode(std::string_view bytes);

using Responder = std::function<void(Reply)>;

// One invocation from the page. `args` is the JSON object of arguments (null when none were sent).
struct Request {
  std::string cmd;
  nlohmann::json args;
  Responder respond;
};

enum class Kind { sync, async };

// What a body gets besides its arguments. `stop` is the task's token for asynchronous commands (never
// requested for synchronous ones).
struct Ctx {
  AppHandle& app;
  AppState& state;
  std::stop_token stop;
};

// A reply of raw bytes ("read_audio_bytes").
struct RawBytes {
  std::string data;
};

// A body that answers this sends no reply (the program restarts or ends).
struct NoReply {};

// "invalid args `{key}` for command `{command}`: {error}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error);

struct ArgInfo {
  std::string key;
  bool optional = false;
  friend bool operator==(const ArgInfo&, const ArgInfo&) = default;
};

struct Command {
  std::string name;
  Kind kind = Kind::sync;
  std::vector<ArgInfo> args;
  // Decodes the arguments, runs the body and answers the reply (nothing for NoReply). May throw; the
  // dispatcher catches.
  std::function<std::optional<Reply>(Ctx&, const nlohmann::json& args)> run;
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_expected : std::false_type {};
template <class T>
struct is_expected<std::expected<T, std::string>> : std::true_type {};

template <class F>
struct body_traits : body_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct body_traits<R (C::*)(Ctx&, A...) const> {
  using result = R;
  using params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct body_traits<R (C::*)(Ctx&, A...)> : body_traits<R (C::*)(Ctx&, A...) const> {};
template <class R, class... A>
struct body_traits<R (*)(Ctx&, A...)> {
  using result = R;
  using params = std::tuple<std::remove_cvref_t<A>...>;
};

// The value of one argument, or the argument error.
template <class T>
std::expected<T, std::string> decode_arg(const nlohmann::json& args, const std::string& key,
                                         std::string_view command) {
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  if constexpr (is_optional<T>::value) {
    if (!v || v->is_null()) return T{};
    auto r = records::read_value<typename T::value_type>(*v);
    if (!r) return std::unexpected(invalid_args(key, command, r.error()));
    return T(std::move(*r));
  } else {
    if (!v) return std::unexpected(invalid_args(key, command, fmtx::format("missing required key {}", key)));
    auto r = records::read_value<T>(*v);
    if (!r) return std::unexpected(invalid_args(key, command, r.error()));
    return std::move(*r);
  }
}

template <class T>
std::optional<Reply> to_reply(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Reply>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, NoReply>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    return Reply::bytes(std::move(value.data));
  } else if constexpr (is_expected<V>::value) {
    if (!value) return Reply::error(std::move(value.error()));
    if constexpr (std::is_void_v<typename V::value_type>) return Reply::null();
    else return to_reply(std::move(*value));
  } else {
    return Reply::json(records::write(value));
  }
}

template <class Params>
struct param_optional;
template <class... P>
struct param_optional<std::tuple<P...>> {
  static std::vector<bool> flags() { return {is_optional<P>::value...}; }
};

}  // namespace detail

class CommandTable {
 public:
  // Registers a command. The number of keys must match the body's parameters after `Ctx&`, and a name may
  // be registered only once (both checked: std::logic_error).
  template <class F>
  void add(std::string name, Kind kind, std::initializer_list<std::string_view> keys, F body) {
    using traits = detail::body_traits<F>;
    using params = typename traits::params;
    constexpr std::size_t n = std::tuple_size_v<params>;
    std::vector<ArgInfo> args;
    auto optional = detail::param_optional<params>::flags();
    std::size_t i = 0;
    for (auto k : keys) {
      args.push_back({std::string(k), i < optional.size() && optional[i]});
      ++i;
    }
    check_shape(name, args.size(), n);
    Command c;
    c.name = name;
    c.kind = kind;
    c.args = args;
    c.run = [body = std::move(body), args, name](Ctx& ctx, const nlohmann::json& json) -> std::optional<Reply> {
      return run_body<params>(body, ctx, json, args, name, std::make_index_sequence<n>{});
    };
    insert(std::move(c));
  }

  // As above, for a command without arguments.
  template <class F>
  void add(std::string name, Kind kind, F body) {
    add(std::move(name), kind, {}, std::move(body));
  }

  const Command* find(std::string_view name) const;
  std::vector<const Command*> commands() const;
  std::size_t size() const { return commands_.size(); }

 private:
  template <class Params, class F, std::size_t... I>
  static std::optional<Reply> run_body(const F& body, Ctx& ctx, const nlohmann::json& json,
                                       const std::vector<ArgInfo>& args, const std::string& name,
                                       std::index_sequence<I...>) {
    // Decoded one after another in parameter order, so the first bad argument is the one reported.
    std::tuple<std::optional<std::tuple_element_t<I, Params>>...> decoded;
    std::optional<std::string> error;
    (([&] {
       if (error) return;
       auto v = detail::decode_arg<std::tuple_element_t<I, Params>>(json, args[I].key, name);
       if (!v) error = std::move(v.error());
       else std::get<I>(decoded).emplace(std::move(*v));
     }()),
     ...);
    if (error) return Reply::error(std::move(*error));
    using R = std::invoke_result_t<const F&, Ctx&, std::tuple_element_t<I, Params>...>;
    if constexpr (std::is_void_v<R>) {
      body(ctx, std::move(*std::get<I>(decoded))...);
      return Reply::null();
    } else {
      return detail::to_reply(body(ctx, std::move(*std::get<I>(decoded))...));
    }
  }

  static void check_shape(const std::string& name, std::size_t keys, std::size_t params);
  void insert(Command c);

  std::map<std::string, Command, std::less<>> commands_;
};

// The program's command table, built once from the register_* functions.
const CommandTable& command_table();

// The commands of the dispatcher's own area: the sign-in state, the phone-edition stubs, the recordings
// folder.
void register_core_commands(CommandTable& table);
// History and storage status (ipc/history.cpp).
void register_history_commands(CommandTable& table);
// get_settings / update_settings (ipc/settings.cpp).
void register_settings_commands(CommandTable& table);
// sign_in, sign_in_with_email, sign_out, delete_account (auth/commands.cpp).
void register_auth_commands(CommandTable& table);
// The local server's status, restart_app and the Groq key helpers (ipc/engine_cmds.cpp).
void register_engine_commands(CommandTable& table);
// Models and setup: list, delete, setup status, install helper, download and cancel (ipc/model_cmds.cpp).
void register_model_commands(CommandTable& table);
// analyze_audio_file.
void register_audio_file_commands(CommandTable& table);
// The transcripts store and whole-file transcription (ipc/transcripts.cpp).
void register_transcript_commands(CommandTable& table);
// The recording commands and queries (ipc/recording.cpp).
void register_recording_commands(CommandTable& table);
// retranscribe_entry (ipc/retranscribe.cpp).
void register_retranscribe_commands(CommandTable& table);
// transcribe_youtube and the downloader's status and update (ipc/youtube.cpp).
void register_youtube_commands(CommandTable& table);

}  // namespace ipc

namespace desktop {
// "native_notify", "open_mic_settings", "open_notification_settings" (ipc/desktop_cmds.cpp).
void register_desktop_commands(ipc::CommandTable& table);
}  // namespace desktop

namespace ipc {

// Runs or starts the named command and answers true; false for a name that is not in the table (nothing is
// replied then, and `request` is left untouched so the caller can answer it).
bool invoke_handler(const CommandTable& table, AppHandle& app, Request&& request);
bool invoke_handler(AppHandle& app, Request&& request);

inline constexpr std::string_view kSignedOut = "SIGNED_OUT";

// The sign-in gate: refuses with "SIGNED_OUT" (and answers true) before the application state is
// registered and while not signed in, except for the four sign-in commands; otherwise answers what the
// dispatcher answers.
bool auth_gate(const CommandTable& table, AppHandle& app, Request&& request);
bool auth_gate(AppHandle& app, Request&& request);

}  // namespace ipc
