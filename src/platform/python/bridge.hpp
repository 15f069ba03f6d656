// The bridge between the run time and asyncio.
//
// Method to awaitable: spawn() creates a future on the running loop, runs the
// operation on the pool, and completes the future on the loop's own thread.
// Completions of one loop are batched behind a single eventfd registered with
// loop.add_reader(), so pool threads never take the interpreter lock to hand
// a result over, and one wake-up delivers everything that finished meanwhile.
// Cancelling the future cancels the operation at its next suspension point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <exception>
#include <string>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/python/op_error.hpp"
#include "platform/python/ref.hpp"
#include "platform/python/to_python.hpp"
#include "platform/redis/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/submit.hpp"

namespace tovik::py {

namespace asio = boost::asio;

// Something to run on a loop's thread with the interpreter lock held.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void deliver() = 0;
  // The loop went away before delivery; called without the lock.
  virtual void abandon() {}
};

class LoopBridge;

// Per operation: the cancellation signal and whether the future got its
// result (the done callback then has nothing to cancel).
struct OpState {
  rt::Strand strand = rt::make_strand();
  asio::cancellation_signal signal;
  bool delivered = false;  // touched on the loop thread only
  // The operation starts inside the pool some time after its future exists,
  // and its signal must not be sent before the coroutine is bound to it.
  // Whichever side comes second sends it: the future's cancellation when
  // `launched` is set, the launch when `cancel_requested` is.
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> launched{false};

  // Sends the signal on the operation's strand.
  static void post_cancel(const std::shared_ptr<OpState>& state) {
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::terminal); });
  }
};

namespace detail {

// Hands a completion to the loop of `bridge` (any thread, no lock needed).
void post(const std::shared_ptr<LoopBridge>& bridge, std::unique_ptr<Completion> c);

// Finds (or sets up) the bridge of the running loop, creates the future and
// attaches the cancellation hook. Returns null with an exception set when no
// loop runs in this thread.
struct Started {
  std::shared_ptr<LoopBridge> bridge;
  Ref future;
  std::shared_ptr<OpState> state;
};
bool start(Started& out);

// Whether the future still waits for its result: not cancelled, even if
// its done callback has not run yet.
bool deliverable(OpState& state, PyObject* future);
// Sets the future's result (stealing `value`), right after deliverable()
// said the future waits for it.
void resolve(OpState& state, PyObject* future, PyObject* value);
// Sets the pending Python exception on the future.
void reject_with_pending(OpState& state, PyObject* future);
// Sets the exception for an operation's error.
void reject(OpState& state, PyObject* future, const OpError& error);

template <class T>
class ResultCompletion final : public Completion {
 public:
  ResultCompletion(Ref future, std::shared_ptr<OpState> state, OpResult<T> result)
      : future_(std::move(future)), state_(std::move(state)), result_(std::move(result)) {}

  void deliver() override {
    if (!result_.ok()) {
      reject(*state_, future_.get(), result_.error());
      return;
    }
    // Not converted for a future cancelled meanwhile: a value that owns
    // something (an id taken from a queue) gives it back when dropped
    // unconverted.
    if (!deliverable(*state_, future_.get())) return;
    PyObject* value = to_py(result_.value());
    if (value == nullptr) {
      reject_with_pending(*state_, future_.get());
      return;
    }
    resolve(*state_, future_.get(), value);
  }

 private:
  Ref future_;
  std::shared_ptr<OpState> state_;
  OpResult<T> result_;
};

}  // namespace detail

// The bridge of the loop running in this thread (the lock held); `loop`
// receives the loop. Null with an exception set when no loop runs here.
std::shared_ptr<LoopBridge> running_loop_bridge(Ref* loop);
// Hands a completion to a loop (any thread).
inline void post_to_loop(const std::shared_ptr<LoopBridge>& bridge, std::unique_ptr<Completion> c) {
  detail::post(bridge, std::move(c));
}

// Internal fault raised by the bridge's own exception type.
void set_internal_error(const std::string& text);
// Converts a Redis client error to the module's exception (registered by
// the binding layer).
using RedisErrorSetter = void (*)(const redis::Error&);
void set_redis_error_setter(RedisErrorSetter setter);

// Spawns `op` (a callable returning awaitable<OpResult<T>>) and returns the
// future as a new reference, or null with an exception set.
template <class F>
PyObject* spawn(F&& op) {
  detail::Started s;
  if (!detail::start(s)) return nullptr;
  PyObject* future = s.future.new_ref();
  auto state = s.state;
  using Awaitable = std::invoke_result_t<F>;
  using OpRes = typename Awaitable::value_type;
  using T = typename OpRes::value_type;
  // The future is shared by the coroutine and the handler that reports a
  // fault of the core, so that a future is never left pending.
  auto fut = std::make_shared<Ref>(std::move(s.future));
  // Started from inside the pool (submit.hpp): this thread only queues it.
  rt::submit([op = std::forward<F>(op), bridge = s.bridge, fut, state]() mutable {
    if (state->cancel_requested.load()) return;  // cancelled before it began
    asio::co_spawn(
        state->strand,
        [op = std::move(op), bridge, fut, state]() mutable -> asio::awaitable<void> {
          OpRes r = co_await op();
          detail::post(bridge, std::make_unique<detail::ResultCompletion<T>>(std::move(*fut), state, std::move(r)));
        },
        asio::bind_cancellation_slot(state->signal.slot(), [bridge, fut, state](std::exception_ptr e) {
          // Cancellation ends the coroutine with an exception; its future is
          // already cancelled. Anything else is a fault of the core itself.
          if (!e) return;
          std::string what = "internal error";
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& err) {
            if (err.code() == asio::error::operation_aborted) return;
            what += std::string(": ") + err.what();
          } catch (const std::exception& err) {
            what += std::string(": ") + err.what();
          } catch (...) {
          }
          detail::post(bridge, std::make_unique<detail::ResultCompletion<T>>(
                                   std::move(*fut), state, OpResult<T>(fail(OpError::internal(what)))));
        }));
    state->launched.store(true);
    if (state->cancel_requested.load()) OpState::post_cancel(state);
  });
  return future;
}

// Module entry of the bridge's own small module.
PyObject* init_bridge_module();
// Imports the bridge module next to the core module (same shared library),
// keeping its exception type for set_internal_error.
int load_bridge_module(PyObject* core_module);

}  // namespace tovik::py
