// The two records that cross the queue store's boundary.
#pragma once

#include <cstdint>
#include <string>

namespace tovik::queue {

// One task entry read from a lane stream.
struct StreamMessage {
  std::string id;       // stream entry id
  std::string task_id;  // the entry's "task_id" field
  std::string lane;     // lane whose stream the entry came from
  std::int64_t enqueue_time = 0;  // ms since the epoch; 0 when missing or not an integer

  friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

// One task of a batch enqueue.
struct StagedTask {
  std::string task_id;
  std::string payload;
  std::string lane;
  std::int64_t score = 0;      // 0 for immediate, else the due time in ms
  std::int64_t expire_ms = 0;  // time to live of the task data; 0 for none
  bool reset = false;          // drop any stored result of the same id
  std::string limits;          // run limits descriptor (JSON), or empty
};

}  // namespace tovik::queue
