// Lane maintenance, queue size and cron records.
#include <algorithm>

#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace {
// Per-call bound handed to the purge script, both for stream entries and for delayed tasks, so
// each script call stays short and a large lane is purged over many calls.
constexpr std::int64_t kPurgeChunk = 500;
}

Queue::Op<std::vector<PurgedLane>> Queue::purge(const Conn& conn, std::vector<std::string> lanes) const {
  std::vector<PurgedLane> out;
  for (const auto& lane : lanes) {
    const auto stream = stream_key(lane);
    const auto delayed = delayed_key(lane);
    // Two snapshots bound the work, so a purge ends even while tasks keep
    // arriving: entries newer than `last` and delayed tasks beyond
    // `remaining` stay.
    auto newest = co_await conn.command(Command("XREVRANGE").args(stream, "+", "-", "COUNT", "1"));
    if (!newest) co_return std::move(newest).failure();
    // Stays empty when the stream has no entries or the reply is not shaped as expected.
    std::string last;
    if (newest->is_array() && !newest->elements.empty() && newest->elements[0].is_array() &&
        !newest->elements[0].elements.empty() && newest->elements[0].elements[0].is_string()) {
      last = newest->elements[0].elements[0].str;
    }
    auto card = co_await conn.command(Command("ZCARD").arg(delayed));
    if (!card) co_return std::move(card).failure();
    auto remaining = redis::as_int(*card);
    if (!remaining) co_return std::move(remaining).failure();

    PurgedLane totals{lane, 0, 0};
    for (;;) {
      auto call = script_call(scripts_.purge_chunk, stream, delayed);
      // The delayed bound is `remaining` clamped to 0..kPurgeChunk. With 1200 delayed tasks at the
      // snapshot and each call removing what it is allowed, the calls ask for 500, 500, 200, then
      // 0.
      call.args(stream, delayed, kGroup, task_key_prefix(), last, kPurgeChunk,
                std::min<std::int64_t>(std::max<std::int64_t>(*remaining, 0), kPurgeChunk));
      auto reply = co_await conn.run_script(scripts_.purge_chunk, call);
      if (!reply) co_return std::move(reply).failure();
      if (!reply->is_array() || reply->elements.size() != 2) {
        co_return fail(redis::Error::type("unexpected reply from the purge script"));
      }
      auto waiting = redis::as_int(reply->elements[0]);
      auto scheduled = redis::as_int(reply->elements[1]);
      if (!waiting) co_return std::move(waiting).failure();
      if (!scheduled) co_return std::move(scheduled).failure();
      totals.waiting += *waiting;
      totals.scheduled += *scheduled;
      *remaining -= *scheduled;
      // Only a call that removed nothing of either kind ends the lane, so every lane costs at
      // least one call that finds nothing.
      if (*waiting == 0 && *scheduled == 0) break;
    }
    out.push_back(std::move(totals));
  }
  co_return out;
}

// Sums XLEN and ZCARD of every lane in one pipeline. A stream's length counts every entry still in
// it, including delivered ones not yet deleted.
Queue::Op<std::int64_t> Queue::queue_size(const Conn& conn) const {
  redis::Pipeline p;
  for (const auto& lane : lanes_) {
    p.add(Command("XLEN").arg(stream_key(lane)));
    p.add(Command("ZCARD").arg(delayed_key(lane)));
  }
  auto replies = co_await conn.pipeline(p);
  if (!replies) co_return std::move(replies).failure();
  std::int64_t total = 0;
  for (const auto& r : *replies) {
    auto n = redis::as_int(r);
    if (!n) co_return std::move(n).failure();
    total += *n;
  }
  co_return total;
}

// HSET overwrites the field, so each name keeps only its latest record; overview reads them all
// back with HGETALL.
Queue::Op<Unit> Queue::record_cron(const Conn& conn, std::string name, std::string record) const {
  auto r = co_await conn.command(Command("HSET").args(cron_key(), name, record));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

}  // namespace tovik::queue
