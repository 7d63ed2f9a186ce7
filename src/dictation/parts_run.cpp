// Transcribing parts: the engine choice, one part, an ordered stream of parts, a file in parts and the
// part task of a cloud recording.
#include "dictation/parts.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "audio/decode.hpp"
#include "audio/files.hpp"
#include "audio/transcode.hpp"
#include "platform/format.hpp"
#include "platform/log.hpp"
#include "app/state.hpp"
#include "app/state_settings.hpp"
#include "platform/text_ws.hpp"
#include "engines/whisper.hpp"

namespace {

using Text = std::expected<std::string, std::string>;

// A null pointer and a thrown object that is not a std::exception both give the fallback text.
std::string describe_exception(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Waits for a blocking-pool job while watching the stop token; nothing when the stop came first (the job
// runs on to its end and its result is dropped).
template <class T>
std::optional<T> wait_job(std::future<T>& fut, std::stop_token stop) {
  // A std::future cannot wait on a stop token, so the wait is cut into 20 ms slices and a stop is
  // noticed after about that long. A job that is already finished wins over a stop, and get()
  // rethrows whatever the job threw.
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (stop.stop_requested()) return std::nullopt;
  }
  return fut.get();
}

}  // namespace

namespace state {

std::optional<CloudEngine> cloud_engine(const AppState& st) {
  // The key, language and prompt are copied under one lock, so they belong to the same state of
  // the settings.
  std::shared_lock lock(st.settings_m);
  if (!uses_cloud(st.settings)) return std::nullopt;
  return CloudEngine{st.settings.cloud_api_key.value_or(std::string()), st.settings.language, st.settings.prompt};
}

}  // namespace state

std::expected<std::string, std::string> require_speech(std::expected<std::string, std::string> result) {
  if (result && text::trim_view(*result).empty()) return std::unexpected(std::string(kNoSpeech));
  return result;
}

namespace parts {

std::expected<std::string, std::string> upload_to_engine(const PartEngine& engine, EncodedPart part,
                                                         std::stop_token stop) {
  // A set cloud engine decides alone; the state pointer is looked at only without one.
  if (engine.cloud) {
    return whisper::transcribe_groq(engine.cloud->api_key, std::move(part.bytes), std::move(part.file_name),
                                    std::move(part.mime), engine.cloud->language, engine.cloud->prompt, stop);
  }
  if (!engine.state) return std::unexpected(std::string("no local engine"));
  std::string language;
  std::optional<std::string> prompt;
  {
    // The lock covers just the copying. Held across the request, it would keep writers of the
    // settings waiting until the engine has answered.
    std::shared_lock lock(engine.state->settings_m);
    language = engine.state->settings.language;
    prompt = engine.state->settings.prompt;
  }
  return whisper::transcribe_local(*engine.state, std::move(part.bytes), std::move(part.file_name),
                                   std::move(part.mime), std::move(language), std::move(prompt), stop);
}

// Encodes on the pool while the calling thread waits, then uploads on the calling thread.
// Exceptions from queueing and from the job itself get the "part encode task" prefix; an error the
// encoder returns passes on as it is.
std::expected<std::string, std::string> transcribe_part(AudioPart part, const PartEngine& engine,
                                                        std::stop_token stop, const Uploader& upload) {
  std::future<std::expected<EncodedPart, std::string>> job;
  try {
    job = rt::blocking_pool().submit([p = std::move(part)]() mutable { return encode_part_for_upload(std::move(p)); });
  } catch (const std::exception& e) {
    return std::unexpected(fmtx::format("part encode task: {}", e.what()));
  }
  std::optional<std::expected<EncodedPart, std::string>> encoded;
  try {
    encoded = wait_job(job, stop);
  } catch (...) {
    return std::unexpected(fmtx::format("part encode task: {}", describe_exception(std::current_exception())));
  }
  // Two layers are unpacked here: an empty optional means the stop came first, an inner error
  // means the encoder refused the samples.
  if (!encoded) return std::unexpected(std::string(kStopped));
  if (!*encoded) return std::unexpected(encoded->error());
  if (upload) return upload(engine, std::move(**encoded), stop);
  return upload_to_engine(engine, std::move(**encoded), stop);
}

namespace {

// The parts of one stream: a feeder task takes parts from the channel while fewer than the limit are
// started and not yet handed over; each part runs on a task of its own; the stream hands results over
// strictly in part order.
struct StreamShared {
  // Guards the fields below. Feeder, part tasks and stream share the one condition variable with
  // different conditions, hence notify_all throughout.
  std::mutex m;
  std::condition_variable_any cv;
  // Finished texts and errors by part number, waiting for their turn. With a limit of 2, if part 1
  // finishes before part 0, its result stays here and still fills a slot: started - taken is 2, so
  // no third part starts until part 0 is handed over.
  std::map<std::size_t, Text> results;
  std::size_t started = 0;   // audible parts numbered so far
  std::size_t taken = 0;     // results handed over
  bool closed = false;       // the channel ended (or the feeder stopped)
  bool ended = false;        // the stream gave up; nothing more is started
  std::vector<rt::TaskHandle> tasks;
};

}  // namespace

std::expected<std::string, std::string> transcribe_stream(PartReceiver receiver, PartEngine engine,
                                                          std::size_t concurrency, std::stop_token stop,
                                                          Uploader upload) {
  const std::size_t limit = concurrency == 0 ? 1 : concurrency;
  auto shared = std::make_shared<StreamShared>();
  // Engine and uploader are shared with the tasks, so a part still running does not depend on this
  // call's stack frame.
  auto eng = std::make_shared<const PartEngine>(std::move(engine));
  auto up = std::make_shared<const Uploader>(std::move(upload));

  auto feeder = rt::spawn("parts-feeder", [shared, eng, up, limit, rx = std::make_shared<PartReceiver>(
                                                                          std::move(receiver))](std::stop_token ft) {
    for (;;) {
      {
        std::unique_lock lock(shared->m);
        // Waiting for a slot before receiving leaves further parts in the bounded channel, which
        // is what slows down the sender.
        shared->cv.wait(lock, ft, [&] { return shared->ended || shared->started - shared->taken < limit; });
        if (shared->ended || ft.stop_requested()) break;
      }
      // Received without the mutex: this can wait for a long time, and part tasks need the mutex
      // to store their results.
      auto part = rx->recv(ft);
      if (!part) break;
      // Skipped before a number is given out, so the numbers have no gaps. The stream waits for
      // exactly the next number and would wait forever on one without a result.
      if (!keep_audible(*part)) continue;
      std::unique_lock lock(shared->m);
      // The stream may have given up while recv was waiting.
      if (shared->ended) break;
      // The lock stays held until the handle is in the task list. Otherwise give_up could empty
      // the list in between and miss the new task.
      const std::size_t index = shared->started++;
      auto task = rt::spawn("parts-part", [shared, eng, up, index, p = std::make_shared<AudioPart>(std::move(*part))](
                                              std::stop_token pt) mutable {
        Text r = transcribe_part(std::move(*p), *eng, pt, *up);
        {
          std::lock_guard l(shared->m);
          shared->results.emplace(index, std::move(r));
        }
        shared->cv.notify_all();
      });
      // A part that could not be started still needs a result under its number, so the failure
      // reaches the stream in order like any other.
      if (!task) {
        shared->results.emplace(index, std::unexpected(std::string("part task: no thread could be started")));
      } else {
        shared->tasks.push_back(task);
      }
      lock.unlock();
      shared->cv.notify_all();
    }
    rx->close();  // senders fail from now on
    {
      std::lock_guard lock(shared->m);
      // Set after the last part is numbered, so started is final once the stream sees this flag.
      shared->closed = true;
    }
    shared->cv.notify_all();
  });

  // Call it with the mutex released, since it locks it itself. Setting the flag and taking the
  // handles under one lock means no task can be added afterwards; the aborts follow outside the
  // lock, which the part tasks may need to finish.
  auto give_up = [&] {
    std::vector<rt::TaskHandle> tasks;
    {
      std::lock_guard lock(shared->m);
      shared->ended = true;
      tasks.swap(shared->tasks);
    }
    shared->cv.notify_all();
    feeder.abort();
    for (auto& t : tasks) t.abort();
  };

  if (!feeder) {
    give_up();
    return std::unexpected(std::string("part feeder: no thread could be started"));
  }

  std::vector<std::string> texts;
  std::unique_lock lock(shared->m);
  for (;;) {
    // Wakes for the result of the next part in order, for the end of the stream, or for a stop.
    // Later results alone do not end the wait.
    shared->cv.wait(lock, stop, [&] {
      return shared->results.contains(shared->taken) || (shared->closed && shared->taken == shared->started);
    });
    // Checked before the results, so a stop wins even when the next text is ready.
    if (stop.stop_requested()) {
      lock.unlock();
      give_up();
      return std::unexpected(std::string(kStopped));
    }
    auto it = shared->results.find(shared->taken);
    if (it == shared->results.end()) break;  // closed and everything handed over
    Text r = std::move(it->second);
    shared->results.erase(it);
    ++shared->taken;
    if (!r) {
      lock.unlock();
      // Counts audible parts from 1: after two texts a failure is reported as part 3, however many
      // near-silent parts were dropped before it.
      diag::linef("[parts] part {} failed: {}", texts.size() + 1, r.error());
      give_up();
      return std::unexpected(std::move(r.error()));
    }
    texts.push_back(std::move(*r));
    lock.unlock();
    shared->cv.notify_all();  // a slot is free for the feeder
    lock.lock();
  }
  lock.unlock();
  give_up();  // the feeder has ended; this only clears the finished tasks

  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ' ';
    joined += texts[i];
  }
  return joined;
}

std::expected<std::string, std::string> transcribe_file_in_parts(std::shared_ptr<AppState> state,
                                                                 const std::filesystem::path& path,
                                                                 std::stop_token stop, Uploader upload) {
  // Chosen once, so audio format, concurrency and destination agree for the whole file even if the
  // settings change meanwhile.
  auto cloud = state::cloud_engine(*state);
  const bool as_wav = !cloud;
  const std::size_t limit = cloud ? CLOUD_CONCURRENCY : LOCAL_CONCURRENCY;
  PartEngine engine = cloud ? PartEngine::for_cloud(std::move(*cloud)) : PartEngine::for_local(state);

  auto [tx, rx] = rt::bounded<AudioPart>(FILE_CHANNEL_CAPACITY);
  // The decode task waits on the channel, so it gets a thread of its own rather than a pool thread that
  // the part encodings need.
  auto [done_tx, done_rx] = rt::oneshot<std::expected<void, std::string>>();
  auto decode = rt::spawn(
      "parts-decode", [path, as_wav, sender = std::make_shared<PartSender>(std::move(tx)),
                       reply = std::make_shared<rt::OneshotSender<std::expected<void, std::string>>>(
                           std::move(done_tx))](std::stop_token) mutable {
        // The sender is moved in and gone when the call returns. That ends the channel, so the
        // stream below can finish its remaining parts; the reply follows separately.
        auto r = split_file_blocking(path, as_wav, std::move(*sender));
        reply->send(std::move(r));
      });
  if (!decode) return std::unexpected(std::string("decode task: no thread could be started"));

  auto text = transcribe_stream(std::move(rx), std::move(engine), limit, stop, std::move(upload));
  if (!text) return text;  // the decode task is let go: its next send fails and it reads to the end

  // The decode result must be checked even after a good text: a decode error halfway ends the
  // channel just like the end of the file, and the text of the parts before it would pass for the
  // whole.
  auto result = done_rx.recv(stop);
  if (!result) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStopped));
    return std::unexpected(std::string("decode task: the task ended without a result"));
  }
  if (!*result) return std::unexpected(result->error());
  return text;
}

// Marks the object finished first, which turns later calls of abort(), including the destructor's,
// into no-ops.
StreamResult PartTask::finish(std::stop_token stop) {
  finished_ = true;
  // Must come before the wait: the stream ends only when the channel does, and this sender would
  // hold it open. The recording writer's copy has to be gone too.
  sender_.reset();
  auto r = result_.recv(stop);
  if (!r) {
    if (stop.stop_requested()) {
      // Aborts the task directly because abort() already returns early here.
      task_.abort();
      return std::unexpected(std::string(kStopped));
    }
    return std::unexpected(std::string("transcription task failed: the task ended without a result"));
  }
  return std::move(*r);
}

PartTask start_part_task(CloudEngine engine, std::size_t concurrency, Uploader upload) {
  auto [tx, rx] = rt::bounded<AudioPart>(CLOUD_CHANNEL_CAPACITY);
  auto [res_tx, res_rx] = rt::oneshot<StreamResult>();
  auto task = rt::spawn(
      "parts-stream",
      [rx = std::make_shared<PartReceiver>(std::move(rx)), engine = std::move(engine), concurrency,
       upload = std::move(upload),
       reply = std::make_shared<rt::OneshotSender<StreamResult>>(std::move(res_tx))](std::stop_token st) mutable {
        // Runs with the copied engine alone and no application state, so later changes of the
        // settings do not reach this recording.
        auto r = transcribe_stream(std::move(*rx), PartEngine::for_cloud(std::move(engine)), concurrency, st,
                                   std::move(upload));
        // A stopped task sends no reply; a receiver still waiting learns of it by the missing
        // result, as finish() does.
        if (!st.stop_requested()) reply->send(std::move(r));
      });
  return PartTask(std::move(tx), std::move(task), std::move(res_rx));
}

}  // namespace parts
