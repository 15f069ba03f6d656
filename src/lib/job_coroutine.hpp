// The Python objects that hear a task's end. A coroutine, what the
// worker's callback returns, is wrapped so that its end is heard as it
// returns or raises, in the step that ends it: a done callback would cost
// one more scheduled callback on the loop per task. Any other awaitable
// gets a done callback.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "lib/task_ending.hpp"

namespace tovik::lib {

// The wrapper of a job's coroutine; everything but its end goes to `inner`.
struct JobCoro {
  PyObject_HEAD
  PyObject* inner;
  Ending ending;
};

// Done callback of a scheduled awaitable that is not a coroutine.
struct Hook {
  PyObject_HEAD
  Ending ending;
};

// Makes both types once; false with an exception set.
bool init_ending_types();
PyTypeObject* job_coroutine_type();
PyTypeObject* task_hook_type();

}  // namespace tovik::lib
