// TovikCore(config): reading the configuration dict, applying defaults and
// building what the object's operations share. Never contacts Redis.
#include <chrono>
#include <cstdio>

#include "lib/core.hpp"
#include "lib/errors.hpp"
#include "platform/clock.hpp"
#include "platform/python/args.hpp"
#include "platform/python/ref.hpp"
#include "platform/redis/conn_settings.hpp"
#include "platform/redis/slot.hpp"

namespace tovik::lib {
namespace {

using py::Ref;

// A missing key and a key set to None both select the default. Returns
// false with an exception set when the lookup itself failed.
bool lookup(PyObject* config, const char* key, PyObject** out) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  PyObject* v = PyDict_GetItemWithError(config, name.get());
  if (v == nullptr && PyErr_Occurred()) return false;
  *out = (v == Py_None) ? nullptr : v;
  return true;
}

// Configuration values raise the host's own conversion errors, which do not
// name the key.
std::optional<std::vector<std::string>> read_lanes(PyObject* obj) {
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of str, got %.200s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  Ref seq = Ref::steal(PySequence_Fast(obj, "expected a sequence of str"));
  if (!seq) return std::nullopt;
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = py::to_str(PySequence_Fast_GET_ITEM(seq.get(), i), nullptr);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<queue::LaneMap> read_lane_map(PyObject* obj) {
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected dict, got %.200s", Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  // A copy of the items: converting a value may run Python code that
  // changes the dict.
  Ref items = Ref::steal(PyDict_Items(obj));
  if (!items) return std::nullopt;
  queue::LaneMap out;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    auto key = py::to_str(PyTuple_GET_ITEM(pair, 0), nullptr);
    if (!key) return std::nullopt;
    auto value = py::to_i64(PyTuple_GET_ITEM(pair, 1), nullptr);
    if (!value) return std::nullopt;
    out.emplace_back(std::move(*key), *value);
  }
  return out;
}

std::string generated_worker_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const auto low = ns < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) & 0xffffffffu);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", low);
  return buf;
}

template <class T, class F>
bool read_value(PyObject* config, const char* key, T& target, F convert) {
  PyObject* v = nullptr;
  if (!lookup(config, key, &v)) return false;
  if (v == nullptr) return true;
  // The dict's reference is borrowed, and __index__ may empty the dict.
  Ref keep = Ref::borrow(v);
  auto converted = convert(v, nullptr);
  if (!converted) return false;
  target = *converted;
  return true;
}

bool read_optional(PyObject* config, const char* key, std::optional<std::string>& target) {
  std::string value;
  PyObject* v = nullptr;
  if (!lookup(config, key, &v)) return false;
  if (v == nullptr) return true;
  if (!read_value(config, key, value, py::to_str)) return false;
  target = std::move(value);
  return true;
}

// "full", "ca" or "none"; True and False stand for "full" and "none".
bool read_tls_verify(PyObject* config, std::optional<redis::TlsVerify>& target) {
  PyObject* v = nullptr;
  if (!lookup(config, "tls_verify", &v)) return false;
  if (v == nullptr) return true;
  if (PyBool_Check(v)) {
    target = v == Py_True ? redis::TlsVerify::Full : redis::TlsVerify::None;
    return true;
  }
  Ref keep = Ref::borrow(v);
  auto name = py::to_str(v, nullptr);
  if (!name) return false;
  target = redis::tls_verify_from(*name);
  if (!target) {
    PyErr_SetString(PyExc_ValueError, "tls_verify must be \"full\", \"ca\", \"none\", True or False");
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Core> build_core(PyObject* config) {
  if (!PyDict_Check(config)) {
    PyErr_Format(PyExc_TypeError, "argument 'config': expected dict, got %.200s", Py_TYPE(config)->tp_name);
    return nullptr;
  }
  auto core = std::make_unique<Core>();
  std::string url = "redis://127.0.0.1:6379/0";
  std::string queue_name = "default";
  std::vector<std::string> priorities = {"default"};

  if (!read_value(config, "redis_url", url, py::to_str)) return nullptr;
  if (!read_value(config, "queue_name", queue_name, py::to_str)) return nullptr;
  PyObject* v = nullptr;
  if (!lookup(config, "priorities", &v)) return nullptr;
  if (v != nullptr) {
    auto lanes = read_lanes(v);
    if (!lanes) return nullptr;
    priorities = std::move(*lanes);
  }

  std::optional<std::vector<std::int64_t>> weight_list;
  if (!lookup(config, "weights", &v)) return nullptr;
  if (v != nullptr) {
    auto map = read_lane_map(v);
    if (!map) return nullptr;
    auto list = queue::lane_weights(priorities, *map);
    if (!list) {
      PyErr_SetString(PyExc_ValueError, list.error().c_str());
      return nullptr;
    }
    weight_list = std::move(*list);
    core->weights = std::move(*map);
  }

  std::vector<std::int64_t> limit_list(priorities.size(), queue::kUnlimited);
  if (!lookup(config, "limits", &v)) return nullptr;
  if (v != nullptr) {
    auto map = read_lane_map(v);
    if (!map) return nullptr;
    auto list = queue::lane_limits(priorities, *map);
    if (!list) {
      PyErr_SetString(PyExc_ValueError, list.error().c_str());
      return nullptr;
    }
    limit_list = std::move(*list);
    core->limits = std::move(*map);
  }

  auto& cfg = core->config;
  if (!read_value(config, "concurrency", cfg.concurrency, py::to_u64)) return nullptr;
  // One coroutine is spawned per consumer, at start.
  if (cfg.concurrency > worker::kMaxConcurrency) {
    PyErr_Format(PyExc_ValueError, "concurrency must be at most %lld, got %llu",
                 static_cast<long long>(worker::kMaxConcurrency), static_cast<unsigned long long>(cfg.concurrency));
    return nullptr;
  }
  if (!lookup(config, "prefetch", &v)) return nullptr;
  if (v != nullptr) {
    Ref keep = Ref::borrow(v);
    auto p = py::to_i64(v, nullptr);
    if (!p) return nullptr;
    // Also the capacity of the worker's message channel.
    if (*p > worker::kMaxPrefetch) {
      PyErr_Format(PyExc_ValueError, "prefetch must be at most %lld, got %lld",
                   static_cast<long long>(worker::kMaxPrefetch), static_cast<long long>(*p));
      return nullptr;
    }
    cfg.prefetch = *p;
  } else {
    const auto n = static_cast<std::int64_t>(cfg.concurrency);
    cfg.prefetch = priorities.size() < 2 ? 2 * n : n;
  }
  if (cfg.prefetch < 1) cfg.prefetch = 1;
  // Times saturate: a longer one than the core can hand to Redis and to its
  // timers means "as long as possible", not an error at run time.
  auto read_duration = [config](const char* key, std::int64_t& target) {
    if (!read_value(config, key, target, py::to_i64)) return false;
    target = clamp_duration_ms(target);
    return true;
  };
  if (!read_duration("idle_timeout_ms", cfg.idle_timeout_ms)) return nullptr;
  if (!read_duration("poll_block_ms", cfg.poll_block_ms)) return nullptr;
  if (!read_duration("result_ttl_ms", cfg.result_ttl_ms)) return nullptr;
  if (!read_duration("reconnect_timeout_ms", cfg.reconnect_timeout_ms)) return nullptr;
  if (cfg.reconnect_timeout_ms < 0) {
    PyErr_SetString(PyExc_ValueError, "reconnect_timeout_ms must not be negative");
    return nullptr;
  }
  if (!read_value(config, "burst", cfg.burst, py::to_bool)) return nullptr;
  cfg.worker_id = generated_worker_id();
  if (!read_value(config, "worker_id", cfg.worker_id, py::to_str)) return nullptr;
  cfg.limits = std::move(limit_list);

  redis::ExtraSettings extra;
  if (!read_optional(config, "tls_ca_file", extra.tls.ca_file)) return nullptr;
  if (!read_optional(config, "tls_cert_file", extra.tls.cert_file)) return nullptr;
  if (!read_optional(config, "tls_key_file", extra.tls.key_file)) return nullptr;
  if (!read_tls_verify(config, extra.tls.verify)) return nullptr;
  if (!read_optional(config, "sentinel_username", extra.sentinel_username)) return nullptr;
  if (!read_optional(config, "sentinel_password", extra.sentinel_password)) return nullptr;
  if (!lookup(config, "cluster", &v)) return nullptr;
  if (v != nullptr && v != Py_None) {
    bool on = false;
    if (!read_value(config, "cluster", on, py::to_bool)) return nullptr;
    extra.cluster = on;
  }

  auto info = redis::parse_url(url);
  if (!info) {
    to_py_err(info.error());
    return nullptr;
  }
  if (auto resolved = redis::resolve_settings(*info, extra); !resolved) {
    PyErr_SetString(PyExc_ValueError, resolved.error().c_str());
    return nullptr;
  }
  const bool cluster = info->cluster.has_value();
  // Every key of a queue carries the name as its hash tag; a brace in the
  // name, or no name, would leave keys without one and scatter them.
  if (cluster && (queue_name.empty() || queue_name.find_first_of("{}") != std::string::npos)) {
    PyErr_Format(PyExc_ValueError, "on a Redis Cluster a queue name must be non-empty and free of '{' and '}', got %R",
                 PyDict_GetItemString(config, "queue_name"));
    return nullptr;
  }
  core->conn_info = std::move(*info);

  // An empty lane list means the single lane "default" everywhere, as the
  // store has it, so that enqueue has a default lane and the worker a limit.
  if (priorities.empty()) {
    priorities = {"default"};
    cfg.limits = {queue::kUnlimited};
    weight_list.reset();
  }
  std::vector<std::string> store_lanes(priorities.rbegin(), priorities.rend());
  core->queue = std::make_shared<queue::Queue>(queue_name, std::move(store_lanes), std::move(weight_list), cluster);
  if (cluster) core->conn_info.cluster->home_slot = redis::key_slot(core->queue->prefix());
  core->queue_name = std::move(queue_name);
  core->priorities = std::move(priorities);
  core->subscriptions = core->make_subscriptions();
  return core;
}

}  // namespace tovik::lib
