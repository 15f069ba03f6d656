// queue_size, record_cron.
#include "lib/ops.hpp"
#include "platform/python/args.hpp"

namespace tovik::lib {
namespace {

PyObject* queue_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("queue_size", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue](const redis::Connection& conn) { return q->queue_size(conn); });
}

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

PyMethodDef kMaintenanceMethods[] = {
    {"queue_size", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(queue_size)),
     METH_FASTCALL | METH_KEYWORDS,
     "queue_size($self)\n--\n\nTotal number of tasks in all lane streams and delayed sets."},
    {"record_cron", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_cron)),
     METH_FASTCALL | METH_KEYWORDS,
     "record_cron($self, name, record)\n--\n\nStores the last record of the cron job `name`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
