// Dead-letter records: count, list, read, replay, delete.
#include "platform/redis/reply_convert.hpp"
#include "queue/dead_record.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace detail {

// The field order payload, result, priority is what read_dead_record maps onto DeadTask, so the
// two must change together.
Command hmget_dead_record(const std::string& key) {
  return std::move(Command("HMGET").args(key, "payload", "result", "priority"));
}

// The reply must be an array of exactly three; a field that fails as_opt_bytes fails the whole
// read.
redis::RResult<std::optional<DeadTask>> read_dead_record(redis::Reply&& reply) {
  auto fields = redis::as_array(std::move(reply));
  if (!fields) return std::move(fields).failure();
  if (fields->size() != 3) return fail(redis::Error::type("unexpected reply to HMGET"));
  DeadTask t;
  std::string* out[3] = {&t.payload, &t.result, &t.priority};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = redis::as_opt_bytes(std::move((*fields)[i]));
    if (!v) return std::move(v).failure();
    // One absent field makes the whole record absent, for example a payload with no result; the
    // partly filled record is dropped.
    if (!*v) return std::optional<DeadTask>();
    *out[i] = std::move(**v);
  }
  return std::optional<DeadTask>(std::move(t));
}

}  // namespace detail

using detail::hmget_dead_record;
using detail::read_dead_record;

// The dead-letter count is the number of members of the dead index, not of dead-letter hashes.
Queue::Op<std::int64_t> Queue::dead_count(const Conn& conn) const {
  auto r = co_await conn.command(Command("ZCARD").arg(dead_index()));
  if (!r) co_return std::move(r).failure();
  co_return redis::as_int(*r);
}

Queue::Op<std::vector<DeadTask>> Queue::dead_list(const Conn& conn, std::int64_t limit) const {
  std::vector<DeadTask> out;
  // A limit below 1 returns an empty list without a round trip.
  if (limit < 1) co_return out;
  // Highest score first, up to limit entries, as flat id, score pairs: a limit of 3 asks for ranks
  // 0 to 2 and gets up to six elements.
  auto listed = co_await conn.command(Command("ZREVRANGE").args(dead_index(), 0, limit - 1, "WITHSCORES"));
  if (!listed) co_return std::move(listed).failure();
  auto flat = redis::as_array(std::move(*listed));
  if (!flat) co_return std::move(flat).failure();
  if (flat->empty()) co_return out;
  // An odd count means a pair is broken, so the listing fails rather than misreading ids as
  // scores.
  if (flat->size() % 2 != 0) co_return fail(redis::Error::type("unexpected reply to ZREVRANGE WITHSCORES"));
  std::vector<std::pair<std::string, std::int64_t>> members;
  redis::Pipeline p;
  for (std::size_t i = 0; i < flat->size(); i += 2) {
    auto id = redis::as_text(std::move((*flat)[i]));
    if (!id) co_return std::move(id).failure();
    auto score = redis::as_int((*flat)[i + 1]);
    if (!score) co_return std::move(score).failure();
    // One HMGET per id, queued in the same order as members, so that reply i below belongs to
    // members[i].
    p.add(hmget_dead_record(dead_key(*id)));
    members.emplace_back(std::move(*id), *score);
  }
  // A record can vanish between the listing and this read; such records come back absent and are
  // skipped below.
  auto records = co_await conn.pipeline(p);
  if (!records) co_return std::move(records).failure();
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto rec = read_dead_record(std::move((*records)[i]));
    if (!rec) co_return std::move(rec).failure();
    if (!*rec) continue;  // half-present: not reported
    DeadTask t = std::move(**rec);
    t.task_id = std::move(members[i].first);
    t.failed_at_ms = members[i].second;
    out.push_back(std::move(t));
  }
  co_return out;
}

// The hash and its index score are read together; the record is reported only when both exist.
Queue::Op<std::optional<DeadTask>> Queue::dead_get(const Conn& conn, std::string task_id) const {
  redis::Pipeline p(true);
  p.add(hmget_dead_record(dead_key(task_id)));
  p.add(Command("ZSCORE").args(dead_index(), task_id));
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  auto rec = read_dead_record(std::move((*replies)[0]));
  if (!rec) co_return std::move(rec).failure();
  const auto& score = (*replies)[1];
  // A hash with no index score, or a score with no complete hash, both give nothing.
  if (!*rec || score.is_nil()) co_return std::optional<DeadTask>();
  auto failed_at = redis::as_int(score);
  if (!failed_at) co_return std::move(failed_at).failure();
  DeadTask t = std::move(**rec);
  t.task_id = std::move(task_id);
  t.failed_at_ms = *failed_at;
  co_return std::optional<DeadTask>(std::move(t));
}

// The six keys are declared through script_call and then repeated as arguments ahead of the id,
// payload and time; true when the script returns 1.
Queue::Op<bool> Queue::dead_replay(const Conn& conn, std::string task_id, std::string payload, std::string lane,
                                   std::int64_t now_ms) const {
  const auto dead = dead_key(task_id), index = dead_index(), data = data_key(task_id), stream = stream_key(lane),
             result = result_key(task_id), results = results_index();
  auto call = script_call(scripts_.dead_replay, dead, index, data, stream, result, results);
  call.args(dead, index, data, stream, result, results, task_id, payload, now_ms);
  auto reply = co_await conn.run_script(scripts_.dead_replay, call);
  if (!reply) co_return std::move(reply).failure();
  auto n = redis::as_int(*reply);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

// The DEL is queued with add_ignored, and the flag comes from the integer at reply 0: true when it
// is 1.
Queue::Op<bool> Queue::dead_delete(const Conn& conn, std::string task_id) const {
  redis::Pipeline p(true);
  p.add_ignored(Command("DEL").arg(dead_key(task_id)));
  p.add(Command("ZREM").args(dead_index(), task_id));
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  auto n = redis::as_int((*replies)[0]);
  if (!n) co_return std::move(n).failure();
  co_return *n == 1;
}

}  // namespace tovik::queue
