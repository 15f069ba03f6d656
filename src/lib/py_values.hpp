// Python forms of the queue store's records: payloads and results stay
// bytes, ids and lane names become str.
#pragma once

#include "platform/python/to_python.hpp"
#include "queue/facts.hpp"

namespace tovik::queue {

// (task_id, payload, result, priority, failed_at_ms)
inline PyObject* to_py(const DeadTask& t) {
  return py::to_py(std::make_tuple(t.task_id, py::Bytes{t.payload}, py::Bytes{t.result}, t.priority, t.failed_at_ms));
}

// (payload | None, tries, scheduled_at_ms)
inline PyObject* to_py(const TaskInfo& i) {
  std::optional<py::Bytes> payload;
  if (i.payload) payload = py::Bytes{*i.payload};
  return py::to_py(std::make_tuple(payload, i.tries, i.scheduled_at_ms));
}

// (lane, waiting, scheduled)
inline PyObject* to_py(const PurgedLane& p) { return py::to_py(std::make_tuple(p.lane, p.waiting, p.scheduled)); }

// (lane, length, pending, scheduled, next_due)
inline PyObject* to_py(const LaneFacts& f) {
  return py::to_py(std::make_tuple(f.lane, f.length, f.pending, f.scheduled, f.next_due));
}

// (task_id, payload | None, retries)
inline PyObject* to_py(const RunningTask& r) {
  std::optional<py::Bytes> payload;
  if (r.payload) payload = py::Bytes{*r.payload};
  return py::to_py(std::make_tuple(r.task_id, payload, r.retries));
}

// (lane, length, scheduled, (consumers, pending) | None)
inline PyObject* to_py(const DoctorLane& d) {
  std::optional<std::tuple<std::int64_t, std::int64_t>> group;
  if (d.group) group = std::make_tuple(d.group->first, d.group->second);
  return py::to_py(std::make_tuple(d.lane, d.length, d.scheduled, group));
}

// The six keys every caller reads, in this order, then "running_total"
// (the running set's size; "running" is a page of it) and "heartbeats",
// (worker id, ttl ms | None) aligned with "workers".
inline PyObject* to_py(const Overview& o) {
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const char* key, PyObject* value) {
    if (value == nullptr) return false;
    int rc = PyDict_SetItemString(dict.get(), key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  std::vector<std::string> texts;
  std::vector<std::tuple<std::string, std::optional<std::int64_t>>> beats;
  for (const auto& w : o.workers) {
    texts.push_back(w.text);
    beats.emplace_back(w.id, w.ttl_ms);
  }
  if (!put("lanes", py::to_py(o.lanes)) || !put("held", py::to_py(o.held)) ||
      !put("running", py::to_py(o.running)) || !put("workers", py::to_py(texts)) ||
      !put("dead", py::to_py(o.dead)) || !put("crons", py::to_py(o.crons)) ||
      !put("running_total", py::to_py(o.running_total)) || !put("heartbeats", py::to_py(beats))) {
    return nullptr;
  }
  return dict.release_ref();
}

}  // namespace tovik::queue
