// A running task's progress: one record per task, written by its worker
// and announced on the task's progress channel, read by whoever watches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queue/queue.hpp"

namespace tovik::queue {

struct ProgressRead {
  std::optional<std::string> record;
  // Finished (a result is there) or gone (no result kept, nothing waiting):
  // no further progress will come.
  bool ended = false;
};

// Writes `record` for as long as `ttl_ms` and publishes it, only while the
// task runs; false when it does not.
Queue::Op<bool> write_progress(const Queue& q, const Queue::Conn& conn, std::string task_id, std::string record,
                               std::int64_t ttl_ms);
// The record and whether the task has ended, at one instant.
Queue::Op<ProgressRead> read_progress(const Queue& q, const Queue::Conn& conn, std::string task_id);

}  // namespace tovik::queue
