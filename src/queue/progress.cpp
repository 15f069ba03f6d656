/*
 * Writes and reads a task's progress record by the queue's key names. The write runs the progress
 * script with the record, its TTL, the publish command and the channel, and reports whether the
 * script answered 1. The read fetches the record and three presence flags in one pipeline, and
 * works out from them whether the task has ended.
 */
#include "queue/progress.hpp"

#include "platform/redis/reply_convert.hpp"
#include "queue/script_texts.hpp"

namespace tovik::queue {

using redis::Command;

Queue::Op<bool> write_progress(const Queue& q, const Queue::Conn& conn, std::string task_id, std::string record,
                               std::int64_t ttl_ms) {
  static const redis::Script script(scripts::progress);
  const auto key = q.progress_key(task_id), running = q.running_set();
  // On a cluster the progress key and running set are also declared as KEYS. ARGV carries them in
  // both modes, so the script finds its arguments at the same positions either way.
  auto call = script.invocation(q.cluster() ? 2 : 0);
  if (q.cluster()) call.args(key, running);
  call.args(key, running, task_id, record, ttl_ms, q.publish_command(), q.progress_channel(task_id));
  auto reply = co_await conn.run_script(script, call);
  if (!reply) co_return std::move(reply).failure();
  auto n = redis::as_int(*reply);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

Queue::Op<ProgressRead> read_progress(const Queue& q, const Queue::Conn& conn, std::string task_id) {
  redis::Pipeline p(true);
  p.add(Command("GET").arg(q.progress_key(task_id)));
  p.add(Command("EXISTS").arg(q.result_key(task_id)));
  p.add(Command("SISMEMBER").args(q.running_set(), task_id));
  p.add(Command("EXISTS").arg(q.data_key(task_id)));
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  auto record = redis::as_opt_bytes(std::move((*replies)[0]));
  if (!record) co_return std::move(record).failure();
  // v holds, in order: whether a result exists, whether the task is in the running set, and
  // whether its payload exists.
  std::int64_t v[3];
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = redis::as_int((*replies)[i + 1]);
    if (!n) co_return std::move(n).failure();
    v[i] = *n;
  }
  // A task between two tries keeps its payload, so only one that has
  // neither a run nor a payload left is over without a result.
  co_return ProgressRead{std::move(*record), v[0] == 1 || (v[1] == 0 && v[2] == 0)};
}

}  // namespace tovik::queue
