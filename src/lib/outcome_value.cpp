/*
 * Turns the value a task's Python side ends with into the worker's ExecOutcome. Items are read by
 * index, straight from the tuple when the value is an exact tuple and through __getitem__
 * otherwise. The code and delay must convert to integers and the result to bytes; any failure
 * there returns false with the pending exception's text. A name and a step are optional and are
 * read only when they are str, the step only from tuples.
 */
#include "lib/outcome_value.hpp"

#include <optional>

#include "platform/python/args.hpp"
#include "platform/python/ref.hpp"

namespace tovik::lib {

using py::Ref;

namespace {

// item `i` of `value` by indexing, or null with an exception set.
Ref item(PyObject* value, Py_ssize_t i) {
  // The worker's outcomes are plain tuples: read in place, with no index
  // object built per item.
  if (PyTuple_CheckExact(value)) {
    if (i < PyTuple_GET_SIZE(value)) return Ref::borrow(PyTuple_GET_ITEM(value, i));
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return Ref();
  }
  Ref index = Ref::steal(PyLong_FromSsize_t(i));
  if (!index) return Ref();
  return Ref::steal(PyObject_GetItem(value, index.get()));
}

// Takes the pending exception and returns its str(), falling back to "unknown error"; no exception
// stays set afterwards.
std::string exception_message() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string text = "unknown error";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      if (const char* d = PyUnicode_AsUTF8(s.get())) text = d;
    }
  }
  PyErr_Clear();
  return text;
}

}  // namespace

bool parse_outcome(PyObject* value, worker::ExecOutcome& out, std::string& error) {
  Ref code = item(value, 0);
  std::optional<std::int64_t> c;
  if (code) c = py::to_i64(code.get(), "item 0");
  if (!c) {
    error = exception_message();
    return false;
  }
  Ref result = item(value, 1);
  std::optional<std::string> r;
  if (result) r = py::to_bytes(result.get(), "item 1");
  if (!r) {
    error = exception_message();
    return false;
  }
  Ref delay = item(value, 2);
  std::optional<std::int64_t> d;
  if (delay) d = py::to_i64(delay.get(), "item 2");
  if (!d) {
    error = exception_message();
    return false;
  }
  // `out` is written only from here on, after all three required items converted, so a false
  // return leaves it untouched.
  out.kind = worker::kind_of(*c, *d);
  out.delay_ms = *d;
  out.result = std::move(*r);
  out.task_name.clear();
  Ref name = item(value, 3);
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &size)) out.task_name.assign(s, static_cast<std::size_t>(size));
  }
  out.step.clear();
  // Only a workflow's jobs report a fifth item.
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) > 4) {
    PyObject* step = PyTuple_GET_ITEM(value, 4);
    Py_ssize_t size = 0;
    if (PyUnicode_Check(step)) {
      if (const char* s = PyUnicode_AsUTF8AndSize(step, &size)) out.step.assign(s, static_cast<std::size_t>(size));
    }
  }
  // Clears, for example, the IndexError that a three-item value leaves when item 3 is read, so
  // true comes back with no exception set.
  PyErr_Clear();
  return true;
}


}  // namespace tovik::lib
