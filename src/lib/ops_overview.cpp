// overview, doctor, and the queue's own records that the tools read: its
// lanes, whether it was ever used, and tasks finished per window.
#include <chrono>

#include "platform/clock.hpp"

#include "lib/ops.hpp"
#include "lib/py_values.hpp"
#include "platform/python/args.hpp"
#include "platform/redis/reply_convert.hpp"

namespace tovik::lib {
namespace {

using py::OpResult;

// running_limit is optional, and queue::kRunningPage is used when it is omitted.
PyObject* overview(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("overview", args, nargs, kwnames, {"running_limit"}, 0, a)) return nullptr;
  std::int64_t limit = queue::kRunningPage;
  if (a[0] != nullptr) {
    auto n = py::to_u64(a[0], "running_limit");
    if (!n) return nullptr;
    // An unsigned value above INT64_MAX, such as 2^64-1, is capped at INT64_MAX.
    limit = static_cast<std::int64_t>(std::min<std::uint64_t>(*n, INT64_MAX));
  }
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue, limit](const redis::Connection& conn) {
    return q->overview(conn, limit);
  });
}

PyObject* known_lanes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("known_lanes", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue](const redis::Connection& conn) { return q->known_lanes(conn); });
}

PyObject* ever_used(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!py::parse_args("ever_used", args, nargs, kwnames, {}, 0, nullptr)) return nullptr;
  Core& core = core_of(self);
  return spawn_with_conn(core, [q = core.queue](const redis::Connection& conn) { return q->ever_used(conn); });
}

// More windows than any chart shows would only make one long pipeline.
constexpr std::uint64_t kMaxWindows = 10000;

// All three arguments are required. The TTL is signed, while the window length and count are
// unsigned.
PyObject* finished_counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!py::parse_args("finished_counts", args, nargs, kwnames, {"result_ttl_ms", "window_ms", "windows"}, 3, a)) {
    return nullptr;
  }
  auto ttl = py::to_i64(a[0], "result_ttl_ms");
  if (!ttl) return nullptr;
  auto window = py::to_u64(a[1], "window_ms");
  if (!window) return nullptr;
  auto windows = py::to_u64(a[2], "windows");
  if (!windows) return nullptr;
  // A window of 0 is rejected. A count of 0 passes this check, and so does any count up to
  // kMaxWindows.
  if (*window == 0 || *window > static_cast<std::uint64_t>(kMaxDurationMs) || *windows > kMaxWindows) {
    PyErr_SetString(PyExc_ValueError, "window_ms must be 1 to 100 years and windows at most 10000");
    return nullptr;
  }
  // Here the clock is read at call time, not inside the operation, so a clock before the epoch
  // raises ValueError at once.
  auto now = now_ms();
  if (!now) {
    PyErr_SetString(PyExc_ValueError, kClockBeforeEpoch);
    return nullptr;
  }
  Core& core = core_of(self);
  // The bounds checked above keep both unsigned-to-signed casts from changing their values. The
  // TTL is clamped, not rejected.
  return spawn_with_conn(core, [q = core.queue, ttl = clamp_duration_ms(*ttl), window = static_cast<std::int64_t>(*window),
                                windows = static_cast<std::int64_t>(*windows), now = *now](const redis::Connection& conn) {
    return q->finished_counts(conn, ttl, window, windows, now);
  });
}

// A section's value, or the display text of its error.
template <class T>
struct Section {
  // name is the key in the doctor dict. On failure, the key gets the suffix _error.
  std::string name;
  redis::RResult<T> value;
};

// doctor_op fills the fields in declaration order over a single connection.
struct DoctorReport {
  double latency_ms = 0;
  Section<std::string> version;
  Section<std::vector<queue::DoctorLane>> lanes;
  Section<std::vector<std::string>> workers;  // heartbeat texts
  Section<Unit> write;
};

// A lane section that fails is stored as "lanes_error" with the error text, instead of as "lanes".
// The function returns false with a Python error set when converting or inserting fails.
// PyDict_SetItemString takes its own reference, so value is released here in both cases.
template <class T>
bool put_section(PyObject* dict, const Section<T>& s) {
  PyObject* value;
  std::string key = s.name;
  if (s.value.ok()) {
    value = py::to_py(s.value.value());
  } else {
    key += "_error";
    value = py::to_py(s.value.error().text);
  }
  if (value == nullptr) return false;
  int rc = PyDict_SetItemString(dict, key.c_str(), value);
  Py_DECREF(value);
  return rc == 0;
}

// The result is a dict holding latency_ms and the four sections. A null return means some
// insertion failed, and release_ref hands the one reference to the caller.
PyObject* to_py(const DoctorReport& r) {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  py::Ref latency = py::Ref::steal(PyFloat_FromDouble(r.latency_ms));
  if (!latency || PyDict_SetItemString(dict.get(), "latency_ms", latency.get()) < 0) return nullptr;
  if (!put_section(dict.get(), r.version) || !put_section(dict.get(), r.lanes) ||
      !put_section(dict.get(), r.workers) || !put_section(dict.get(), r.write)) {
    return nullptr;
  }
  return dict.release_ref();
}

// The INFO text is scanned line by line, accepting both \n and \r\n endings. The value after
// "redis_version:" is returned trimmed: "redis_version: x.y \r\n" gives "x.y". When no such line
// exists, the result is an empty string.
std::string version_from_info(const std::string& info) {
  std::size_t pos = 0;
  // The loop runs while pos is at most info.size(), so a last line without a newline is still
  // read. After a final newline, pos becomes size + 1 and the loop ends.
  while (pos <= info.size()) {
    auto end = info.find('\n', pos);
    if (end == std::string::npos) end = info.size();
    std::string_view line(info.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view key = "redis_version:";
    if (line.substr(0, key.size()) == key) {
      line.remove_prefix(key.size());
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
      return std::string(line);
    }
    pos = end + 1;
  }
  return "";
}

// The doctor opens its own connection so that its timeout governs every command. Only the
// connection and the PING can fail the whole report. After that, each section's error is recorded
// and the next section still runs.
asio::awaitable<OpResult<DoctorReport>> doctor_op(redis::ConnectionInfo info, std::shared_ptr<queue::Queue> q,
                                                  std::string worker_id, std::uint64_t timeout_ms) {
  // Zero, and limits too large to mean anything, wait without a limit.
  auto opts = redis::ConnectOptions::plain();
  if (timeout_ms > 0 && timeout_ms < (1ull << 42)) {
    opts = redis::ConnectOptions::limited(std::chrono::milliseconds(timeout_ms));
  }
  auto opening = redis::Connection::open(info, opts);
  auto conn = co_await std::move(opening);
  if (!conn) co_return fail(std::move(conn).error());
  // The doctor's own connection closes when this frame ends, whatever the outcome.
  struct Closer {
    redis::Connection c;
    ~Closer() { c.close(); }
  } closer{*conn};

  // Latency covers only the PING round trip, measured on a steady clock that wall-clock changes
  // cannot move.
  const auto start = std::chrono::steady_clock::now();
  auto pinging = conn->command(redis::Command("PING"));
  auto pong = co_await std::move(pinging);
  if (!pong) co_return fail(std::move(pong).error());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  DoctorReport r;
  r.latency_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;

  r.version.name = "version";
  auto infoing = conn->command(redis::Command("INFO").arg("server"));
  auto text = co_await std::move(infoing);
  // A failed INFO command, or a reply that is not text, becomes the version section's error
  // instead of failing the report.
  if (text) {
    auto s = redis::as_text(std::move(*text));
    r.version.value = s ? redis::RResult<std::string>(version_from_info(*s)) : std::move(s).failure();
  } else {
    r.version.value = std::move(text).failure();
  }

  r.lanes.name = "lanes";
  // The lanes and write sections keep whatever result the queue returns, error or value.
  auto laning = q->doctor_lanes(*conn);
  r.lanes.value = co_await std::move(laning);

  r.workers.name = "workers";
  auto listing = q->live_workers(*conn);
  auto live = co_await std::move(listing);
  // Only each live worker's heartbeat text is kept for the report.
  if (live) {
    std::vector<std::string> texts;
    for (auto& w : *live) texts.push_back(std::move(w.text));
    r.workers.value = std::move(texts);
  } else {
    r.workers.value = std::move(live).failure();
  }

  r.write.name = "write";
  auto probing = q->probe_write(*conn, worker_id);
  r.write.value = co_await std::move(probing);
  co_return r;
}

PyObject* doctor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!py::parse_args("doctor", args, nargs, kwnames, {"timeout_ms"}, 1, a)) return nullptr;
  auto timeout = py::to_u64(a[0], "timeout_ms");
  if (!timeout) return nullptr;
  Core& core = core_of(self);
  // py::spawn is used instead of spawn_with_conn because doctor_op opens its own connection. The
  // lambda captures copies of the connection info, the worker id and the queue pointer.
  return py::spawn([info = core.conn_info, q = core.queue, worker_id = core.config.worker_id, timeout = *timeout]() {
    return doctor_op(info, q, worker_id, timeout);
  });
}

}  // namespace

// The overview docstring states its default separately from the kRunningPage constant that
// overview uses.
PyMethodDef kOverviewMethods[] = {
    {"overview", TOVIK_PY_METHOD(overview), METH_FASTCALL | METH_KEYWORDS,
     "overview($self, running_limit=100)\n--\n\nFacts for `tovik status`; payloads stay bytes for the app to decode."},
    {"known_lanes", TOVIK_PY_METHOD(known_lanes), METH_FASTCALL | METH_KEYWORDS,
     "known_lanes($self)\n--\n\nLane names of the queue as its workers registered them, sorted."},
    {"ever_used", TOVIK_PY_METHOD(ever_used), METH_FASTCALL | METH_KEYWORDS,
     "ever_used($self)\n--\n\nWhether any key of the queue's registries, indexes or lanes exists."},
    {"finished_counts", TOVIK_PY_METHOD(finished_counts), METH_FASTCALL | METH_KEYWORDS,
     "finished_counts($self, result_ttl_ms, window_ms, windows)\n--\n\n"
     "Tasks that stored a result in each of the last `windows` windows, oldest first."},
    {"doctor", TOVIK_PY_METHOD(doctor), METH_FASTCALL | METH_KEYWORDS,
     "doctor($self, timeout_ms)\n--\n\nFacts for `tovik doctor`. A section that fails reports `<name>_error`."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tovik::lib
