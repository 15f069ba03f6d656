// C++ values to Python objects, called on the event loop's thread with the
// interpreter lock held. Each returns a new reference, or null with an
// exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tovik::py {

// A byte string that becomes `bytes` (a plain std::string becomes `str`).
struct Bytes {
  std::string data;
};

inline PyObject* to_py(Unit) { return PyTuple_New(0); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(const std::string& v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogateescape");
}
inline PyObject* to_py(const Bytes& v) {
  return PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
}

template <class T>
PyObject* to_py(const std::optional<T>& v);
template <class T>
PyObject* to_py(const std::vector<T>& v);
template <class... T>
PyObject* to_py(const std::tuple<T...>& v);

template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <class T>
PyObject* to_py(const std::vector<T>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = to_py(v[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

namespace detail {
inline bool set_item(PyObject* tuple, std::size_t i, PyObject* item) {
  if (item == nullptr) return false;
  PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  return true;
}
template <class Tuple, std::size_t... I>
PyObject* tuple_to_py(const Tuple& v, std::index_sequence<I...>) {
  PyObject* tuple = PyTuple_New(sizeof...(I));
  if (tuple == nullptr) return nullptr;
  bool ok = true;
  ((ok = ok && set_item(tuple, I, to_py(std::get<I>(v)))), ...);
  if (!ok) {
    Py_DECREF(tuple);  // a tuple with empty slots deallocates fine
    return nullptr;
  }
  return tuple;
}
}  // namespace detail

template <class... T>
PyObject* to_py(const std::tuple<T...>& v) {
  return detail::tuple_to_py(v, std::index_sequence_for<T...>{});
}

// An ordered map of text keys becomes a dict, inserted in order.
template <class V>
PyObject* to_py(const std::vector<std::pair<std::string, V>>& v) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [k, val] : v) {
    PyObject* key = to_py(k);
    PyObject* value = key ? to_py(val) : nullptr;
    if (value == nullptr || PyDict_SetItem(dict, key, value) < 0) {
      Py_XDECREF(key);
      Py_XDECREF(value);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(key);
    Py_DECREF(value);
  }
  return dict;
}

}  // namespace tovik::py
