/*
 * Requests enter as text lines, become jobs on one queue and run one at a time on the thread that
 * called `run`, while replies and events leave through LineWriter, whose own thread touches the
 * stream. The count of pending commands links the two ends: dispatch raises it, the reply callback
 * lowers it, and the loop consults it once input has ended. `loop_->m` guards the queue, the flags
 * and that count, whereas `state_m_` covers only the state pointer. An object serves one `run`,
 * because both of its return paths leave the writer closed.
 */
#include "harness/headless_app.hpp"

#include <atomic>
#include <istream>
#include <ostream>

#include "desktop/drop.hpp"
#include "ipc/mod.hpp"
#include "platform/log.hpp"
#include "app/state.hpp"
#include "records/records.hpp"

namespace harness {

namespace {

constexpr int kMaxDepth = 128;

// Indent -1 keeps the result on one line. The replace handler turns invalid UTF-8 into U+FFFD,
// where the default handler would throw.
std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"ok":...} with the request's id put in front.
std::string reply_line(const nlohmann::json& id, const ipc::Reply& reply) {
  // The envelope has to be an object with at least one member, since its opening brace is cut off
  // and the rest is glued behind the id: with id 7, `{"ok":true}` becomes `{"id":7,"ok":true}`.
  std::string env = ipc::envelope(reply);
  return "{\"id\":" + dump(id) + "," + env.substr(1);
}

// Parses one input line; nesting deeper than the record reader accepts is refused up front.
std::optional<nlohmann::json> parse_line(const std::string& line) {
  auto parsed = records::parse_json(line, kMaxDepth);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// `getline` strips only the line feed, so an empty line of CRLF input arrives as "\r" and has to
// count as blank.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

// ---- LineWriter ----

LineWriter::LineWriter(std::ostream& out) : out_(out), thread_([this] { loop(); }) {}

LineWriter::~LineWriter() { close(); }

bool LineWriter::push(std::string line) {
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

void LineWriter::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_one();
  // After an earlier close there is nothing left to join, so the destructor may follow an explicit
  // call. The id comparison keeps the writer thread from joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void LineWriter::flush() {
  std::unique_lock lock(m_);
  if (!thread_.joinable()) return;
  // An empty queue is not enough: the writer takes a whole batch out before writing it, and
  // `writing_` covers that gap.
  drained_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void LineWriter::loop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Closing ends the loop only once the queue is empty, so lines accepted before the close are
    // still written.
    if (queue_.empty() && closed_) break;
    std::deque<std::string> batch;
    // Taking the whole queue at once lets the slow stream output happen without the lock, so
    // `push` does not wait for it.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const auto& line : batch) {
      out_ << line << '\n';
    }
    out_.flush();
    lock.lock();
    writing_ = false;
    drained_.notify_all();
  }
  drained_.notify_all();
}

// ---- HeadlessApp ----

HeadlessApp::HeadlessApp(std::vector<std::string> args, std::ostream& out, const ipc::CommandTable* table)
    : args_(std::move(args)), table_(table ? *table : ipc::command_table()), out_(out) {}

HeadlessApp::~HeadlessApp() { out_.close(); }

bool HeadlessApp::emit(const std::string& event, const std::string& payload_json, std::string* error) {
  std::string payload = payload_json.empty() ? std::string("null") : payload_json;
  // The payload is pasted into the line as text, so it must be valid by itself. Once accepted, a
  // raw line break in it can only be white space between tokens, because JSON strings must escape
  // theirs.
  if (!nlohmann::json::accept(payload)) {
    if (error) *error = "the event payload is not JSON";
    return false;
  }
  // One line per event: pretty-printed payloads are compacted.
  if (payload.find_first_of("\r\n") != std::string::npos) payload = dump(nlohmann::json::parse(payload));
  if (!out_.push("{\"event\":" + dump(nlohmann::json(event)) + ",\"payload\":" + payload + "}")) {
    if (error) *error = "the program is shutting down";
    return false;
  }
  return true;
}

std::shared_ptr<AppState> HeadlessApp::state() const {
  std::lock_guard lock(state_m_);
  return state_;
}

void HeadlessApp::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_m_);
  state_ = std::move(state);
}

void HeadlessApp::post(std::function<void()> job) {
  {
    std::lock_guard lock(loop_->m);
    // Once the loop has quit, jobs are dropped silently.
    if (loop_->quit) return;
    loop_->jobs.push_back(std::move(job));
  }
  loop_->cv.notify_all();
}

void HeadlessApp::run_on_main(std::function<void()> fn) { post(std::move(fn)); }

void HeadlessApp::exit(bool restart) {
  if (restart) diag::line("[harness] restart requested; the headless harness only exits");
  {
    std::lock_guard lock(loop_->m);
    // A job already running finishes first; those still queued are discarded by `run`.
    loop_->quit = true;
  }
  loop_->cv.notify_all();
}

void HeadlessApp::reply(const nlohmann::json& id, const std::string& error) {
  out_.push(reply_line(id, ipc::Reply::error(error)));
}

void HeadlessApp::handle_line(const std::string& line) {
  if (blank(line)) return;
  auto parsed = parse_line(line);
  if (!parsed || !parsed->is_object()) {
    reply(nullptr, "invalid request: expected one JSON object per line");
    return;
  }
  const nlohmann::json& msg = *parsed;
  nlohmann::json id = msg.contains("id") ? msg["id"] : nlohmann::json(nullptr);

  // A "drop" member wins over "cmd" in the same line, and an accepted drop gets no reply.
  if (msg.contains("drop")) {
    const nlohmann::json& drop = msg["drop"];
    std::vector<std::string> paths;
    bool ok = drop.is_array();
    // One non-string element rejects the whole list. A value that is no array leaves at the first
    // step, if it is iterated at all.
    for (const auto& p : drop) {
      if (!ok || !p.is_string()) {
        ok = false;
        break;
      }
      paths.push_back(p.get<std::string>());
    }
    if (!ok) {
      reply(id, "invalid drop: expected an array of path texts");
      return;
    }
    // Drops before the state exists are ignored, as the window does.
    if (auto s = state()) desktop::remember_dropped_paths(*s, paths);
    return;
  }

  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    reply(id, "invalid request: `cmd` must be a string");
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) {
      reply(id, "invalid request: `args` must be an object");
      return;
    }
    args = *a;
  }
  std::string name = cmd->get<std::string>();
  if (name.starts_with("plugin:")) {
    reply(id, "plugin commands are not available in the headless harness");
    return;
  }

  {
    // Counted before dispatch, because the reply may come before `auth_gate` returns and the
    // unsigned count would then wrap below zero.
    std::lock_guard lock(loop_->m);
    ++loop_->pending;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Loop> loop = loop_;
  ipc::Request request{name, std::move(args), [this, id, once, loop](ipc::Reply r) {
                         // Only the first answer passes; a repeat would print a second line and
                         // lower the count twice.
                         if (once->exchange(true)) return;
                         // Queued before the count drops, so when `run` sees zero pending, its
                         // flush covers this line too.
                         out_.push(reply_line(id, r));
                         if (auto l = loop.lock()) {
                           {
                             std::lock_guard lock(l->m);
                             --l->pending;
                           }
                           l->cv.notify_all();
                         }
                       }};
  if (!ipc::auth_gate(table_, *this, std::move(request))) {
    // Not in the table: the shell's own not-found answer.
    request.respond(ipc::Reply::error(fmtx::format("command {} not found", name)));
  }
}

int HeadlessApp::run(std::istream& in, const SetupFn& setup, const ExitFn& on_exit, std::chrono::milliseconds drain) {
  if (auto ok = setup(*this); !ok) {
    diag::linef("[harness] setup failed: {}", ok.error());
    out_.close();
    return 1;
  }

  // The reader only queues lines; everything runs here, on the main thread, in the order it was queued.
  std::thread([this, &in, loop = loop_] {
    // A blocked `getline` cannot be interrupted, so the thread is detached and owns a share of the
    // Loop. `in` is held by reference and must outlive the reader, even past the return of `run`.
    std::string line;
    while (std::getline(in, line)) {
      std::lock_guard lock(loop->m);
      if (loop->quit) return;
      loop->jobs.push_back([this, line] { handle_line(line); });
      loop->cv.notify_all();
    }
    {
      std::lock_guard lock(loop->m);
      loop->input_ended = true;
    }
    loop->cv.notify_all();
  }).detach();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::unique_lock lock(loop_->m);
  for (;;) {
    if (loop_->quit) break;
    // Jobs come before the end-of-input test, so every line read is handled before draining
    // starts.
    if (!loop_->jobs.empty()) {
      auto job = std::move(loop_->jobs.front());
      loop_->jobs.pop_front();
      // The job may post, exit or dispatch, each of which locks this same non-recursive mutex.
      lock.unlock();
      try {
        job();
      } catch (...) {
        diag::line("[harness] a main-thread job failed");
      }
      lock.lock();
      continue;
    }
    if (loop_->input_ended) {
      if (loop_->pending == 0) break;
      // Set once, when the queue first runs empty after the input ended: if queued jobs take 3 s
      // and `drain` is 10 s, waiting stops about 13 s after the end. Replies do not extend it.
      if (!deadline) deadline = std::chrono::steady_clock::now() + drain;
      if (std::chrono::steady_clock::now() >= *deadline) {
        diag::linef("[harness] {} command(s) still running at the end of input", loop_->pending);
        break;
      }
      loop_->cv.wait_until(lock, *deadline);
      continue;
    }
    loop_->cv.wait(lock);
  }
  // Also needed when the input simply ended, so that later posts are refused.
  loop_->quit = true;
  loop_->jobs.clear();
  lock.unlock();

  // What the commands answered is out before the exit path begins.
  out_.flush();
  try {
    // The writer is still open here, so the exit path can emit events, but work it passes to
    // `run_on_main` is dropped.
    on_exit(*this);
  } catch (...) {
    diag::line("[harness] the exit path failed");
  }
  out_.close();
  return 0;
}

}  // namespace harness
