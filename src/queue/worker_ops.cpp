// The store operations of the worker: reading and claiming entries, promoting
// delayed tasks, giving entries back, heartbeats and the per-task steps of
// the consumers.
#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/reply_convert.hpp"
#include "queue/entry.hpp"
#include "queue/worker_replies.hpp"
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
                                     std::string& cursor, const Holds& holds) const {
  // Idle entries of live workers may lie ahead of the stale ones; a scan
  // looks at several times what it may take, and the cursor carries on
  // where it stopped.
  const std::int64_t scan = std::clamp<std::int64_t>(count, 10, kMaxScan / 10) * 10;
  const auto stream = stream_key(lane);
  auto call = script_call(scripts_.reclaim, stream);
  call.args(stream, kGroup, consumer, min_idle_ms, cursor, count, scan, health_key(""));
  auto r = co_await conn.run_script(scripts_.reclaim, std::move(call));
  if (!r) co_return std::move(r).failure();
  if (!r->is_array() || r->elements.size() != 3 || !r->elements[0].is_string() || !r->elements[2].is_array()) {
    co_return fail(redis::Error::type("unexpected reply to the reclaim script"));
  }
  cursor = std::move(r->elements[0].str);
  std::int64_t n = append_entries(lane, r->elements[1], out);
  // Idle entries under our own name that this worker does not hold are
  // left over from an earlier run; the ones it holds it runs or is about
  // to run (their idle time only says that a beat was missed).
  Command take("XCLAIM");
  take.args(stream, kGroup, consumer, min_idle_ms);
  bool any = false;
  for (const auto& id : r->elements[2].elements) {
    if (!id.is_string() || holds(id.str)) continue;
    take.arg(id.str);
    any = true;
  }
  if (!any) co_return n;
  auto taken = co_await conn.command(std::move(take));
  if (!taken) co_return std::move(taken).failure();
  co_return n + append_entries(lane, *taken, out);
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
  // Below zero: the server's own clock decides what is due.
  if (now_ms < 0) {
    call.args(delayed, stream, "", kPromoteBatch);
  } else {
    call.args(delayed, stream, now_ms, kPromoteBatch);
  }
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

Queue::Op<bool> Queue::put_back(const Conn& conn, StreamMessage m, std::string consumer,
                                std::optional<std::int64_t> deliveries) const {
  const auto stream = stream_key(m.lane);
  // Every key declared: while a cluster moves the queue's slot, a script
  // that reached a key already moved would fail half-way, where a declared
  // one is redirected or told to try again before it runs.
  auto call = script_call(scripts_.put_back, stream, retry_key(m.task_id), pickup_key(m.task_id), running_set());
  call.args(stream, kGroup, m.id, consumer, m.task_id, m.enqueue_time, retry_key(m.task_id), pickup_key(m.task_id),
            running_set(), deliveries ? std::to_string(*deliveries) : std::string(), prefix_);
  auto r = co_await conn.run_script(scripts_.put_back, std::move(call));
  if (!r) co_return std::move(r).failure();
  auto put = redis::as_int(*r);
  co_return put && *put == 1;
}

Queue::Op<Unit> Queue::heartbeat(const Conn& conn, std::string worker_id, std::string text, std::int64_t ttl_ms,
                                 std::int64_t now_ms, EntriesByLane held) const {
  redis::Request req;
  Command("SET").args(health_key(worker_id), text, "PX", ttl_ms).encode_to(req.bytes);
  // The registry the tools find live workers in, instead of a keyspace scan.
  Command("ZADD").args(workers_key(), now_ms + ttl_ms, worker_id).encode_to(req.bytes);
  Command("ZREMRANGEBYSCORE").args(workers_key(), "-inf", "(" + std::to_string(now_ms - kRegistryGraceMs))
      .encode_to(req.bytes);
  Command("ZREMRANGEBYSCORE").args(results_index(), "0", now_ms).encode_to(req.bytes);
  req.replies = 4;
  std::vector<Command> keeps;
  for (const auto& [lane, ids] : held) {
    if (ids.empty()) continue;
    const auto stream = stream_key(lane);
    auto call = script_call(scripts_.keep, stream);
    call.args(stream, kGroup, worker_id);
    for (const auto& id : ids) call.arg(id);
    call.encode_to(req.bytes);
    keeps.push_back(std::move(call));
    ++req.replies;
  }
  auto r = co_await conn.exec(std::move(req));
  if (!r) co_return std::move(r).failure();
  // A server that lost its scripts keeps nothing until the script is
  // loaded again.
  for (std::size_t i = 0; i < keeps.size(); ++i) {
    const auto& reply = (*r)[4 + i];
    if (!reply.is_error() || redis::Error::server(reply.str).code != "NOSCRIPT") continue;
    auto again = co_await conn.run_script(scripts_.keep, std::move(keeps[i]));
    if (!again) co_return std::move(again).failure();
  }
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
                                                        std::int64_t min_idle_ms, ClaimScan& scan,
                                                        const Holds& holds) const {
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
        auto claimed = co_await claim(conn, lanes_[i], consumer, min_idle_ms, want, batch, scan.cursor[i], holds);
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
    auto claimed = co_await claim(conn, lanes_[i], consumer, min_idle_ms, want, batch, scan.cursor[i], holds);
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

// What a run limit scheduled: false, or { ms from now, lane }.
void read_wake(redis::Reply& r, Queue::Pickup& p) {
  if (!r.is_array() || r.elements.size() != 2 || !r.elements[1].is_string()) return;
  auto in_ms = redis::as_int(r.elements[0]);
  if (!in_ms) return;
  p.wake_in_ms = *in_ms;
  p.wake_lane = std::move(r.elements[1].str);
}

}  // namespace

redis::RResult<Queue::Pickup> read_pickup(std::span<redis::Reply> w) {
  Queue::Pickup p;
  if (w.empty()) return p;
  if (w.size() == 2) {
    // Held back by a run limit: the entry is gone, and so is the worker's
    // claim on it.
    p.waits = true;
    read_wake(w[1], p);
    return p;
  }
  if (w.size() != 4 && w.size() != 6) return fail(redis::Error::type("unexpected reply to the pickup script"));
  if (w.size() == 6) {
    if (w[4].is_string()) p.limits = std::move(w[4].str);
    read_wake(w[5], p);
  }
  auto deliveries = redis::as_int(w[0]);
  auto tries = redis::as_int(w[1]);
  auto payload = redis::as_opt_bytes(std::move(w[2]));
  auto aborted = redis::as_int(w[3]);
  if (!deliveries) return std::move(deliveries).failure();
  if (!tries) return std::move(tries).failure();
  if (!payload) return std::move(payload).failure();
  if (!aborted) return std::move(aborted).failure();
  p.owned = true;
  p.deliveries = *deliveries;
  p.tries = *tries;
  p.payload = std::move(*payload);
  p.aborted = *aborted == 1;
  return p;
}

redis::RResult<Queue::Finished> read_finished(const redis::Reply& r) {
  const bool listed = r.is_array() && !r.elements.empty();
  if (!listed && r.type != redis::ReplyType::Integer) {
    return fail(redis::Error::type("unexpected reply to the settle script"));
  }
  auto status = redis::as_int(listed ? r.elements[0] : r);
  if (!status) return std::move(status).failure();
  Queue::Finished f;
  if (*status == 0) {
    f.settled = Queue::Settled::Gone;
  } else if (*status < 0) {
    f.settled = Queue::Settled::TakenOver;
  }
  for (std::size_t i = 1; listed && i + 1 < r.elements.size(); i += 2) {
    f.refused.push_back(r.elements[i].str + ": " + r.elements[i + 1].str);
  }
  return f;
}

Writes Queue::discard_writes(const StreamMessage&) const { return Writes("d"); }

Writes Queue::retry_writes(const StreamMessage&, std::int64_t due_ms) const { return Writes("r", due_ms); }

Writes Queue::complete_writes(const StreamMessage&, const Finish& f) const {
  std::int64_t ttl = 0;
  std::int64_t score = 0;
  if (f.result_ttl_ms > 0) {
    // The server refuses an expiry whose end time would overflow, and only
    // that command of the finishing: the task would be acknowledged with
    // no result. Four million years is as good as the largest value. The
    // score is added here: past 2^53 the script's numbers lose digits.
    ttl = std::min(f.result_ttl_ms, kLongestResultTtlMs);
    score = f.now_ms + ttl;
  } else if (f.result_ttl_ms < 0) {
    ttl = -1;
    score = f.now_ms + 100000000000LL;
  }
  if (f.dead) return Writes("x", ttl, score, f.result, f.now_ms, f.payload);
  if (!f.step.empty()) return Writes("C", ttl, score, f.result, f.now_ms, f.step);
  return Writes("c", ttl, score, f.result);
}

Queue::Op<Queue::Finished> Queue::finish(const Conn& conn, const StreamMessage& m, std::string consumer,
                                         std::int64_t deliveries, const Writes& writes) const {
  // One task alone is a batch of one: fenced and written the same way.
  const std::vector<Settling> one(1, Settling{&m, deliveries, &writes, nullptr});
  const std::vector<std::size_t> first(1, 0);
  auto r = co_await conn.run_script(scripts_.settle_batch, settle_batch_call(one, first, consumer));
  if (!r) co_return std::move(r).failure();
  if (r->is_array() && r->elements.size() == 1) {
    auto& e = r->elements[0];
    if (e.is_error()) co_return fail(redis::Error::server(e.str));
    co_return read_finished(e);
  }
  co_return fail(redis::Error::type("unexpected reply to the settle script"));
}

}  // namespace tovik::queue
