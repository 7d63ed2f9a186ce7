#pragma once
// The windowless application used by black-box tests: the real setup hook and dispatcher, driven by JSON
// lines on standard input, answering with JSON lines on standard output.
//
// Input, one JSON object per line:
//   {"id":N,"cmd":"name","args":{...}}     a command ("args" may be left out)
//   {"drop":["/path",...]}                  files dropped onto the window
// Output, one JSON object per line:
//   {"id":N,"ok":true,"value":...}          a reply
//   {"id":N,"ok":true,"bytes_base64":"..."} a reply of raw bytes
//   {"id":N,"ok":false,"error":"text"}      an error reply ("id" null when the line itself was unusable)
//   {"event":"name","payload":...}          an event
// Diagnostics go to standard error. The end of the input lets running commands finish (bounded), then runs
// the exit path.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace ipc {
class CommandTable;
}

namespace harness {

// Lines to one output stream, written in the order they were handed in, from any thread, by a writer thread
// of its own (a slow reader never holds up the thread that replies or emits).
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line (without its newline); false once closed.
  bool push(std::string line);
  // Waits until every line queued so far has been written and flushed.
  void flush();
  // Writes out what is queued, then stops taking lines.
  void close();

 private:
  void loop();
  std::ostream& out_;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closed_ = false;
  std::thread thread_;
};

class HeadlessApp final : public AppHandle {
 public:
  using SetupFn = std::function<std::expected<void, std::string>(AppHandle&)>;
  using ExitFn = std::function<void(AppHandle&)>;

  // `table`: the commands to serve; the program's own when null.
  HeadlessApp(std::vector<std::string> args, std::ostream& out, const ipc::CommandTable* table = nullptr);
  ~HeadlessApp() override;

  bool emit(const std::string& event, const std::string& payload_json, std::string* error = nullptr) override;
  std::shared_ptr<AppState> state() const override;
  void manage(std::shared_ptr<AppState> state) override;
  std::vector<std::string> args() const override { return args_; }
  void hide_main_window() override {}
  void show_main_window() override {}
  void run_on_main(std::function<void()> fn) override;
  void exit(bool restart = false) override;

  // Runs the setup hook, then the main loop over the lines of `in` (read on a thread of its own), then the
  // exit path. Answers the process's exit code: 0, or 1 when the setup hook failed. After the end of the
  // input, commands still running get up to `drain` to reply.
  int run(std::istream& in, const SetupFn& setup, const ExitFn& on_exit,
          std::chrono::milliseconds drain = std::chrono::seconds(10));

 private:
  void post(std::function<void()> job);
  void handle_line(const std::string& line);
  void reply(const nlohmann::json& id, const std::string& error);

  const std::vector<std::string> args_;
  const ipc::CommandTable& table_;
  LineWriter out_;

  mutable std::mutex state_m_;
  std::shared_ptr<AppState> state_;

  // The main loop's queue, shared with the input reader (which may outlive a loop that quit early).
  struct Loop {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool input_ended = false;
    bool quit = false;
    // Requests handed to the dispatcher whose reply has not been sent yet.
    std::size_t pending = 0;
  };
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
};

}  // namespace harness
