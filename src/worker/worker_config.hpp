// The worker settings of one TovikCore; run() copies them when it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovik::worker {

struct WorkerConfig {
  std::string worker_id;                 // consumer name and heartbeat identity
  std::vector<std::int64_t> limits;      // per lane, store order
  std::optional<std::string> info;       // heartbeat text given to run()
  std::uint64_t concurrency = 16;
  std::int64_t prefetch = 32;            // at least 1
  std::int64_t idle_timeout_ms = 60000;
  std::int64_t poll_block_ms = 500;
  std::int64_t result_ttl_ms = 300000;
  // How long the producer keeps trying while Redis is away before the run
  // ends with the error; 0 ends it at the first lost connection.
  std::int64_t reconnect_timeout_ms = 60000;
  bool burst = false;
};

}  // namespace tovik::worker
