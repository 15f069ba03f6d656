// What the client-side store operations read back: plain records that the
// binding layer turns into Python values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovik::queue {

// A dead-letter record with its index score.
struct DeadTask {
  std::string task_id;
  std::string payload;
  std::string result;
  std::string priority;  // the lane the task died in
  std::int64_t failed_at_ms = 0;
};

struct TaskInfo {
  std::optional<std::string> payload;
  std::int64_t tries = 0;
  std::int64_t scheduled_at_ms = 0;
};

// Everything one job's page shows, read in one transaction so that a job
// moving on meanwhile cannot show half of one state and half of the next.
struct JobRecord {
  std::string status;  // as Queue::status names it
  std::optional<std::string> result;
  std::optional<std::string> payload;
  std::int64_t tries = 0;
  std::int64_t scheduled_at_ms = 0;  // 0 unless delayed
  std::optional<DeadTask> dead;
};

struct LaneFacts {
  std::string lane;
  std::int64_t length = 0;
  std::int64_t pending = 0;
  std::int64_t scheduled = 0;
  std::optional<std::int64_t> next_due;
};

struct RunningTask {
  std::string task_id;
  std::optional<std::string> payload;
  std::int64_t retries = 0;
};

// A worker found through the registry whose heartbeat key still exists.
struct LiveWorker {
  std::string id;
  std::string text;                  // the heartbeat text
  std::optional<std::int64_t> ttl_ms;  // what is left of the key's time to live
};

struct Overview {
  std::vector<LaneFacts> lanes;
  std::vector<std::pair<std::string, std::int64_t>> held;  // consumer → entries held
  std::vector<RunningTask> running;  // a page of the running set, by id
  std::vector<LiveWorker> workers;
  std::int64_t dead = 0;
  std::vector<std::pair<std::string, std::string>> crons;
  std::int64_t running_total = 0;  // members of the running set
};

struct DoctorLane {
  std::string lane;
  std::int64_t length = 0;
  std::int64_t scheduled = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> group;  // (consumers, pending)
};

struct PurgedLane {
  std::string lane;
  std::int64_t waiting = 0;
  std::int64_t scheduled = 0;
};

// Score (a double) to whole milliseconds: truncation toward zero, infinities
// and out-of-range values saturating at the 64-bit limits.
std::int64_t score_to_ms(double score);

}  // namespace tovik::queue
