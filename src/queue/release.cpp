// Handing back the work of a worker that died, and the record it leaves on
// each task it was running.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"
#include "queue/script_texts.hpp"

namespace tovik::queue {

using redis::Command;

namespace {

// Long enough for a backlog to reach the task again; the record only adds
// the cause to a dead letter, so losing it costs a detail, not the task.
constexpr std::int64_t kDeathRecordTtlMs = 7LL * 24 * 3600 * 1000;

const redis::Script& release_script() {
  static const redis::Script script(script_text({scripts::limits, scripts::release}));
  return script;
}

}  // namespace

Queue::Op<Queue::Released> Queue::release_worker(const Conn& conn, std::string worker_id, std::string reason,
                                                 bool died, std::int64_t now_ms) const {
  const auto& script = release_script();
  auto call = script.invocation(static_cast<std::int64_t>(2 + lanes_.size()));
  call.args(health_key(worker_id), running_set());
  for (const auto& lane : lanes_) call.arg(stream_key(lane));
  call.args(kGroup, worker_id, task_key_prefix(), reason, kDeathRecordTtlMs, now_ms, died ? "1" : "0");
  auto r = co_await conn.run_script(script, std::move(call));
  if (!r) co_return std::move(r).failure();
  if (!r->is_array() || r->elements.size() != 2) {
    co_return fail(redis::Error::type("unexpected reply to the release script"));
  }
  auto handed_back = redis::as_int(r->elements[0]);
  if (!handed_back) co_return std::move(handed_back).failure();
  auto were_running = redis::as_int(r->elements[1]);
  if (!were_running) co_return std::move(were_running).failure();
  if (died) {
    // Its heartbeat key is gone; the registry entry would still list it
    // until its expiry passed.
    auto dropped = co_await conn.command(Command("ZREM").args(workers_key(), worker_id));
    if (!dropped) co_return std::move(dropped).failure();
  }
  co_return Released{*handed_back, *were_running};
}

Queue::Op<std::optional<Queue::WorkerDeath>> Queue::worker_death(const Conn& conn, std::string task_id) const {
  auto r = co_await conn.command(Command("HMGET").args(died_key(task_id), "worker", "tries", "reason", "at"));
  if (!r) co_return std::move(r).failure();
  auto fields = redis::as_array(std::move(*r));
  if (!fields) co_return std::move(fields).failure();
  if (fields->size() != 4 || (*fields)[0].is_nil()) co_return std::optional<WorkerDeath>();
  WorkerDeath d;
  auto worker = redis::as_text(std::move((*fields)[0]));
  if (!worker) co_return std::move(worker).failure();
  d.worker_id = std::move(*worker);
  auto tries = redis::as_opt_int((*fields)[1]);
  if (!tries) co_return std::move(tries).failure();
  d.tries = tries->value_or(0);
  auto reason = redis::as_opt_bytes(std::move((*fields)[2]));
  if (!reason) co_return std::move(reason).failure();
  d.reason = reason->value_or("");
  auto at = redis::as_opt_int((*fields)[3]);
  if (!at) co_return std::move(at).failure();
  d.at_ms = at->value_or(0);
  co_return std::optional<WorkerDeath>(std::move(d));
}

}  // namespace tovik::queue
