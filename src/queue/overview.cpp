// Facts for the status display and the diagnostics.
#include <algorithm>

#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace {

// XPENDING summary: [count, min, max, [[consumer, count], ...] | nil].
redis::RResult<std::int64_t> read_pending(redis::Reply&& reply,
                                          std::vector<std::pair<std::string, std::int64_t>>& held) {
  // Folds one lane's summary into `held`, keyed by consumer name, and returns the lane's pending
  // total; an empty reply counts as zero pending.
  auto parts = redis::as_array(std::move(reply));
  if (!parts) return std::move(parts).failure();
  if (parts->empty()) return std::int64_t{0};
  if (parts->size() != 4) return fail(redis::Error::type("unexpected reply to XPENDING"));
  auto total = redis::as_int((*parts)[0]);
  if (!total) return std::move(total).failure();
  auto consumers = redis::as_array(std::move((*parts)[3]));
  if (!consumers) return std::move(consumers).failure();
  for (auto& c : *consumers) {
    if (!c.is_array() || c.elements.size() != 2) return fail(redis::Error::type("unexpected reply to XPENDING"));
    auto name = redis::as_text(std::move(c.elements[0]));
    if (!name) return std::move(name).failure();
    auto count = redis::as_int(c.elements[1]);
    if (!count) return std::move(count).failure();
    // Linear search: a consumer seen in an earlier lane gets its count added, so w1 with 3 pending
    // in one lane and 2 in another ends as (w1, 5).
    auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == *name; });
    if (it == held.end()) {
      held.emplace_back(std::move(*name), *count);
    } else {
      it->second += *count;
    }
  }
  return *total;
}

}  // namespace

// Lanes are read one after another, each with one pipeline plus an XPENDING. Any failed read ends
// the whole overview, except a lane whose consumer group does not exist.
Queue::Op<Overview> Queue::overview(const Conn& conn, std::int64_t running_limit) const {
  Overview o;
  for (const auto& lane : lanes_) {
    const auto stream = stream_key(lane);
    const auto delayed = delayed_key(lane);
    redis::Pipeline p;
    p.add(Command("XLEN").arg(stream));
    p.add(Command("ZCARD").arg(delayed));
    // The lowest-scored delayed task with its score; an empty set gives fewer than two elements
    // and leaves next_due unset.
    p.add(Command("ZRANGE").args(delayed, "0", "0", "WITHSCORES"));
    auto replies = co_await conn.pipeline(p);
    if (!replies) co_return std::move(replies).failure();
    LaneFacts f;
    f.lane = lane;
    auto length = redis::as_int((*replies)[0]);
    if (!length) co_return std::move(length).failure();
    auto scheduled = redis::as_int((*replies)[1]);
    if (!scheduled) co_return std::move(scheduled).failure();
    auto first = redis::as_array(std::move((*replies)[2]));
    if (!first) co_return std::move(first).failure();
    if (first->size() >= 2) {
      auto score = redis::as_double((*first)[1]);
      if (!score) co_return std::move(score).failure();
      f.next_due = score_to_ms(*score);
    }
    f.length = *length;
    f.scheduled = *scheduled;

    // A stream whose group has not been created yet answers NOGROUP; that lane keeps its initial
    // pending count instead of failing the overview.
    auto pending = co_await conn.command(Command("XPENDING").args(stream, kGroup));
    if (pending) {
      auto total = read_pending(std::move(*pending), o.held);
      if (!total) co_return std::move(total).failure();
      f.pending = *total;
    } else if (pending.error().code != "NOGROUP") {
      co_return std::move(pending).failure();
    }
    o.lanes.push_back(std::move(f));
  }

  // The ids are few (at most what the workers run at once); their payloads
  // may be large, so only a page of them, the lowest ids, is read.
  auto members = co_await conn.command(Command("SMEMBERS").arg(running_set()));
  if (!members) co_return std::move(members).failure();
  auto ids = redis::as_array(std::move(*members));
  if (!ids) co_return std::move(ids).failure();
  std::vector<std::string> running;
  running.reserve(ids->size());
  for (auto& id : *ids) {
    auto text = redis::as_text(std::move(id));
    if (!text) co_return std::move(text).failure();
    running.push_back(std::move(*text));
  }
  o.running_total = static_cast<std::int64_t>(running.size());
  // The page size is running_limit clamped to 0..running_total: a limit of 100 with 30 running
  // reads 30, and a negative limit reads none. partial_sort moves only that many lowest ids (in
  // string order) to the front before the rest is cut off.
  const auto page = static_cast<std::size_t>(std::clamp<std::int64_t>(running_limit, 0, o.running_total));
  std::partial_sort(running.begin(), running.begin() + static_cast<std::ptrdiff_t>(page), running.end());
  running.resize(page);
  if (!running.empty()) {
    redis::Pipeline p;
    for (auto& id : running) {
      p.add(Command("GET").arg(data_key(id)));
      p.add(Command("GET").arg(retry_key(id)));
      // Entries are pushed in the same order as their two GETs, so task i reads its payload from
      // reply 2i and its retry count from reply 2i+1.
      o.running.push_back(RunningTask{std::move(id), std::nullopt, 0});
    }
    auto replies = co_await conn.pipeline(p);
    if (!replies) co_return std::move(replies).failure();
    for (std::size_t i = 0; i < o.running.size(); ++i) {
      auto payload = redis::as_opt_bytes(std::move((*replies)[2 * i]));
      if (!payload) co_return std::move(payload).failure();
      auto retries = redis::as_opt_int((*replies)[2 * i + 1]);
      if (!retries) co_return std::move(retries).failure();
      o.running[i].payload = std::move(*payload);
      // A missing retry key counts as 0 tries; a missing payload stays empty.
      o.running[i].retries = retries->value_or(0);
    }
  }

  auto workers = co_await live_workers(conn);
  if (!workers) co_return std::move(workers).failure();
  o.workers = std::move(*workers);

  auto dead = co_await dead_count(conn);
  if (!dead) co_return std::move(dead).failure();
  o.dead = *dead;

  // One pair per cron name, holding the record as record_cron last wrote it.
  auto crons = co_await conn.command(Command("HGETALL").arg(cron_key()));
  if (!crons) co_return std::move(crons).failure();
  auto pairs = redis::as_pairs(std::move(*crons));
  if (!pairs) co_return std::move(pairs).failure();
  o.crons = std::move(*pairs);
  co_return o;
}

// Per lane: the stream length and delayed count in one pipeline, then the consumer group's
// consumer and pending counts from XINFO GROUPS.
Queue::Op<std::vector<DoctorLane>> Queue::doctor_lanes(const Conn& conn) const {
  std::vector<DoctorLane> out;
  for (const auto& lane : lanes_) {
    const auto stream = stream_key(lane);
    redis::Pipeline p;
    p.add(Command("XLEN").arg(stream));
    p.add(Command("ZCARD").arg(delayed_key(lane)));
    auto replies = co_await conn.pipeline(p);
    if (!replies) co_return std::move(replies).failure();
    DoctorLane d;
    d.lane = lane;
    auto length = redis::as_int((*replies)[0]);
    if (!length) co_return std::move(length).failure();
    auto scheduled = redis::as_int((*replies)[1]);
    if (!scheduled) co_return std::move(scheduled).failure();
    d.length = *length;
    d.scheduled = *scheduled;
    auto groups = co_await conn.command(Command("XINFO").args("GROUPS", stream));
    // A stream that does not exist makes XINFO fail with "no such key"; that leaves `group` unset
    // instead of failing the call.
    if (!groups) {
      if (groups.error().text.find("no such key") == std::string::npos) co_return std::move(groups).failure();
    } else {
      auto list = redis::as_array(std::move(*groups));
      if (!list) co_return std::move(list).failure();
      for (auto& g : *list) {
        auto fields = redis::as_array(std::move(g));
        if (!fields) co_return std::move(fields).failure();
        std::optional<std::string> name;
        std::int64_t consumers = 0, pending = 0;
        // The group's fields come as a flat name, value list. `i + 1 < size` stops before an
        // unpaired last element, and names that are not strings are skipped.
        for (std::size_t i = 0; i + 1 < fields->size(); i += 2) {
          const auto& key = (*fields)[i];
          if (!key.is_string()) continue;
          const auto& value = (*fields)[i + 1];
          if (key.str == "name" && value.is_string()) name = value.str;
          if (key.str == "consumers") {
            auto n = redis::as_int(value);
            if (!n) co_return std::move(n).failure();
            consumers = *n;
          }
          if (key.str == "pending") {
            auto n = redis::as_int(value);
            if (!n) co_return std::move(n).failure();
            pending = *n;
          }
        }
        // Only the queue's own group is kept, the first one with that name; other groups on the
        // stream are ignored.
        if (name && *name == kGroup) {
          d.group = std::make_pair(consumers, pending);
          break;
        }
      }
    }
    out.push_back(std::move(d));
  }
  co_return out;
}

// Checks that the connection can both write and run scripts: a plain SET, then a DEL from a
// one-line script that declares its key, so a cluster routes it by that key.
Queue::Op<Unit> Queue::probe_write(const Conn& conn, std::string worker_id) const {
  static const redis::Script probe_delete("return redis.call('DEL', KEYS[1])");
  const auto key = doctor_key(worker_id);
  // The 10 s expiry removes the probe key even when the delete never runs.
  auto set = co_await conn.command(Command("SET").args(key, "1", "PX", "10000"));
  if (!set) co_return std::move(set).failure();
  auto call = probe_delete.invocation(1);
  call.arg(key);
  auto del = co_await conn.run_script(probe_delete, call);
  if (!del) co_return std::move(del).failure();
  co_return Unit{};
}

}  // namespace tovik::queue
