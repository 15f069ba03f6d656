#include "lib/py_executor.hpp"

#include <new>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "lib/job_coroutine.hpp"
#include "lib/task_ending.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::lib {

using worker::ExecOutcome;

namespace asio = boost::asio;
using py::Ref;

namespace {

PyObject* g_ensure_future = nullptr;
PyObject* g_create_task = nullptr;
PyObject* g_task_type = nullptr;
PyObject* g_base_create_task = nullptr;
PyObject* g_loop_kwnames = nullptr;
PyObject* g_task_factory = nullptr;
PyObject* g_closed = nullptr;

bool init_names() {
  if (g_base_create_task != nullptr) return true;
  if (!init_ending_types()) return false;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  g_ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  if (g_ensure_future == nullptr) return false;
  g_create_task = PyUnicode_InternFromString("create_task");
  g_task_factory = PyUnicode_InternFromString("_task_factory");
  g_closed = PyUnicode_InternFromString("_closed");
  if (g_create_task == nullptr || g_task_factory == nullptr || g_closed == nullptr) return false;
  g_loop_kwnames = Py_BuildValue("(s)", "loop");
  if (g_loop_kwnames == nullptr) return false;
  g_task_type = PyObject_GetAttrString(asyncio.get(), "Task");
  if (g_task_type == nullptr) return false;
  Ref base_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
  if (!base_loop) return false;
  g_base_create_task = PyObject_GetAttr(base_loop.get(), g_create_task);
  return g_base_create_task != nullptr;
}

// Whether `loop` is asyncio's own with no task factory, open: its
// create_task would only make an asyncio.Task. Errors count as no.
bool plain_now(PyObject* loop) {
  Ref factory = Ref::steal(PyObject_GetAttr(loop, g_task_factory));
  Ref closed = factory ? Ref::steal(PyObject_GetAttr(loop, g_closed)) : Ref();
  if (!factory || !closed) {
    PyErr_Clear();
    return false;
  }
  return factory.get() == Py_None && closed.get() == Py_False;
}

// The task that runs `coro` on the captured loop; null with an exception
// set.
PyObject* make_task(const PyExecutor::Captured& c, PyObject* coro) {
  if (c.plain_loop && plain_now(c.loop.get())) {
    PyObject* args[] = {coro, c.loop.get()};
    return PyObject_Vectorcall(g_task_type, args, 1, g_loop_kwnames);
  }
  return PyObject_CallMethodOneArg(c.loop.get(), g_create_task, coro);
}

class ExecRequest final : public py::Completion {
 public:
  ExecRequest(std::shared_ptr<PyExecutor::Captured> captured, const std::string* task_id, const std::string* payload,
              std::int64_t tries, bool aborted, OutcomeWaiter waiter)
      : captured_(std::move(captured)),
        task_id_(task_id),
        payload_(payload),
        tries_(tries),
        aborted_(aborted),
        waiter_(std::move(waiter)) {}

  void deliver() override {
    Ref id = Ref::steal(PyUnicode_DecodeUTF8(task_id_->data(), static_cast<Py_ssize_t>(task_id_->size()), "surrogateescape"));
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(payload_->data(), static_cast<Py_ssize_t>(payload_->size())));
    Ref tries = Ref::steal(PyLong_FromLongLong(tries_));
    if (!id || !payload || !tries) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    PyObject* args[] = {id.get(), payload.get(), tries.get(), aborted_ ? Py_True : Py_False};
    if (PyContext_Enter(captured_->context.get()) < 0) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    Ref awaitable = Ref::steal(PyObject_Vectorcall(captured_->callback.get(), args, 4, nullptr));
    if (!awaitable) {
      std::string text = take_exception_text();
      PyContext_Exit(captured_->context.get());
      could_not_start(waiter_, text);
      return;
    }
    // Scheduled within the captured context: the task copies it. A
    // coroutine, what the worker's callback returns, goes straight to the
    // captured loop (ensure_future would look that loop up again per job),
    // wrapped so that its end is heard without a done callback.
    if (PyCoro_CheckExact(awaitable.get()) && captured_->loop) {
      schedule_coroutine(std::move(awaitable));
      return;
    }
    Ref future = Ref::steal(PyObject_CallOneArg(g_ensure_future, awaitable.get()));
    PyContext_Exit(captured_->context.get());
    if (!future) {
      raised(waiter_, take_exception_text());
      return;
    }
    PyTypeObject* tp = task_hook_type();
    Ref hook = Ref::steal(tp->tp_alloc(tp, 0));
    if (!hook) {
      could_not_start(waiter_, take_exception_text());
      return;
    }
    auto* h = reinterpret_cast<Hook*>(hook.get());
    new (&h->ending) Ending{std::move(waiter_), captured_, task_id_};
    Ref added = Ref::steal(PyObject_CallMethodOneArg(future.get(), ending_names().add_done_callback, hook.get()));
    if (!added) {
      // The task runs but its end cannot be heard: a failure to start it,
      // not an interruption, whatever the hook would say when dropped.
      waiter_ = std::move(h->ending.waiter);
      could_not_start(waiter_, take_exception_text());
    }
  }

  // The loop went away before the task reached it: it never started.
  void abandon() override {
    captured_->run_stop->fire();
    interrupted(waiter_, *task_id_);
  }

 private:
  // In the captured context, which deliver() entered and this leaves.
  void schedule_coroutine(Ref coro) {
    PyTypeObject* tp = job_coroutine_type();
    Ref job = Ref::steal(tp->tp_alloc(tp, 0));
    if (!job) {
      std::string text = take_exception_text();
      PyContext_Exit(captured_->context.get());
      close_coroutine(coro.get());
      could_not_start(waiter_, text);
      return;
    }
    auto* j = reinterpret_cast<JobCoro*>(job.get());
    j->inner = coro.new_ref();
    new (&j->ending) Ending{std::move(waiter_), captured_, task_id_};
    Ref task = Ref::steal(make_task(*captured_, job.get()));
    PyContext_Exit(captured_->context.get());
    if (!task) {
      // Never started: the waiter goes back so that the wrapper, dropped,
      // does not take it for a task the loop let go of.
      std::string text = take_exception_text();
      waiter_ = std::move(j->ending.waiter);
      close_coroutine(coro.get());
      raised(waiter_, text);
    }
  }

  static void close_coroutine(PyObject* coro) {
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(coro, ending_names().close));
    PyErr_Clear();
  }

  std::shared_ptr<PyExecutor::Captured> captured_;
  // The consumer keeps both until completion.
  const std::string* task_id_;
  const std::string* payload_;
  std::int64_t tries_;
  bool aborted_;
  OutcomeWaiter waiter_;
};

}  // namespace

std::shared_ptr<PyExecutor> PyExecutor::create(PyObject* callback, std::shared_ptr<rt::StopSignal> run_stop) {
  if (!init_names()) return nullptr;
  Ref loop;
  auto bridge = py::running_loop_bridge(&loop);
  if (!bridge) return nullptr;
  Ref context = Ref::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  auto exec = std::make_shared<PyExecutor>();
  bool plain = false;
  if (loop) {
    Ref create = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop.get())), g_create_task));
    if (!create) PyErr_Clear();
    plain = create.get() == g_base_create_task;
  }
  exec->captured_ = std::make_shared<Captured>(
      Captured{Ref::borrow(callback), std::move(context), std::move(loop), Ref(), std::move(run_stop), plain});
  exec->bridge_ = std::move(bridge);
  return exec;
}

void PyExecutor::watch_run(PyObject* run_future) { captured_->run_future = Ref::borrow(run_future); }

asio::awaitable<ExecOutcome> PyExecutor::execute(const std::string& task_id, const std::string& payload, std::int64_t tries,
                                                 bool aborted) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(ExecOutcome)>(
      [captured = captured_, bridge = bridge_, id = &task_id, payload = &payload, tries,
       aborted](auto handler) mutable {
        auto waiter = rt::make_waiter<ExecOutcome>(std::move(handler));
        py::post_to_loop(bridge, std::make_unique<ExecRequest>(std::move(captured), id, payload, tries,
                                                               aborted, std::move(waiter)));
      },
      asio::use_awaitable);
}

}  // namespace tovik::lib
