// The store operations of the worker: reading and claiming entries, promoting
// delayed tasks, giving entries back, heartbeats and the per-task steps of
// the consumers.
#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/reply_convert.hpp"
#include "queue/entry.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace {

// The most idle entries one reclaim scan examines.
constexpr std::int64_t kMaxScan = 1000;

constexpr std::int64_t kLongestResultTtlMs = std::int64_t{1} << 57;

// Entries of one stream in a read or claim reply: [[id, [f, v, ...]], ...].
std::int64_t append_entries(std::string_view lane, const redis::Reply& entries, std::vector<StreamMessage>& out) {
  if (!entries.is_array()) return 0;
  std::int64_t n = 0;
  for (const auto& e : entries.elements) {
    // Entries that do not parse stay pending under this consumer.
    if (auto m = parse_entry(lane, e)) {
      out.push_back(std::move(*m));
      ++n;
    }
  }
  return n;
}

}  // namespace

Queue::Op<Unit> Queue::ensure_groups(const Conn& conn) const {
  for (const auto& lane : lanes_) {
    auto r = co_await conn.command(Command("XGROUP").args("CREATE", stream_key(lane), kGroup, "0", "MKSTREAM"));
    if (!r && r.error().code != "BUSYGROUP") co_return std::move(r).failure();
  }
  // The tools find a queue's lanes here instead of walking the keyspace.
  Command known("SADD");
  known.arg(lanes_key());
  for (const auto& lane : lanes_) known.arg(lane);
  auto r = co_await conn.command(known);
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

Queue::Op<std::int64_t> Queue::claim(const Conn& conn, std::string lane, std::string consumer,
                                     std::int64_t min_idle_ms, std::int64_t count, std::vector<StreamMessage>& out,
                                     std::string& cursor) const {
  // Idle entries of live workers may lie ahead of the stale ones; a scan
  // looks at several times what it may take, and the cursor carries on
  // where it stopped.
  const std::int64_t scan = std::clamp<std::int64_t>(count, 10, kMaxScan / 10) * 10;
  const auto stream = stream_key(lane);
  auto call = script_call(scripts_.reclaim, stream);
  call.args(stream, kGroup, consumer, min_idle_ms, cursor, count, scan, health_key(""));
  auto r = co_await conn.run_script(scripts_.reclaim, std::move(call));
  if (!r) co_return std::move(r).failure();
  if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string()) {
    co_return fail(redis::Error::type("unexpected reply to the reclaim script"));
  }
  cursor = std::move(r->elements[0].str);
  co_return append_entries(lane, r->elements[1], out);
}

Queue::Op<std::int64_t> Queue::read_new(const Conn& conn, std::string lane, std::string consumer,
                                        std::int64_t count, std::vector<StreamMessage>& out) const {
  auto r = co_await conn.command(
      Command("XREADGROUP").args("GROUP", kGroup, consumer, "COUNT", count, "STREAMS", stream_key(lane), ">"));
  if (!r) co_return std::move(r).failure();
  if (r->is_nil()) co_return std::int64_t{0};
  if (!r->is_array()) co_return fail(redis::Error::type("unexpected reply to XREADGROUP"));
  std::int64_t n = 0;
  for (const auto& stream : r->elements) {
    if (stream.is_array() && stream.elements.size() == 2) n += append_entries(lane, stream.elements[1], out);
  }
  co_return n;
}

Queue::Op<std::vector<StreamMessage>> Queue::read_blocking(const Conn& conn, std::vector<std::string> lanes,
                                                           std::string consumer, std::int64_t block_ms,
                                                           std::int64_t keep) const {
  std::vector<StreamMessage> got;
  if (lanes.empty()) co_return got;
  Command cmd("XREADGROUP");
  cmd.args("GROUP", kGroup, consumer, "COUNT", "1", "BLOCK", block_ms, "STREAMS");
  for (const auto& lane : lanes) cmd.arg(stream_key(lane));
  for (std::size_t i = 0; i < lanes.size(); ++i) cmd.arg(">");
  auto r = co_await conn.command(std::move(cmd));
  if (!r) co_return std::move(r).failure();
  if (r->is_nil()) co_return got;
  if (!r->is_array()) co_return fail(redis::Error::type("unexpected reply to XREADGROUP"));
  for (const auto& stream : r->elements) {
    if (!stream.is_array() || stream.elements.size() != 2 || !stream.elements[0].is_string()) continue;
    const std::string* lane = lane_of_stream(stream.elements[0].str);
    if (lane == nullptr) continue;
    append_entries(*lane, stream.elements[1], got);
  }
  keep = std::max<std::int64_t>(keep, 0);
  if (static_cast<std::int64_t>(got.size()) <= keep) co_return got;
  // More than there is room for: keep the highest lanes, give the rest back.
  auto position = [&](const std::string& lane) -> std::ptrdiff_t {
    auto it = std::find(lanes_.begin(), lanes_.end(), lane);
    return it == lanes_.end() ? -1 : it - lanes_.begin();
  };
  std::stable_sort(got.begin(), got.end(),
                   [&](const StreamMessage& a, const StreamMessage& b) { return position(a.lane) < position(b.lane); });
  std::vector<StreamMessage> rest(std::make_move_iterator(got.begin() + keep), std::make_move_iterator(got.end()));
  got.resize(static_cast<std::size_t>(keep));
  auto back = co_await requeue(conn, std::move(rest));
  if (!back) co_return std::move(back).failure();
  co_return got;
}

Queue::Op<std::int64_t> Queue::publish_delayed(const Conn& conn, std::string lane, std::int64_t now_ms) const {
  const auto delayed = delayed_key(lane), stream = stream_key(lane);
  auto call = script_call(scripts_.promote, delayed, stream);
  call.args(delayed, stream, now_ms, kPromoteBatch);
  auto r = co_await conn.run_script(scripts_.promote, std::move(call));
  if (!r) co_return std::move(r).failure();
  co_return redis::as_int(*r);
}

Queue::Op<Unit> Queue::requeue(const Conn& conn, std::vector<StreamMessage> messages) const {
  redis::Pipeline p(true);
  for (const auto& m : messages) {
    const auto stream = stream_key(m.lane);
    p.add_ignored(Command("XADD").args(stream, "*", "task_id", m.task_id, "enqueue_time", m.enqueue_time));
    p.add_ignored(Command("XACK").args(stream, kGroup, m.id));
    p.add_ignored(Command("XDEL").args(stream, m.id));
  }
  auto r = co_await conn.pipeline(std::move(p));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

Queue::Op<Unit> Queue::heartbeat(const Conn& conn, std::string worker_id, std::string text, std::int64_t ttl_ms,
                                 std::int64_t now_ms, EntriesByLane held) const {
  redis::Pipeline p;
  p.add_ignored(Command("SET").args(health_key(worker_id), text, "PX", ttl_ms));
  // The registry the tools find live workers in, instead of a keyspace scan.
  p.add_ignored(Command("ZADD").args(workers_key(), now_ms + ttl_ms, worker_id));
  p.add_ignored(Command("ZREMRANGEBYSCORE").args(workers_key(), "-inf", "(" + std::to_string(now_ms - kRegistryGraceMs)));
  p.add_ignored(Command("ZREMRANGEBYSCORE").args(results_index(), "0", now_ms));
  for (const auto& [lane, ids] : held) {
    if (ids.empty()) continue;
    // Claiming our own entries with min-idle 0 resets their idle time
    // without counting a delivery, so no other worker takes them over.
    Command c("XCLAIM");
    c.args(stream_key(lane), kGroup, worker_id, "0");
    for (const auto& id : ids) c.arg(id);
    c.arg("JUSTID");
    p.add_ignored(c);
  }
  auto r = co_await conn.pipeline(std::move(p));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

Queue::Op<Unit> Queue::clear_heartbeat(const Conn& conn, std::string worker_id) const {
  redis::Pipeline p;
  p.add_ignored(Command("DEL").arg(health_key(worker_id)));
  p.add_ignored(Command("ZREM").args(workers_key(), worker_id));
  auto r = co_await conn.pipeline(std::move(p));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

std::vector<std::int64_t> Queue::shares(const std::vector<std::int64_t>& weights, std::int64_t n) const {
  std::lock_guard lock(share_mutex_);
  return apportion(weights, n, share_current_);
}

Queue::Op<std::vector<StreamMessage>> Queue::read_batch(const Conn& conn, std::string consumer,
                                                        std::vector<std::int64_t>& room, std::int64_t budget,
                                                        std::int64_t min_idle_ms, ClaimScan& scan) const {
  std::vector<StreamMessage> batch;
  auto claims = [&](std::size_t i) { return i < scan.cursor.size() && (i >= scan.skip.size() || !scan.skip[i]); };
  const std::size_t n = std::min(room.size(), lanes_.size());
  if (!weights_ || weights_->size() != lanes_.size()) {
    // Strict lane order: the first lane is served until it runs dry.
    for (std::size_t i = 0; i < n; ++i) {
      if (budget < 1) break;
      const std::int64_t want = std::min(room[i], budget);
      if (want < 1) continue;
      std::int64_t got = 0;
      if (claims(i)) {
        auto claimed = co_await claim(conn, lanes_[i], consumer, min_idle_ms, want, batch, scan.cursor[i]);
        if (!claimed) co_return std::move(claimed).failure();
        got = *claimed;
      }
      if (got < want) {
        auto fresh = co_await read_new(conn, lanes_[i], consumer, want - got, batch);
        if (!fresh) co_return std::move(fresh).failure();
        got += *fresh;
      }
      room[i] -= got;
      budget -= got;
    }
    co_return batch;
  }

  if (budget < 1) co_return batch;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t want = std::min(room[i], budget);
    if (want < 1 || !claims(i)) continue;
    auto claimed = co_await claim(conn, lanes_[i], consumer, min_idle_ms, want, batch, scan.cursor[i]);
    if (!claimed) co_return std::move(claimed).failure();
    room[i] -= *claimed;
    budget -= *claimed;
    if (budget < 1) co_return batch;
  }
  const auto share = shares(*weights_, budget);
  std::int64_t leftover = 0;
  std::vector<std::size_t> hungry;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t want = std::min(room[i], share[i]);
    std::int64_t got = 0;
    if (want >= 1) {
      auto fresh = co_await read_new(conn, lanes_[i], consumer, want, batch);
      if (!fresh) co_return std::move(fresh).failure();
      got = *fresh;
    }
    room[i] -= got;
    leftover += share[i] - got;
    if (got == want && room[i] >= 1) hungry.push_back(i);
  }
  for (std::size_t i : hungry) {
    if (leftover < 1) break;
    const std::int64_t want = std::min(room[i], leftover);
    auto fresh = co_await read_new(conn, lanes_[i], consumer, want, batch);
    if (!fresh) co_return std::move(fresh).failure();
    room[i] -= *fresh;
    leftover -= *fresh;
  }
  co_return batch;
}

namespace {

// INCR, SADD, GET, EXISTS: the try count, the running mark, the payload and
// the abort marker, sent in one write instead of three round trips one after
// the other, since a consumer's pickup latency bounds the worker's
// throughput.
constexpr std::size_t kPickupReplies = 4;

}  // namespace

void Queue::encode_pickup(std::string& out, const std::string& task_id) const {
  Command("INCR").arg(retry_key(task_id)).encode_to(out);
  Command("SADD").args(running_set(), task_id).encode_to(out);
  Command("GET").arg(data_key(task_id)).encode_to(out);
  Command("EXISTS").arg(abort_key(task_id)).encode_to(out);
}

Queue::Pickup Queue::read_pickup(std::vector<redis::Reply>& r) {
  Pickup p{redis::as_int(r[0]), Unit{}, fail(redis::Error::type("no payload read"))};
  if (r[1].is_error()) p.marked = fail(redis::Error::server(r[1].str));
  auto payload = redis::as_opt_bytes(std::move(r[2]));
  auto aborted = redis::as_int(r[3]);
  if (!payload) {
    p.payload = std::move(payload).failure();
  } else if (!aborted) {
    p.payload = std::move(aborted).failure();
  } else {
    p.payload = std::make_pair(std::move(*payload), *aborted == 1);
  }
  return p;
}

asio::awaitable<Queue::Pickup> Queue::pickup(const Conn& conn, std::string task_id) const {
  redis::Request req;
  encode_pickup(req.bytes, task_id);
  req.replies = kPickupReplies;
  auto sent = co_await conn.exec(std::move(req));
  if (!sent) co_return Pickup::failed(sent.error());
  co_return read_pickup(*sent);
}

Queue::Op<Unit> Queue::unmark_running(const Conn& conn, std::string task_id) const {
  auto r = co_await conn.command(Command("SREM").args(running_set(), task_id));
  if (!r) co_return std::move(r).failure();
  co_return Unit{};
}

redis::Pipeline Queue::settle_writes(const StreamMessage& m) const {
  const auto stream = stream_key(m.lane);
  redis::Pipeline p(true);
  p.add_ignored(Command("XACK").args(stream, kGroup, m.id));
  p.add_ignored(Command("XDEL").args(stream, m.id));
  p.add_ignored(Command("SREM").args(running_set(), m.task_id));
  return p;
}

redis::Pipeline Queue::discard_writes(const StreamMessage& m) const {
  redis::Pipeline p = settle_writes(m);
  p.add_ignored(Command("DEL").args(retry_key(m.task_id), abort_key(m.task_id)));
  return p;
}

redis::Pipeline Queue::retry_writes(const StreamMessage& m, std::int64_t due_ms) const {
  redis::Pipeline p = settle_writes(m);
  p.add_ignored(Command("ZADD").args(delayed_key(m.lane), due_ms, m.task_id));
  return p;
}

redis::Pipeline Queue::interrupt_writes(const StreamMessage& m) const {
  redis::Pipeline p = settle_writes(m);
  p.add_ignored(Command("XADD").args(stream_key(m.lane), "*", "task_id", m.task_id, "enqueue_time", m.enqueue_time));
  p.add_ignored(Command("DECR").arg(retry_key(m.task_id)));
  return p;
}

redis::Pipeline Queue::complete_writes(const StreamMessage& m, const Finish& f) const {
  const auto& id = m.task_id;
  redis::Pipeline p = settle_writes(m);
  p.add_ignored(Command("DEL").args(retry_key(id), data_key(id), abort_key(id)));
  if (f.result_ttl_ms > 0) {
    // The server refuses an expiry whose end time would overflow, and only
    // that command of the transaction: the task would be acknowledged with
    // no result. Four million years is as good as the largest value.
    const std::int64_t ttl = std::min(f.result_ttl_ms, kLongestResultTtlMs);
    p.add_ignored(Command("SET").args(result_key(id), f.result, "PX", ttl));
    p.add_ignored(Command("ZADD").args(results_index(), f.now_ms + ttl, id));
  } else if (f.result_ttl_ms < 0) {
    p.add_ignored(Command("SET").args(result_key(id), f.result));
    p.add_ignored(Command("ZADD").args(results_index(), f.now_ms + 100000000000LL, id));
  }
  if (f.dead) {
    // Whatever the key held before (a record of an earlier death, or a
    // value of another type that HSET would refuse) gives way to this one.
    p.add_ignored(Command("DEL").arg(dead_key(id)));
    p.add_ignored(Command("HSET").args(dead_key(id), "payload", f.payload, "result", f.result, "priority", m.lane));
    p.add_ignored(Command("ZADD").args(dead_index(), f.now_ms, id));
  }
  p.add_ignored(Command(publish_command()).args(result_channel(id), id));
  return p;
}

namespace {

redis::RResult<Queue::Finished> finished(const redis::Pipeline& writes, std::vector<redis::Reply> raw) {
  auto replies = writes.executed(std::move(raw));
  if (!replies) return std::move(replies).failure();
  Queue::Finished f;
  for (std::size_t i = 0; i < replies->size(); ++i) {
    const auto& r = (*replies)[i];
    if (r.is_error()) f.refused.push_back(writes.name(i) + ": " + r.str);
  }
  return f;
}

}  // namespace

Queue::Op<Queue::Finished> Queue::finish(const Conn& conn, redis::Pipeline writes) const {
  auto sent = co_await conn.exec(writes.request());
  if (!sent) co_return std::move(sent).failure();
  co_return finished(writes, std::move(*sent));
}

asio::awaitable<std::pair<redis::RResult<Queue::Finished>, Queue::Pickup>> Queue::finish_and_pickup(
    const Conn& conn, redis::Pipeline writes, std::string next_task_id) const {
  redis::Request req = writes.request();
  const std::size_t finishing_replies = req.replies;
  encode_pickup(req.bytes, next_task_id);
  req.replies += kPickupReplies;
  auto sent = co_await conn.exec(std::move(req));
  if (!sent) {
    co_return std::make_pair(redis::RResult<Finished>(fail(sent.error())), Pickup::failed(sent.error()));
  }
  auto& raw = *sent;
  std::vector<redis::Reply> pickup_replies(std::make_move_iterator(raw.begin() + finishing_replies),
                                           std::make_move_iterator(raw.end()));
  raw.resize(finishing_replies);
  co_return std::make_pair(finished(writes, std::move(raw)), read_pickup(pickup_replies));
}

}  // namespace tovik::queue
