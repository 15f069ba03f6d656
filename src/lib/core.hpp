// What one TovikCore object holds. Operations take shared handles on the
// members they need, so an operation still running keeps them alive after
// the Python object is gone.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/abort_listener.hpp"
#include "lib/shared_conn.hpp"
#include "lib/subscriptions.hpp"
#include "metrics/metrics.hpp"
#include "platform/redis/url.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/stop_signal.hpp"
#include "queue/lanes.hpp"
#include "queue/queue.hpp"
#include "worker/worker_config.hpp"

namespace tovik::lib {

struct Core {
  redis::ConnectionInfo conn_info;
  std::string queue_name;
  std::vector<std::string> priorities;  // as configured
  std::optional<queue::LaneMap> weights;  // as read
  std::optional<queue::LaneMap> limits;   // as read
  std::shared_ptr<queue::Queue> queue;
  worker::WorkerConfig config;
  std::shared_ptr<SharedConnCell> conn_cell = SharedConnCell::create();
  std::shared_ptr<rt::StopSignal> stop = rt::StopSignal::create();
  // Made once the connection settings are known (build_core).
  std::unique_ptr<Subscriptions> subscriptions;
  std::unique_ptr<AbortListener> aborts = std::make_unique<AbortListener>();
  std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
  // The run time's generation these members were made in (rt::generation).
  std::uint64_t generation = rt::generation();

  // In a child made by fork(): replaces the members that hold the parent's
  // connections, run-time objects or locks with fresh ones. Cheap otherwise.
  void follow_fork();

  // A fresh hub for this object's subscriptions.
  std::unique_ptr<Subscriptions> make_subscriptions() const {
    return std::make_unique<Subscriptions>(redis::SubscriptionHub::create(conn_info, config.reconnect_timeout_ms));
  }
};

struct CoreObject {
  PyObject_HEAD
  Core* core;
  PyObject* weakrefs;
};

// Builds a Core from the configuration dict; null with an exception set.
std::unique_ptr<Core> build_core(PyObject* config);

// The TovikCore type: methods, properties, signature.
PyType_Spec* core_type_spec();

}  // namespace tovik::lib
