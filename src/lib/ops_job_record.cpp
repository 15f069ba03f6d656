// job_record: what `tovik job` and the dashboard's job page show, read at
// one instant.
#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/python/args.hpp"

namespace tovik::queue {

// (status, result | None, payload | None, tries, scheduled_at_ms, dead | None)
inline PyObject* to_py(const JobRecord& r) {
  std::optional<py::Bytes> result, payload;
  if (r.result) result = py::Bytes{*r.result};
  if (r.payload) payload = py::Bytes{*r.payload};
  return py::to_py(std::make_tuple(r.status, result, payload, r.tries, r.scheduled_at_ms, r.dead));
}

}  // namespace tovik::queue

namespace tovik::lib {
namespace {

PyObject* job_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("job_record", args, nargs, kwnames, {"task_id"}, 1, a)) return nullptr;
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, id = std::move(*id)](const redis::Connection& conn) {
    return q->job_record(conn, id);
  });
}

}  // namespace

PyMethodDef kJobRecordMethods[] = {
    {"job_record", TOVIK_PY_METHOD(job_record), METH_FASTCALL | METH_KEYWORDS,
     "job_record($self, task_id)\n--\n\n"
     "`(status, result | None, payload | None, tries, scheduled_at_ms, dead | None)`, read in one "
     "transaction; `dead` is the dead-letter record as `dead_get` gives it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
