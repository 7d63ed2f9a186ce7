#pragma once
// Channels between threads. Unbounded and bounded queues with close semantics: the channel closes for the
// receiver when every sender is gone (after the queued values are taken), and sends fail once the receiver
// is gone. A one-shot channel carries exactly one reply.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace rt {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex m;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0 = unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the receiver sees the end once no sender is left.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Queues a value; a bounded channel blocks while it is full. Fails (answers false) when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    std::unique_lock lock(core_->m);
    core_->writable.wait(lock, [&] { return !core_->receiver_alive || core_->capacity == 0 ||
                                            core_->queue.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return true;
  }

  // As send, but gives up (false) when `stop` is requested while waiting for room.
  bool send(T value, std::stop_token stop) {
    if (!core_) return false;
    std::unique_lock lock(core_->m);
    bool ok = core_->writable.wait(lock, stop, [&] {
      return !core_->receiver_alive || core_->capacity == 0 || core_->queue.size() < core_->capacity;
    });
    if (!ok || !core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(T value) {
    if (!core_) return TrySend::Closed;
    std::unique_lock lock(core_->m);
    if (!core_->receiver_alive) return TrySend::Closed;
    if (core_->capacity != 0 && core_->queue.size() >= core_->capacity) return TrySend::Full;
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return TrySend::Sent;
  }

  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return !core_->receiver_alive;
  }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->m);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Drops the receiving side: pending and later sends fail.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->receiver_alive = false;
      core_->queue.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Waits for the next value; std::nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->m);
    core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // As recv, but also ends (std::nullopt) when `stop` is requested.
  std::optional<T> recv(std::stop_token stop) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->m);
    core_->readable.wait(lock, stop, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->m);
    core_->readable.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->m);
    return take(lock);
  }

  // True when no sender is left and nothing is queued.
  bool is_finished() const {
    if (!core_) return true;
    std::lock_guard lock(core_->m);
    return core_->senders == 0 && core_->queue.empty();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (core_->queue.empty()) return std::nullopt;
    T v = std::move(core_->queue.front());
    core_->queue.pop_front();
    lock.unlock();
    core_->writable.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel holding at most `capacity` queued values (capacity >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(core), Receiver<T>(core)};
}

// One-shot reply: the sender sends at most once; the receiver gets the value, or std::nullopt when the
// sender was dropped without sending.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  bool send(T value) {
    if (!s_) return false;
    bool ok = s_.send(std::move(value));
    s_.reset();
    return ok;
  }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  Sender<T> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}
  std::optional<T> recv() { return r_.recv(); }
  std::optional<T> recv(std::stop_token stop) { return r_.recv(stop); }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return r_.recv_for(timeout);
  }
  std::optional<T> try_recv() { return r_.try_recv(); }
  // True once the sender is gone and nothing is left to take.
  bool is_finished() const { return r_.is_finished(); }

 private:
  Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace rt
