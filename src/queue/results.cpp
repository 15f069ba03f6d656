// Reading results, status and task information.
#include <cmath>
#include <limits>

#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

std::int64_t score_to_ms(double score) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (std::isnan(score)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  if (score >= 9223372036854775808.0) return hi;
  // -2^63 is exactly the smallest int64, so a score equal to it returns lo without a cast.
  if (score <= -9223372036854775808.0) return lo;
  return static_cast<std::int64_t>(score);
}

Queue::Op<std::optional<std::string>> Queue::result(const Conn& conn, std::string task_id) const {
  auto r = co_await conn.command(Command("GET").arg(result_key(task_id)));
  if (!r) co_return std::move(r).failure();
  co_return redis::as_opt_bytes(std::move(*r));
}

// EXISTS with a single key replies 0 or 1, so a 1 means the result key is present.
Queue::Op<bool> Queue::has_result(const Conn& conn, std::string task_id) const {
  auto r = co_await conn.command(Command("EXISTS").arg(result_key(task_id)));
  if (!r) co_return std::move(r).failure();
  auto n = redis::as_int(*r);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

// Asks each lane's delayed set in turn, one round trip per lane, and returns the first score
// found; with no lanes, or no lane holding the id, the result is empty.
Queue::Op<std::optional<std::int64_t>> Queue::scheduled_at(const Conn& conn, std::string task_id) const {
  for (const auto& lane : lanes_) {
    auto r = co_await conn.command(Command("ZSCORE").args(delayed_key(lane), task_id));
    if (!r) co_return std::move(r).failure();
    if (r->is_nil()) continue;
    auto score = redis::as_double(*r);
    if (!score) co_return std::move(score).failure();
    co_return std::optional<std::int64_t>(score_to_ms(*score));
  }
  co_return std::optional<std::int64_t>();
}

Queue::Op<std::string> Queue::status(const Conn& conn, std::string task_id) const {
  redis::Pipeline p(true);
  p.add(Command("EXISTS").arg(result_key(task_id)));
  p.add(Command("SISMEMBER").args(running_set(), task_id));
  p.add(Command("EXISTS").arg(data_key(task_id)));
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  std::int64_t v[3];
  for (int i = 0; i < 3; ++i) {
    auto n = redis::as_int((*replies)[static_cast<std::size_t>(i)]);
    if (!n) co_return std::move(n).failure();
    v[i] = *n;
  }
  // Checks go in a fixed order, so a task with a stored result reads complete even while it is
  // still in the running set.
  if (v[0] == 1) co_return std::string("complete");
  if (v[1] == 1) co_return std::string("running");
  if (v[2] == 0) co_return std::string("not_found");
  // The per-lane delayed lookups run only when the task's data exists and it is not running;
  // without a delayed entry the task counts as queued.
  auto due = co_await scheduled_at(conn, task_id);
  if (!due) co_return std::move(due).failure();
  co_return std::string(*due ? "scheduled" : "queued");
}

// Three separate reads, not one atomic step, so a task that changes state between them can give
// mixed fields.
Queue::Op<TaskInfo> Queue::task_info(const Conn& conn, std::string task_id) const {
  TaskInfo info;
  auto data = co_await conn.command(Command("GET").arg(data_key(task_id)));
  if (!data) co_return std::move(data).failure();
  auto payload = redis::as_opt_bytes(std::move(*data));
  if (!payload) co_return std::move(payload).failure();
  info.payload = std::move(*payload);
  auto retry = co_await conn.command(Command("GET").arg(retry_key(task_id)));
  if (!retry) co_return std::move(retry).failure();
  auto tries = redis::as_opt_int(*retry);
  if (!tries) co_return std::move(tries).failure();
  info.tries = tries->value_or(0);
  auto due = co_await scheduled_at(conn, task_id);
  if (!due) co_return std::move(due).failure();
  // A task in no delayed set gets 0 here, so a caller cannot tell this apart from a due time of 0.
  info.scheduled_at_ms = due->value_or(0);
  co_return info;
}

}  // namespace tovik::queue
