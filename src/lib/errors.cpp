#include "lib/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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
  return error.kind == redis::Error::Kind::Server && (c == "CROSSSLOT" || c == "MOVED" || c == "ASK");
}

// States a server passes through (loading its data, a failover, a primary
// cut off from its replicas, a cluster healing) that the worker rides out
// like a lost connection: an application retries them the same way, so
// they are BrokerErrors too.
constexpr std::string_view kTransientStates[] = {"NOREPLICAS", "LOADING",     "MASTERDOWN", "READONLY",
                                                 "TRYAGAIN",   "CLUSTERDOWN", "UNBLOCKED"};

// The state's name and the server's own sentence, when the error is such a
// state: as a command's reply ("NOREPLICAS Not enough ..."), as a script's
// ("NOREPLICAS ... script: <sha>, on @user_script:32."), or wrapped by an
// older server's script error ("ERR Error running script ...: -LOADING ...").
std::optional<std::string> transient_state(const redis::Error& error) {
  if (error.kind != redis::Error::Kind::Server) return std::nullopt;
  std::string_view text = error.text;
  std::optional<std::string_view> found;
  for (std::string_view state : kTransientStates) {
    if (error.code == state) {
      found = text;
      break;
    }
    std::string wrapped = fmt::format(": -{} ", state);
    if (auto at = text.find(wrapped); at != std::string_view::npos) {
      found = text.substr(at + 3);
      break;
    }
  }
  if (!found) return std::nullopt;
  std::string_view clean = *found;
  if (auto at = clean.find(" script: "); at != std::string_view::npos) clean = clean.substr(0, at);
  while (!clean.empty() && (clean.back() == ' ' || clean.back() == '\r' || clean.back() == '\n')) {
    clean.remove_suffix(1);
  }
  return std::string(clean);
}

}  // namespace

void to_py_err(const redis::Error& error) {
  PyObject* type = g_tovik_error;
  std::string_view text = error.text;
  auto state = transient_state(error);
  if (state) {
    type = g_broker_error;
    text = *state;
  } else if (error.is_io() || cluster_refusal(error)) {
    type = g_broker_error;
  }
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) return;
  PyErr_SetObject(type, msg);
  Py_DECREF(msg);
}

}  // namespace tovik::lib
