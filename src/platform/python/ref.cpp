#include "platform/python/ref.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace tovik::py {
namespace {

struct Released {
  std::mutex mutex;
  std::vector<PyObject*> queue;
};
// Never destroyed: pool threads may release references during exit.
Released* g_released = new Released();
std::atomic<bool> g_pending{false};

void after_fork_in_child() {
  // A pool thread of the parent may have held the lock; what it queued is
  // left alone (a leak in the child, not a crash).
  g_released = new Released();
  g_pending.store(false, std::memory_order_release);
}
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, after_fork_in_child);

}  // namespace

void release(PyObject* obj) {
  if (obj == nullptr) return;
  // Once the interpreter is going away nothing may be released any more;
  // asked first, because the lock check is not reliable during teardown.
  if (finalizing()) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(g_released->mutex);
  g_released->queue.push_back(obj);
  g_pending.store(true, std::memory_order_release);
}

void drain_released() {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_released->mutex);
    batch.swap(g_released->queue);
    g_pending.store(false, std::memory_order_release);
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace tovik::py
