// Staging tasks through the stage scripts.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace {
// The stage batch script takes at most this many tasks per call.
constexpr std::size_t kBatchChunk = 1000;
}  // namespace

// The five keys are declared, then repeated among the task fields in the script's argument order;
// reset travels as 1 or 0, and true means the script returned 1.
Queue::Op<bool> Queue::stage(const Conn& conn, StagedTask t, std::int64_t now_ms) const {
  const auto data = data_key(t.task_id), stream = stream_key(t.lane), delayed = delayed_key(t.lane),
             result = result_key(t.task_id), index = results_index();
  auto call = script_call(scripts_.stage, data, stream, delayed, result, index);
  call.args(data, stream, delayed, t.task_id, t.payload, t.score, t.expire_ms, now_ms, result, index,
            t.reset ? 1 : 0);
  auto reply = co_await conn.run_script(scripts_.stage, call);
  if (!reply) co_return std::move(reply).failure();
  auto n = redis::as_int(*reply);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

// Tasks go in chunks of kBatchChunk, one script call each: 2500 tasks make calls for 0–999,
// 1000–1999 and 2000–2499. A failing chunk stops the whole call after earlier chunks have already
// run.
Queue::Op<std::vector<bool>> Queue::stage_batch(const Conn& conn, std::vector<StagedTask> tasks,
                                                std::int64_t now_ms) const {
  std::vector<bool> out;
  out.reserve(tasks.size());
  const auto index = results_index();
  for (std::size_t start = 0; start < tasks.size(); start += kBatchChunk) {
    const std::size_t end = std::min(tasks.size(), start + kBatchChunk);
    std::int64_t limited = 0;
    // Each task with limits declares one more key, so those tasks are counted first.
    for (std::size_t i = start; i < end; ++i) limited += tasks[i].limits.empty() ? 0 : 1;
    // The index plus four keys per task plus one per limited task: a chunk of 10 with 3 limited
    // declares 44 keys.
    auto call = scripts_.stage_batch.invocation(
        cluster_ ? static_cast<std::int64_t>(1 + 4 * (end - start)) + limited : 0);
    if (cluster_) {
      call.arg(index);
      for (std::size_t i = start; i < end; ++i) {
        const auto& t = tasks[i];
        call.args(data_key(t.task_id), stream_key(t.lane), delayed_key(t.lane), result_key(t.task_id));
        if (!t.limits.empty()) call.arg(limits_key(t.task_id));
      }
    }
    call.args(now_ms, index);
    for (std::size_t i = start; i < end; ++i) {
      const auto& t = tasks[i];
      call.args(data_key(t.task_id), stream_key(t.lane), delayed_key(t.lane), t.task_id, t.payload, t.score,
                t.expire_ms, result_key(t.task_id), t.reset ? 1 : 0, t.limits);
    }
    auto reply = co_await conn.run_script(scripts_.stage_batch, call);
    if (!reply) co_return std::move(reply).failure();
    // One element per task of the chunk is required, so that results line up with tasks in input
    // order.
    if (!reply->is_array() || reply->elements.size() != end - start) {
      co_return fail(redis::Error::type("unexpected reply from the stage batch script"));
    }
    for (const auto& e : reply->elements) {
      auto n = redis::as_int(e);
      if (!n) co_return std::move(n).failure();
      out.push_back(*n == 1);
    }
  }
  co_return out;
}

}  // namespace tovik::queue
