// Aborting a task wherever it waits.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

// Reports true only when the abort script's integer reply is 1; any other integer gives false, and
// a reply that is not an integer is a failure.
Queue::Op<bool> Queue::abort(const Conn& conn, std::string task_id, std::string result,
                             std::int64_t result_ttl_ms, std::int64_t now_ms) const {
  // The marker must outlive the pickup of a task that waits in a stream even
  // when results are not kept.
  const std::int64_t marker_ttl = result_ttl_ms > 0 ? result_ttl_ms : 300000;
  // A positive TTL is kept, any negative one becomes -1 and zero stays 0: for example -5 becomes
  // -1. The marker TTL above instead falls back to 300000 ms for zero and negatives alike.
  const std::int64_t result_ttl = result_ttl_ms > 0 ? result_ttl_ms : (result_ttl_ms < 0 ? -1 : 0);
  const auto result_k = result_key(task_id), data_k = data_key(task_id), abort_k = abort_key(task_id),
             retry_k = retry_key(task_id), running = running_set(), index = results_index();
  // In cluster mode 6 + lanes keys are declared, for example 9 with three lanes, and are listed
  // ahead of the arguments; otherwise no keys are declared.
  auto call = scripts_.abort.invocation(cluster_ ? static_cast<std::int64_t>(6 + lanes_.size()) : 0);
  if (cluster_) {
    call.args(result_k, data_k, abort_k, retry_k, running, index);
    for (const auto& lane : lanes_) call.arg(delayed_key(lane));
  }
  // The argument list carries the same keys in both modes, followed by the task fields and one
  // delayed key per lane.
  call.args(result_k, data_k, abort_k, retry_k, running, index, task_id, result, marker_ttl, result_ttl,
            result_channel(task_id), abort_channel(), now_ms);
  for (const auto& lane : lanes_) call.arg(delayed_key(lane));
  auto reply = co_await conn.run_script(scripts_.abort, call);
  if (!reply) co_return std::move(reply).failure();
  auto n = redis::as_int(*reply);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

// Reads the abort key as bytes through as_opt_bytes; a failed command is passed up as the failure.
Queue::Op<std::optional<std::string>> Queue::abort_result(const Conn& conn, std::string task_id) const {
  auto reply = co_await conn.command(redis::Command("GET").arg(abort_key(task_id)));
  if (!reply) co_return std::move(reply).failure();
  co_return redis::as_opt_bytes(std::move(*reply));
}

}  // namespace tovik::queue
