#include "lib/errors.hpp"

namespace tovik::lib {
namespace {
PyObject* g_tovik_error = nullptr;
PyObject* g_broker_error = nullptr;
}  // namespace

PyObject* tovik_error() { return g_tovik_error; }
PyObject* broker_error() { return g_broker_error; }

int init_exceptions() {
  // Once per process, under the interpreter lock: every import of the module
  // hands out the same two type objects.
  if (g_tovik_error == nullptr) {
    g_tovik_error = PyErr_NewExceptionWithDoc("tovik.TovikError", "Base class for the errors Tovik's core raises.",
                                              PyExc_RuntimeError, nullptr);
    if (g_tovik_error == nullptr) return -1;
  }
  if (g_broker_error == nullptr) {
    g_broker_error = PyErr_NewExceptionWithDoc(
        "tovik.BrokerError", "Redis was unreachable, refused the connection, or dropped it.", g_tovik_error, nullptr);
    if (g_broker_error == nullptr) return -1;
  }
  return 0;
}

namespace {

// A cluster that cannot serve the queue's slot for now (failing over,
// moving the slot, or asked for keys of two slots) is the broker's state,
// not the request's fault: these reach the caller only once waiting it out
// has not helped.
bool cluster_refusal(const redis::Error& error) {
  const auto& c = error.code;
  return error.kind == redis::Error::Kind::Server &&
         (c == "CLUSTERDOWN" || c == "TRYAGAIN" || c == "CROSSSLOT" || c == "MOVED" || c == "ASK");
}

}  // namespace

void to_py_err(const redis::Error& error) {
  PyObject* type = error.is_io() || cluster_refusal(error) ? g_broker_error : g_tovik_error;
  PyObject* msg = PyUnicode_DecodeUTF8(error.text.data(), static_cast<Py_ssize_t>(error.text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

}  // namespace tovik::lib
