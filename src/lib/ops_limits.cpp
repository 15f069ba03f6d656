// debounce, limit_uses.
#include "lib/ops.hpp"
#include "platform/clock.hpp"
#include "platform/python/args.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;

// The first five arguments are required. Unlike enqueue, priority has no fallback to the first
// lane.
PyObject* debounce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[7];
  if (!py::parse_args("debounce", args, nargs, kwnames,
                      {"task_id", "spare_id", "payload", "priority", "window_ms", "expire_ms", "limits"}, 5, a)) {
    return nullptr;
  }
  auto id = py::to_str(a[0], "task_id");
  if (!id) return nullptr;
  auto spare = py::to_str(a[1], "spare_id");
  if (!spare) return nullptr;
  auto payload = py::to_bytes(a[2], "payload");
  if (!payload) return nullptr;
  auto lane = py::to_str(a[3], "priority");
  if (!lane) return nullptr;
  auto window = py::to_i64(a[4], "window_ms");
  if (!window) return nullptr;
  // The window is rejected rather than clamped: 0, or anything above kMaxDurationMs, raises
  // ValueError.
  if (*window < 1 || *window > kMaxDurationMs) {
    PyErr_Format(PyExc_ValueError, "window_ms must be from 1 to %lld, got %lld", static_cast<long long>(kMaxDurationMs),
                 static_cast<long long>(*window));
    return nullptr;
  }
  std::int64_t expire = 0;
  if (a[5] != nullptr) {
    auto e = py::to_i64(a[5], "expire_ms");
    if (!e) return nullptr;
    // Unlike window_ms, expire_ms is lenient: a negative value becomes 0, and a large one is
    // clamped.
    expire = clamp_duration_ms(std::max<std::int64_t>(*e, 0));
  }
  std::string limits;
  // An omitted or None limits value leaves the string empty.
  if (a[6] != nullptr && a[6] != Py_None) {
    auto l = py::to_str(a[6], "limits");
    if (!l) return nullptr;
    limits = std::move(*l);
  }
  Core& core = core_of(self);
  // The fields are id, payload, lane, score 0, expire, reset set to true, and limits.
  queue::StagedTask t{std::move(*id), std::move(*payload), std::move(*lane), 0, expire, true, std::move(limits)};
  return spawn_with_conn(core, [q = core.queue, t = std::move(t), spare = std::move(*spare), window = *window](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<std::tuple<std::string, bool>>> {
    auto debouncing = q->debounce(conn, t, spare, window);
    auto r = co_await std::move(debouncing);
    if (!r) co_return fail(std::move(r).error());
    // The pair from debounce becomes the Python tuple (job id, whether that job is new).
    co_return std::make_tuple(std::move(r->first), r->second);
  });
}

// most is optional and defaults to 1000. A negative value becomes 0 before it reaches the queue.
PyObject* limit_uses(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("limit_uses", args, nargs, kwnames, {"most"}, 0, a)) return nullptr;
  std::int64_t most = 1000;
  if (a[0] != nullptr) {
    auto m = py::to_i64(a[0], "most");
    if (!m) return nullptr;
    most = std::max<std::int64_t>(*m, 0);
  }
  Core& core = core_of(self);
  using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  return spawn_with_conn(core, [q = core.queue, most](
                                   const redis::Connection& conn) -> asio::awaitable<OpResult<std::vector<Row>>> {
    auto reading = q->limit_uses(conn, most);
    auto r = co_await std::move(reading);
    if (!r) co_return fail(std::move(r).error());
    std::vector<Row> rows;
    // Each use becomes the tuple (name, setting, used, waiting) in the order the queue returned
    // them.
    for (auto& u : *r) rows.emplace_back(std::move(u.name), std::move(u.setting), u.used, u.waiting);
    co_return rows;
  });
}

}  // namespace

PyMethodDef kLimitsMethods[] = {
    {"debounce", TOVIK_PY_METHOD(debounce), METH_FASTCALL | METH_KEYWORDS,
     "debounce($self, task_id, spare_id, payload, priority, window_ms, expire_ms=0, limits=None)\n--\n\n"
     "A debounced enqueue; resolves to (id of the job that will run, True when that job is new)."},
    {"limit_uses", TOVIK_PY_METHOD(limit_uses), METH_FASTCALL | METH_KEYWORDS,
     "limit_uses($self, most=1000)\n--\n\n"
     "The run limits in use: [(name, setting, used, waiting)]."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
