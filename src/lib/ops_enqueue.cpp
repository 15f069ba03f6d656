// enqueue, enqueue_many.
#include "lib/ops.hpp"
#include "platform/clock.hpp"
#include "platform/python/args.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;

// Score handed to the stage scripts: 0 means immediate.
std::int64_t score_of(std::int64_t delay_ms, std::int64_t schedule_ms, std::int64_t now) {
  // An absolute schedule wins over any delay: schedule_ms 2000 with delay_ms 500 gives 2000, while
  // schedule_ms 0 with delay_ms 500 at now 1000 gives 1500.
  if (schedule_ms > 0) return schedule_ms;
  // When now + delay_ms would pass INT64_MAX, the score stops at INT64_MAX instead of overflowing.
  if (delay_ms > 0) return now > INT64_MAX - delay_ms ? INT64_MAX : now + delay_ms;
  // A delay and a schedule that are both zero or negative make the task immediate.
  return 0;
}

// A task as converted at call time; the score needs the clock of the
// operation itself.
struct Pending {
  // Its score stays 0 until the operation computes it from the two fields below.
  queue::StagedTask task;
  std::int64_t delay_ms = 0;
  std::int64_t schedule_ms = 0;
};

// The slots of a follow the order of names: id, payload, lane, delay, schedule, expire, reset. A
// null slot means the argument was omitted. out is written only after every field has converted,
// and the function returns false at the first conversion that fails.
bool convert_task(Core& core, PyObject* const* a, const char* const* names, Pending& out) {
  auto id = py::to_str(a[0], names[0]);
  if (!id) return false;
  auto payload = py::to_bytes(a[1], names[1]);
  if (!payload) return false;
  // An omitted or None priority falls back to the first configured lane.
  std::string lane = core.priorities.front();
  if (a[2] != nullptr && a[2] != Py_None) {
    auto p = py::to_str(a[2], names[2]);
    if (!p) return false;
    lane = std::move(*p);
  }
  // The slots hold delay, schedule and expire in that order, and an omitted one stays 0.
  std::int64_t nums[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (a[3 + i] == nullptr) continue;
    auto v = py::to_i64(a[3 + i], names[3 + i]);
    if (!v) return false;
    nums[i] = *v;
  }
  bool reset = false;
  if (a[6] != nullptr) {
    auto r = py::to_bool(a[6], names[6]);
    if (!r) return false;
    reset = *r;
  }
  // A negative expire becomes 0 before clamping. The score starts at 0 and is set later inside the
  // operation.
  out.task = queue::StagedTask{std::move(*id), std::move(*payload), std::move(lane), 0,
                               clamp_duration_ms(std::max<std::int64_t>(nums[2], 0)), reset};
  out.delay_ms = nums[0];
  out.schedule_ms = nums[1];
  return true;
}

// task_id and payload are required and the other five are optional. Every argument is converted
// before the operation is spawned, so the coroutine holds only C++ values and resolves to the bool
// from stage.
PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"task_id", "payload", "priority", "delay_ms", "schedule_ms", "expire_ms",
                                      "reset_result"};
  PyObject* a[7];
  if (!py::parse_args("enqueue", args, nargs, kwnames,
                      {names[0], names[1], names[2], names[3], names[4], names[5], names[6]}, 2, a)) {
    return nullptr;
  }
  Core& core = core_of(self);
  Pending p;
  if (!convert_task(core, a, names, p)) return nullptr;
  return spawn_with_conn(core, [q = core.queue, p = std::move(p)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<bool>> {
    auto now = now_ms();
    if (!now) co_return fail(py::OpError::internal(kClockBeforeEpoch));
    // The lambda is not mutable, so its captured Pending is const here, and the task has to be
    // copied before its score can be set.
    queue::StagedTask t = p.task;
    t.score = score_of(p.delay_ms, p.schedule_ms, *now);
    auto staging = q->stage(conn, std::move(t), *now);
    auto r = co_await std::move(staging);
    if (!r) co_return fail(std::move(r).error());
    co_return *r;
  });
}

PyObject* enqueue_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("enqueue_many", args, nargs, kwnames, {"items"}, 1, a)) return nullptr;
  Core& core = core_of(self);
  // str and bytes pass PySequence_Check, so they are rejected here by name before the sequence
  // test.
  if (PyUnicode_Check(a[0]) || PyBytes_Check(a[0]) || !PySequence_Check(a[0])) {
    PyErr_Format(PyExc_TypeError, "argument 'items': expected a sequence of 7-tuples, got %.200s",
                 Py_TYPE(a[0])->tp_name);
    return nullptr;
  }
  // A tuple snapshot, not PySequence_Fast: a list would be read in place,
  // and an item's __index__ may shrink or empty it while the batch is
  // converted. The snapshot holds its own reference to every item.
  py::Ref seq = py::Ref::steal(PySequence_Tuple(a[0]));
  // When the snapshot cannot be built, for example because iterating the argument fails, the error
  // is reported against items.
  if (!seq) {
    py::name_argument("items");
    return nullptr;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<Pending> tasks;
  tasks.reserve(static_cast<std::size_t>(n));
  // Every fault inside the batch is reported against "items".
  static const char* const item_names[] = {"items", "items", "items", "items", "items", "items", "items"};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(seq.get(), i);
    // An eighth element, when present, is the job's run limits descriptor.
    const Py_ssize_t size = PyTuple_Check(item) ? PyTuple_GET_SIZE(item) : 0;
    if (size != 7 && size != 8) {
      PyErr_Format(PyExc_TypeError, "argument 'items': item %zd is not a tuple of 7 elements (%.200s)", i,
                   Py_TYPE(item)->tp_name);
      return nullptr;
    }
    // Only the first seven elements go through convert_task, with item_names, so any conversion
    // error names items.
    PyObject* fields[7];
    for (int k = 0; k < 7; ++k) fields[k] = PyTuple_GET_ITEM(item, k);
    // No defaults inside a batch: None is accepted only as the lane.
    for (int k : {3, 4, 5, 6}) {
      if (fields[k] == Py_None) {
        PyErr_Format(PyExc_TypeError, "argument 'items': item %zd has None where a value is required", i);
        return nullptr;
      }
    }
    Pending p;
    // An item that fails aborts the whole batch before anything is staged.
    if (!convert_task(core, fields, item_names, p)) return nullptr;
    // When the eighth element is None, the task's limits stay empty.
    if (size == 8 && PyTuple_GET_ITEM(item, 7) != Py_None) {
      auto limits = py::to_str(PyTuple_GET_ITEM(item, 7), "items");
      if (!limits) return nullptr;
      p.task.limits = std::move(*limits);
    }
    tasks.push_back(std::move(p));
  }
  return spawn_with_conn(core, [q = core.queue, tasks = std::move(tasks)](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<std::vector<bool>>> {
    // An empty batch resolves to an empty list without reading the clock or sending anything.
    if (tasks.empty()) co_return std::vector<bool>{};
    auto now = now_ms();
    if (!now) co_return fail(py::OpError::internal(kClockBeforeEpoch));
    std::vector<queue::StagedTask> staged;
    staged.reserve(tasks.size());
    // Every item is scored against the same now, so two delays in one batch keep their distance.
    for (const auto& p : tasks) {
      staged.push_back(p.task);
      staged.back().score = score_of(p.delay_ms, p.schedule_ms, *now);
    }
    auto staging = q->stage_batch(conn, std::move(staged), *now);
    auto r = co_await std::move(staging);
    if (!r) co_return fail(std::move(r).error());
    co_return std::move(*r);
  });
}

}  // namespace

// Python stops reading the table at the all-null entry.
PyMethodDef kEnqueueMethods[] = {
    {"enqueue", TOVIK_PY_METHOD(enqueue), METH_FASTCALL | METH_KEYWORDS,
     "enqueue($self, task_id, payload, priority=None, delay_ms=0, schedule_ms=0, expire_ms=0, reset_result=False)\n"
     "--\n\n"
     "Stages one task; resolves to True, or False when a task with this id already exists."},
    {"enqueue_many", TOVIK_PY_METHOD(enqueue_many),
     METH_FASTCALL | METH_KEYWORDS,
     "enqueue_many($self, items)\n--\n\n"
     "Stages `(task_id, payload, priority, delay_ms, schedule_ms, expire_ms, reset_result)` tuples; "
     "resolves to one bool per item."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
