/*
 * Delivers results from other threads into asyncio futures. Each running loop gets one LoopBridge,
 * which holds a queue of completions and an eventfd that the loop watches through add_reader. push
 * queues a completion from any thread and wakes the loop, and drain then delivers the queued batch
 * on the loop's thread. start creates the future and attaches a CancelHook as its done callback,
 * so that a cancelled future marks the shared OpState. resolve and reject settle the future at
 * most once, guarded by OpState::delivered. A weak reference to the loop removes the bridge and
 * shuts it down when the loop is collected.
 */
#include "platform/python/bridge.hpp"
#include "platform/python/guard.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>

namespace tovik::py {

class LoopBridge {
 public:
  // A failed eventfd leaves efd_ negative; bridge_for checks this and raises OSError.
  LoopBridge() : efd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopBridge() {
    if (efd_ >= 0) close(efd_);
  }
  LoopBridge(const LoopBridge&) = delete;
  LoopBridge& operator=(const LoopBridge&) = delete;

  int fd() const { return efd_; }

  // May be called from any thread.
  void push(std::unique_ptr<Completion> c) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!dead_) {
        wake = queue_.empty();
        queue_.push_back(std::move(c));
      }
    }
    // `c` is still non-null only when the bridge was dead and the completion was not queued, so it
    // is abandoned here instead.
    if (c) {
      c->abandon();
      return;
    }
    // Only the completion that finds the queue empty wakes the loop; the
    // ones behind it ride along in the same batch.
    if (wake) {
      const std::uint64_t one = 1;
      ssize_t n;
      do {
        // Each write adds 1 to the eventfd counter, which makes the fd readable and triggers the
        // loop's reader.
        n = write(efd_, &one, sizeof one);
      } while (n < 0 && errno == EINTR);
    }
  }

  // On the loop's thread with the lock held.
  void drain() {
    std::uint64_t count;
    ssize_t n;
    do {
      // The counter is reset before the queue is swapped. A push that lands after the swap finds
      // the queue empty and writes again, so its wake-up is not lost; in the other order, that
      // write could be consumed while its completion stayed queued.
      n = read(efd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    std::vector<std::unique_ptr<Completion>> batch;
    {
      std::lock_guard lock(mutex_);
      // Swapping under the mutex and delivering outside it keeps other threads' pushes from
      // blocking behind Python code.
      batch.swap(queue_);
    }
    for (auto& c : batch) {
      // One completion's fault must not cost the others their delivery.
      try {
        c->deliver();
      } catch (...) {
        set_error_from_current_exception();
      }
      // Any exception a completion leaves pending is reported here, so it cannot leak into the
      // next delivery or out of the reader callback.
      if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    }
    batch.clear();
    drain_released();
  }

  // The loop is gone: what waits for delivery, and whatever comes later,
  // is abandoned instead.
  void shut_down() {
    std::vector<std::unique_ptr<Completion>> batch;
    {
      std::lock_guard lock(mutex_);
      // Marking the bridge dead under the same lock as the swap means each later push sees dead_
      // and abandons its completion itself.
      dead_ = true;
      batch.swap(queue_);
    }
    for (auto& c : batch) c->abandon();
  }

  Ref weakref;  // to the loop, so the bridge goes when the loop does

 private:
  int efd_;
  bool dead_ = false;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Completion>> queue_;
};

namespace {

struct Names {
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* done = nullptr;
  PyObject* add_reader = nullptr;
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
};
Names g_names;
PyObject* g_internal_error = nullptr;  // the bridge module's exception type
RedisErrorSetter g_redis_setter = nullptr;

using BridgeMap = std::unordered_map<PyObject*, std::shared_ptr<LoopBridge>>;
// The map is keyed by the loop object's address and is only used with the interpreter's lock held.
BridgeMap& bridges() {
  static auto* map = new BridgeMap();  // never destroyed: outlives interpreter exit
  return *map;
}

constexpr const char* kCapsuleName = "tovik.loop_bridge";

void destroy_capsule(PyObject* capsule) {
  // The capsule owns a heap copy of the shared_ptr; deleting it drops the capsule's share of the
  // bridge.
  delete static_cast<std::shared_ptr<LoopBridge>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* drain_cb(PyObject* capsule, PyObject*) {
  auto* b = static_cast<std::shared_ptr<LoopBridge>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  // A capsule with the wrong name leaves an exception set, and returning null propagates it to the
  // loop.
  if (b == nullptr) return nullptr;
  (*b)->drain();
  Py_RETURN_NONE;
}

// This is the weakref callback. `key` is the loop's address stored as an int, because the loop
// itself is already gone; the second argument is the weakref.
PyObject* forget_loop_cb(PyObject* key, PyObject*) {
  auto& map = bridges();
  auto it = map.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != map.end()) {
    // The bridge is moved out before the erase so that it stays alive until shut_down has
    // abandoned what was queued.
    auto bridge = std::move(it->second);
    map.erase(it);
    bridge->shut_down();
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drain_def = {"_tovik_drain", TOVIK_PY_METHOD(drain_cb), METH_NOARGS, nullptr};
PyMethodDef g_forget_def = {"_tovik_forget_loop", TOVIK_PY_METHOD(forget_loop_cb), METH_O, nullptr};

bool init_names() {
  // create_future is set last, so its being non-null is what later calls check.
  if (g_names.create_future != nullptr) return true;
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return false;
  g_names.get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
  Py_DECREF(asyncio);
  if (g_names.get_running_loop == nullptr) return false;
  g_names.add_done_callback = PyUnicode_InternFromString("add_done_callback");
  g_names.set_result = PyUnicode_InternFromString("set_result");
  g_names.set_exception = PyUnicode_InternFromString("set_exception");
  g_names.done = PyUnicode_InternFromString("done");
  g_names.add_reader = PyUnicode_InternFromString("add_reader");
  g_names.create_future = PyUnicode_InternFromString("create_future");
  return g_names.create_future != nullptr;
}

std::shared_ptr<LoopBridge> bridge_for(PyObject* loop) {
  auto& map = bridges();
  if (auto it = map.find(loop); it != map.end()) return it->second;
  auto bridge = std::make_shared<LoopBridge>();
  if (bridge->fd() < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  // The drain function holds the capsule, and the capsule holds a share of the bridge, so the
  // bridge stays alive for as long as the loop keeps its reader.
  Ref capsule = Ref::steal(
      PyCapsule_New(new std::shared_ptr<LoopBridge>(bridge), kCapsuleName, &Guard<&destroy_capsule>::call));
  if (!capsule) return nullptr;
  Ref drain = Ref::steal(PyCFunction_New(&g_drain_def, capsule.get()));
  if (!drain) return nullptr;
  Ref fd = Ref::steal(PyLong_FromLong(bridge->fd()));
  Ref added = Ref::steal(PyObject_CallMethodObjArgs(loop, g_names.add_reader, fd.get(), drain.get(), nullptr));
  if (!added) return nullptr;
  Ref key = Ref::steal(PyLong_FromVoidPtr(loop));
  Ref forget = Ref::steal(PyCFunction_New(&g_forget_def, key.get()));
  if (!forget) return nullptr;
  // When the loop is collected, the weakref calls forget_loop_cb with the address in `key`.
  bridge->weakref = Ref::steal(PyWeakref_NewRef(loop, forget.get()));
  if (!bridge->weakref) {
    // A loop that cannot be weakly referenced keeps its bridge for good.
    PyErr_Clear();
    bridge->weakref = Ref::borrow(loop);
  }
  map.emplace(loop, bridge);
  return bridge;
}

// The future's done callback: a future that is done before we delivered to
// it was cancelled, so the operation is cancelled too.
struct CancelHook {
  PyObject_HEAD
  std::shared_ptr<OpState> state;
};

PyObject* hook_call(PyObject* self, PyObject*, PyObject*) {
  // The future calls this with itself as the argument, which is ignored.
  auto& state = reinterpret_cast<CancelHook*>(self)->state;
  // Setting delivered first means a later resolve or reject for this state does nothing. The
  // cancel is passed to OpState::post_cancel only once the operation is launched.
  if (state && !state->delivered) {
    state->delivered = true;
    state->cancel_requested.store(true);
    if (state->launched.load()) OpState::post_cancel(state);
  }
  // Dropping the reference means a second call does nothing, and the hook no longer keeps the
  // state alive.
  state.reset();
  Py_RETURN_NONE;
}

void hook_dealloc(PyObject* self) {
  // The member was built with placement new in new_hook, so it has to be destroyed explicitly
  // before the memory is freed.
  reinterpret_cast<CancelHook*>(self)->state.~shared_ptr<OpState>();
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  // Instances of a heap type hold a reference to their type, which is released here.
  Py_DECREF(tp);
}

PyType_Slot g_hook_slots[] = {
    {Py_tp_call, TOVIK_PY_SLOT(hook_call)},
    {Py_tp_dealloc, TOVIK_PY_SLOT(hook_dealloc)},
    {0, nullptr},
};
PyType_Spec g_hook_spec = {"tovik._tovik_bridge.CancelHook", sizeof(CancelHook), 0, Py_TPFLAGS_DEFAULT,
                           g_hook_slots};
PyObject* g_hook_type = nullptr;

PyObject* new_hook(std::shared_ptr<OpState> state) {
  auto* tp = reinterpret_cast<PyTypeObject*>(g_hook_type);
  PyObject* obj = tp->tp_alloc(tp, 0);
  if (obj == nullptr) return nullptr;
  // tp_alloc returns zeroed memory with no C++ object in it, so the shared_ptr is constructed in
  // place.
  new (&reinterpret_cast<CancelHook*>(obj)->state) std::shared_ptr<OpState>(std::move(state));
  return obj;
}

bool init_types() {
  if (g_hook_type != nullptr) return true;
  // Both this type and InternalError are created once per process; later calls return at the check
  // above.
  g_hook_type = PyType_FromSpec(&g_hook_spec);
  if (g_hook_type == nullptr) return false;
  g_internal_error = PyErr_NewExceptionWithDoc(
      "tovik._tovik_bridge.InternalError",
      "A fault inside Tovik's core, not caused by Redis or by the caller.", PyExc_RuntimeError, nullptr);
  return g_internal_error != nullptr;
}

void after_fork_in_child() {
  // The parent's loops and eventfds are not ours to wake any more.
  bridges().clear();
}

}  // namespace

// get_running_loop raises RuntimeError when no loop runs on this thread. `loop_out` is filled only
// when a bridge is returned.
std::shared_ptr<LoopBridge> running_loop_bridge(Ref* loop_out) {
  drain_released();
  if (!init_names() || !init_types()) return nullptr;
  Ref loop = Ref::steal(PyObject_CallNoArgs(g_names.get_running_loop));
  if (!loop) return nullptr;
  auto bridge = bridge_for(loop.get());
  if (bridge && loop_out != nullptr) *loop_out = std::move(loop);
  return bridge;
}

namespace detail {

void post(const std::shared_ptr<LoopBridge>& bridge, std::unique_ptr<Completion> c) {
  bridge->push(std::move(c));
}

// Returns false with a Python exception set whenever a step fails. The steps run in order: bridge,
// future, shared state, then the hook registered as the future's done callback.
bool start(Started& out) {
  // After exit began nothing would run the operation: its future would
  // never complete.
  if (rt::closed()) throw std::runtime_error(rt::kClosedText);
  drain_released();
  if (!init_names() || !init_types()) return false;
  Ref loop = Ref::steal(PyObject_CallNoArgs(g_names.get_running_loop));
  if (!loop) return false;
  out.bridge = bridge_for(loop.get());
  if (!out.bridge) return false;
  out.future = Ref::steal(PyObject_CallMethodNoArgs(loop.get(), g_names.create_future));
  if (!out.future) return false;
  out.state = std::make_shared<OpState>();
  Ref hook = Ref::steal(new_hook(out.state));
  if (!hook) return false;
  Ref added = Ref::steal(PyObject_CallMethodOneArg(out.future.get(), g_names.add_done_callback, hook.get()));
  return static_cast<bool>(added);
}

bool deliverable(OpState& state, PyObject* future) {
  if (state.delivered) return false;
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, g_names.done));
  // A future whose done() fails counts as not deliverable, and that error is discarded.
  if (!done) {
    PyErr_Clear();
    return false;
  }
  return done.get() != Py_True;
}

void resolve(OpState& state, PyObject* future, PyObject* value) {
  // The value is owned from the start, so the caller's reference is consumed even when the future
  // was already settled.
  Ref v = Ref::steal(value);
  if (state.delivered) return;  // cancelled meanwhile
  state.delivered = true;
  // deliverable() has just found the future pending; if it was cancelled
  // since, set_result refuses and that is all.
  Ref r = Ref::steal(PyObject_CallMethodOneArg(future, g_names.set_result, v.get()));
  if (!r) PyErr_Clear();
}

void reject_with_pending(OpState& state, PyObject* future) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is attached to the exception object itself so that it survives being passed to
  // set_exception.
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  // The pending exception is always consumed. With nothing pending, the state stays undelivered.
  if (state.delivered || !v) return;
  state.delivered = true;
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(future, g_names.done));
  if (!done || done.get() == Py_True) return;
  Ref r = Ref::steal(PyObject_CallMethodOneArg(future, g_names.set_exception, v.get()));
}

void reject(OpState& state, PyObject* future, const OpError& error) {
  // A Redis error is raised by the installed setter. Without a setter, it becomes an InternalError
  // carrying the Redis text.
  if (error.kind == OpError::Kind::Redis && g_redis_setter != nullptr) {
    g_redis_setter(error.redis);
  } else {
    set_internal_error(error.kind == OpError::Kind::Redis ? error.redis.text : error.text);
  }
  reject_with_pending(state, future);
}

}  // namespace detail

void set_internal_error(const std::string& text) {
  // If the types cannot be created, the exception from that failure is left pending instead.
  if (!init_types()) return;
  PyErr_SetString(g_internal_error, text.c_str());
}

void set_redis_error_setter(RedisErrorSetter setter) { g_redis_setter = setter; }

namespace {

int bridge_exec(PyObject* module) {
  if (!init_types()) return -1;
  static std::once_flag fork_once;
  // The fork handler is registered at most once per process, however many times the module is
  // executed.
  std::call_once(fork_once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  return PyModule_AddObjectRef(module, "InternalError", g_internal_error);
}

PyModuleDef_Slot g_bridge_slots[] = {
    {Py_mod_exec, TOVIK_PY_SLOT(bridge_exec)},
    {0, nullptr},
};

PyModuleDef g_bridge_def = {
    PyModuleDef_HEAD_INIT, "_tovik_bridge",
    "The asyncio bridge of Tovik's core: its internal fault type.", 0, nullptr, g_bridge_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* init_bridge_module() { return PyModuleDef_Init(&g_bridge_def); }

int load_bridge_module(PyObject* core_module) {
  // The bridge module lives in the same shared library; load it from there
  // under the core's package so that it is registered like any module.
  Ref file = Ref::steal(PyModule_GetFilenameObject(core_module));
  // Without a file name, only the types are created, and nothing is registered in sys.modules.
  if (!file) {
    PyErr_Clear();
    return init_types() ? 0 : -1;
  }
  Ref pkg = Ref::steal(PyObject_GetAttrString(core_module, "__package__"));
  if (!pkg) PyErr_Clear();
  std::string name = "_tovik_bridge";
  if (pkg && PyUnicode_Check(pkg.get()) && PyUnicode_GetLength(pkg.get()) > 0) {
    name = std::string(PyUnicode_AsUTF8(pkg.get())) + "._tovik_bridge";
  }
  Ref sys_modules = Ref::borrow(PyImport_GetModuleDict());
  // A bridge module already in sys.modules under this name is reused.
  if (PyDict_GetItemString(sys_modules.get(), name.c_str()) != nullptr) return 0;
  Ref util = Ref::steal(PyImport_ImportModule("importlib.util"));
  if (!util) return -1;
  // An extension loader looks for the init function named after the last part of the module name,
  // so the name must end in "_tovik_bridge" to reach PyInit__tovik_bridge.
  Ref module_spec = Ref::steal(PyObject_CallMethod(util.get(), "spec_from_file_location", "sO", name.c_str(), file.get()));
  if (!module_spec) return -1;
  Ref module = Ref::steal(PyObject_CallMethod(util.get(), "module_from_spec", "O", module_spec.get()));
  if (!module) return -1;
  Ref loader = Ref::steal(PyObject_GetAttrString(module_spec.get(), "loader"));
  if (!loader) return -1;
  Ref done = Ref::steal(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get()));
  if (!done) return -1;
  // The module is registered only after exec_module has succeeded.
  if (PyDict_SetItemString(sys_modules.get(), name.c_str(), module.get()) < 0) return -1;
  return 0;
}

}  // namespace tovik::py

// The bridge's own module entry, exported beside the core's.
PyMODINIT_FUNC PyInit__tovik_bridge(void) { return tovik::py::init_bridge_module(); }
