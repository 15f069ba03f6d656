// purge, queue_size, record_cron.
#include <algorithm>

#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/python/args.hpp"
#include "queue/lanes.hpp"

namespace tovik::lib {
namespace {

// lane is optional; when it is omitted or None, every configured lane is purged.
PyObject* purge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("purge", args, nargs, kwnames, {"lane"}, 0, a)) return nullptr;
  Core& core = core_of(self);
  std::vector<std::string> lanes;
  if (a[0] == nullptr || a[0] == Py_None) {
    lanes = core.priorities;
  } else {
    auto lane = py::to_str(a[0], "lane");
    if (!lane) return nullptr;
    // A lane that is not one of the configured priorities raises ValueError, listing the
    // configured lanes, before any command is sent.
    if (std::find(core.priorities.begin(), core.priorities.end(), *lane) == core.priorities.end()) {
      auto msg = "no lane " + queue::quoted(*lane) + " in " + queue::quoted_list(core.priorities);
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    lanes.push_back(std::move(*lane));
  }
  return spawn_with_conn(core, [q = core.queue, lanes = std::move(lanes)](const redis::Connection& conn) {
    return q->purge(conn, lanes);
  });
}

PyObject* queue_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Even with an empty name list, parse_args still gets the chance to reject extra arguments.
  if (!py::parse_args("queue_size", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue](const redis::Connection& conn) { return q->queue_size(conn); });
}

// Both arguments are required strings and are passed to the queue unchanged.
PyObject* record_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!py::parse_args("record_cron", args, nargs, kwnames, {"name", "record"}, 2, a)) return nullptr;
  auto name = py::to_str(a[0], "name");
  if (!name) return nullptr;
  auto record = py::to_str(a[1], "record");
  if (!record) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, name = std::move(*name),
                                record = std::move(*record)](const redis::Connection& conn) {
    return q->record_cron(conn, name, record);
  });
}

}  // namespace

// In each docstring, the first line with $self, followed by a "--" line, gives Python the method's
// text signature.
PyMethodDef kMaintenanceMethods[] = {
    {"purge", TOVIK_PY_METHOD(purge), METH_FASTCALL | METH_KEYWORDS,
     "purge($self, lane=None)\n--\n\n"
     "Drops the work no worker has taken yet from one lane or all; `[(lane, waiting, scheduled)]`."},
    {"queue_size", TOVIK_PY_METHOD(queue_size),
     METH_FASTCALL | METH_KEYWORDS,
     "queue_size($self)\n--\n\nTotal number of tasks in all lane streams and delayed sets."},
    {"record_cron", TOVIK_PY_METHOD(record_cron),
     METH_FASTCALL | METH_KEYWORDS,
     "record_cron($self, name, record)\n--\n\nStores the last record of the cron job `name`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
