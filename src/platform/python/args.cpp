/*
 * Splits the positional and keyword arguments of a fast-call method into one slot per parameter
 * name, then converts each slot's Python object to a C++ value. Each converter first refuses
 * objects of the wrong kind with a TypeError built by type_error, then converts. Any other error
 * raised along the way is passed to name_argument, which rewrites the pending exception so that
 * its message starts with the argument's name.
 */
#include "platform/python/args.hpp"

#include <limits>

namespace tovik::py {

// Does nothing when no name is given or nothing is pending. It takes ownership of the fetched
// exception triple, and every path below either releases it or hands it back to PyErr_Restore.
void name_argument(const char* name) {
  if (name == nullptr || !PyErr_Occurred()) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  PyObject* msg = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
  Py_XDECREF(text);
  // The same type with the argument named, when its constructor takes just a
  // message; otherwise a plain error of the closest kind, chained to it.
  PyObject* renamed = msg ? PyObject_CallOneArg(type, msg) : nullptr;
  if (renamed != nullptr && PyExceptionInstance_Check(renamed)) {
    PyException_SetCause(renamed, Py_NewRef(value));
    // The type is taken from the built instance, so a constructor that returns a subclass raises
    // that subclass.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed)), renamed);
  } else {
    PyErr_Clear();
    // TypeError is tested first and OverflowError second. Every other type, including unrelated
    // ones, falls back to ValueError.
    PyObject* base = PyErr_GivenExceptionMatches(type, PyExc_TypeError) ? PyExc_TypeError
                     : PyErr_GivenExceptionMatches(type, PyExc_OverflowError) ? PyExc_OverflowError
                                                                               : PyExc_ValueError;
    PyObject* fallback = msg ? PyObject_CallOneArg(base, msg) : nullptr;
    if (fallback != nullptr) {
      PyException_SetCause(fallback, Py_NewRef(value));
      PyErr_SetObject(base, fallback);
      Py_DECREF(fallback);
    } else {
      // If not even the fallback can be built, the original exception is put back unchanged and
      // ownership passes back with it.
      PyErr_Clear();
      PyErr_Restore(type, value, tb);
      Py_XDECREF(msg);
      Py_XDECREF(renamed);
      return;
    }
  }
  Py_XDECREF(renamed);
  Py_XDECREF(msg);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

namespace {

void type_error(PyObject* obj, const char* name, const char* expected) {
  if (name != nullptr) {
    // The type name is cut to 200 characters so that odd types cannot produce huge messages.
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %.200s", name, expected,
                 Py_TYPE(obj)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "expected %s, got %.200s", expected, Py_TYPE(obj)->tp_name);
  }
}

}  // namespace

// `out` must have room for names.size() slots. Keyword names are compared as ASCII. Example: names
// {"key","value","ttl"}, required 2, call f("k", ttl=5): the slots become ["k", null, 5] and the
// call fails with "missing required argument 'value'".
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out) {
  const auto n = static_cast<Py_ssize_t>(names.size());
  // Slots not given by the caller stay null, which is how optional arguments show up as absent.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional arguments (%zd given)", fname, n,
                 nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t idx = -1;
      Py_ssize_t i = 0;
      for (const char* name : names) {
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
          idx = i;
          break;
        }
        ++i;
      }
      if (idx < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
      }
      // This catches a keyword that repeats a positional argument as well as the same keyword
      // given twice.
      if (out[idx] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
        return false;
      }
      // In the fast-call layout, the keyword values come right after the positional ones, in the
      // order of kwnames.
      out[idx] = args[nargs + k];
    }
  }
  std::size_t i = 0;
  for (const char* name : names) {
    if (i >= required) break;
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", fname, name);
      return false;
    }
    ++i;
  }
  return true;
}

std::optional<std::string> to_str(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) {
    type_error(obj, name, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {  // lone surrogates cannot become UTF-8
    name_argument(name);
    return std::nullopt;
  }
  // The length is passed explicitly, so embedded NUL characters are kept.
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<bool> to_bool(PyObject* obj, const char* name) {
  if (!PyBool_Check(obj)) {
    type_error(obj, name, "bool");
    return std::nullopt;
  }
  // Only True and False are accepted; 1 and None are refused by the check above.
  return obj == Py_True;
}

std::optional<std::int64_t> to_i64(PyObject* obj, const char* name) {
  // These are refused up front even though some of them could be coerced.
  if (PyFloat_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    type_error(obj, name, "int");
    return std::nullopt;
  }
  PyObject* index = PyNumber_Index(obj);  // ints, and objects with __index__
  if (index == nullptr) {
    // A TypeError raised for a non-int is replaced with this module's "expected int" message. An
    // error raised inside an object's own __index__ keeps its type and only gets the argument's
    // name.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyLong_Check(obj)) {
      PyErr_Clear();
      type_error(obj, name, "int");
    } else {
      name_argument(name);
    }
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // Example: 2**63 sets overflow and is reported as an OverflowError instead of being truncated.
  if (overflow != 0) {
    if (name != nullptr) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for a signed 64-bit integer", name);
    } else {
      PyErr_SetString(PyExc_OverflowError, "int out of range for a signed 64-bit integer");
    }
    return std::nullopt;
  }
  // -1 is a valid result, so only a pending error marks a failure.
  if (v == -1 && PyErr_Occurred()) {
    name_argument(name);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name) {
  if (PyFloat_Check(obj) || PyUnicode_Check(obj) || PyBytes_Check(obj)) {
    type_error(obj, name, "int");
    return std::nullopt;
  }
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyLong_Check(obj)) {
      PyErr_Clear();
      type_error(obj, name, "int");
    } else {
      name_argument(name);
    }
    return std::nullopt;
  }
  // The sign is tested before conversion so that -1 gets the "negative" message and not the
  // out-of-range one.
  if (_PyLong_Sign(index) < 0) {
    Py_DECREF(index);
    if (name != nullptr) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned", name);
    } else {
      PyErr_SetString(PyExc_OverflowError, "can't convert negative int to unsigned");
    }
    return std::nullopt;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Example: 2**64 fails here, and the interpreter's message is replaced with one that names the
    // argument.
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      if (name != nullptr) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range for an unsigned 64-bit integer", name);
      } else {
        PyErr_SetString(PyExc_OverflowError, "int out of range for an unsigned 64-bit integer");
      }
    } else {
      name_argument(name);
    }
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> to_bytes(PyObject* obj, const char* name) {
  if (PyBytes_Check(obj)) {
    return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  }
  if (PyByteArray_Check(obj)) {
    return std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  }
  constexpr const char* expected = "bytes, bytearray or a sequence of integers 0 to 255";
  // A str is refused even though it is a sequence.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    type_error(obj, name, expected);
    return std::nullopt;
  }
  // The message passed here is never seen, since the error is cleared and replaced just below.
  PyObject* seq = PySequence_Fast(obj, "");
  if (seq == nullptr) {
    PyErr_Clear();
    type_error(obj, name, expected);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    // Items must be ints or int subclasses; objects that have only __index__ are refused. A bool
    // passes, so [True] yields "\x01".
    if (!PyLong_Check(item)) {
      Py_DECREF(seq);
      type_error(item, name, "an integer 0 to 255 in the byte sequence");
      return std::nullopt;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    // Example: [256] or [-1] fails with ValueError. An overflowing item is reported the same way,
    // and any error it left pending is cleared first.
    if (overflow != 0 || v < 0 || v > 255) {
      Py_DECREF(seq);
      if (PyErr_Occurred()) PyErr_Clear();
      if (name != nullptr) {
        PyErr_Format(PyExc_ValueError, "argument '%s': byte must be in range(0, 256)", name);
      } else {
        PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
      }
      return std::nullopt;
    }
    out.push_back(static_cast<char>(v));
  }
  Py_DECREF(seq);
  return out;
}

}  // namespace tovik::py
