// One job's whole record in a single read.
#include "platform/redis/reply_convert.hpp"
#include "queue/dead_record.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

Queue::Op<JobRecord> Queue::job_record(const Conn& conn, std::string task_id) const {
  // One MULTI: the separate reads of status, result and task information
  // could each see a different moment of a job that is being finished.
  redis::Pipeline p(true);
  p.add(Command("GET").arg(result_key(task_id)));
  p.add(Command("SISMEMBER").args(running_set(), task_id));
  p.add(Command("GET").arg(data_key(task_id)));
  p.add(Command("GET").arg(retry_key(task_id)));
  p.add(detail::hmget_dead_record(dead_key(task_id)));
  p.add(Command("ZSCORE").args(dead_index(), task_id));
  constexpr std::size_t kFirstLane = 6;
  for (const auto& lane : lanes_) p.add(Command("ZSCORE").args(delayed_key(lane), task_id));
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  auto& r = *replies;

  JobRecord rec;
  auto result = redis::as_opt_bytes(std::move(r[0]));
  if (!result) co_return std::move(result).failure();
  rec.result = std::move(*result);
  auto running = redis::as_int(r[1]);
  if (!running) co_return std::move(running).failure();
  auto payload = redis::as_opt_bytes(std::move(r[2]));
  if (!payload) co_return std::move(payload).failure();
  rec.payload = std::move(*payload);
  auto tries = redis::as_opt_int(r[3]);
  if (!tries) co_return std::move(tries).failure();
  rec.tries = tries->value_or(0);

  auto dead = detail::read_dead_record(std::move(r[4]));
  if (!dead) co_return std::move(dead).failure();
  if (*dead && !r[5].is_nil()) {
    auto failed_at = redis::as_int(r[5]);
    if (!failed_at) co_return std::move(failed_at).failure();
    rec.dead = std::move(*dead);
    rec.dead->task_id = task_id;
    rec.dead->failed_at_ms = *failed_at;
  }

  // The first lane that has it delayed, as `scheduled_at` reads them.
  bool delayed = false;
  for (std::size_t i = kFirstLane; i < r.size(); ++i) {
    if (r[i].is_nil()) continue;
    auto score = redis::as_double(r[i]);
    if (!score) co_return std::move(score).failure();
    rec.scheduled_at_ms = score_to_ms(*score);
    delayed = true;
    break;
  }

  if (rec.result) {
    rec.status = "complete";
  } else if (*running == 1) {
    rec.status = "running";
  } else if (!rec.payload) {
    rec.status = "not_found";
  } else {
    rec.status = delayed ? "scheduled" : "queued";
  }
  co_return rec;
}

}  // namespace tovik::queue
