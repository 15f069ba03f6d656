#include "platform/python/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace tovik::py {
namespace {

std::mutex g_mutex;
std::vector<PyObject*> g_queue;
std::atomic<bool> g_pending{false};

}  // namespace

void release(PyObject* obj) {
  if (obj == nullptr) return;
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  // Once the interpreter is going away nothing may be released any more.
  if (finalizing()) return;
  std::lock_guard lock(g_mutex);
  g_queue.push_back(obj);
  g_pending.store(true, std::memory_order_release);
}

void drain_released() {
  if (!g_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_mutex);
    batch.swap(g_queue);
    g_pending.store(false, std::memory_order_release);
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace tovik::py
