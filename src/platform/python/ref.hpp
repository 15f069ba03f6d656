// Owned references to Python objects. A reference may be dropped on a pool
// thread that does not hold the interpreter lock (an operation's state dies
// there); such references are queued and released the next time the lock is
// held by the core.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tovik::py {

// True once the interpreter has begun to shut down.
inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}


// Releases `obj` now when the lock is held, later otherwise.
void release(PyObject* obj);
// Releases everything queued by release(); call with the lock held.
void drain_released();

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) { return Ref(obj); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference away (to a caller that steals it).
  PyObject* release_ref() { return std::exchange(p_, nullptr); }
  // A new reference for the caller, this one kept.
  PyObject* new_ref() const {
    Py_XINCREF(p_);
    return p_;
  }
  void reset() {
    if (p_ != nullptr) release(std::exchange(p_, nullptr));
  }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Holds the interpreter lock for a scope, from any thread.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {}
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets other threads run Python for a scope (the lock must be held).
class AllowThreads {
 public:
  AllowThreads() : save_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(save_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace tovik::py
