// What a queue knows of itself without walking the keyspace: its workers
// from the workers registry, its lanes from the lanes registry, whether it
// was ever used, and how many tasks finished lately. Every read costs what
// the queue holds, however many other keys share the database.
#include <algorithm>

#include "platform/clock.hpp"
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

using redis::Command;

namespace {

redis::RResult<std::vector<std::string>> texts_of(redis::Reply&& reply) {
  auto list = redis::as_array(std::move(reply));
  if (!list) return std::move(list).failure();
  std::vector<std::string> out;
  out.reserve(list->size());
  for (auto& item : *list) {
    auto text = redis::as_text(std::move(item));
    if (!text) return std::move(text).failure();
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

Queue::Op<std::vector<LiveWorker>> Queue::live_workers(const Conn& conn) const {
  auto now = now_ms();
  if (!now) co_return fail(redis::Error::type(kClockBeforeEpoch));
  // Entries are trimmed by the workers' own beats, so that this stays a
  // read (a replica or a read-only user can serve it); a worker that died
  // is skipped by its score until then, and by its missing key after that.
  auto listed = co_await conn.command(
      Command("ZRANGE").args(workers_key(), *now - kRegistryGraceMs, "+inf", "BYSCORE"));
  if (!listed) co_return std::move(listed).failure();
  auto ids = texts_of(std::move(*listed));
  if (!ids) co_return std::move(ids).failure();
  std::vector<LiveWorker> out;
  if (ids->empty()) co_return out;
  redis::Pipeline p;
  Command mget("MGET");
  for (const auto& id : *ids) mget.arg(health_key(id));
  p.add(mget);
  for (const auto& id : *ids) p.add(Command("PTTL").arg(health_key(id)));
  auto replies = co_await conn.pipeline(std::move(p));
  if (!replies) co_return std::move(replies).failure();
  auto values = redis::as_array(std::move((*replies)[0]));
  if (!values) co_return std::move(values).failure();
  if (values->size() != ids->size()) co_return fail(redis::Error::type("unexpected reply to MGET"));
  for (std::size_t i = 0; i < ids->size(); ++i) {
    auto text = redis::as_opt_bytes(std::move((*values)[i]));
    if (!text) co_return std::move(text).failure();
    if (!*text) continue;  // stopped or expired since its last beat
    auto ttl = redis::as_int((*replies)[1 + i]);
    if (!ttl) co_return std::move(ttl).failure();
    out.push_back(LiveWorker{(*ids)[i], std::move(**text), *ttl >= 0 ? std::optional(*ttl) : std::nullopt});
  }
  co_return out;
}

Queue::Op<std::vector<std::string>> Queue::known_lanes(const Conn& conn) const {
  auto registered = co_await conn.command(Command("SMEMBERS").arg(lanes_key()));
  if (!registered) co_return std::move(registered).failure();
  auto lanes = texts_of(std::move(*registered));
  if (!lanes) co_return std::move(lanes).failure();
  if (!lanes->empty()) {
    std::sort(lanes->begin(), lanes->end());
    co_return std::move(*lanes);
  }
  // No worker of this version has served the queue: its lanes are known
  // only by their keys. A walk of the keyspace, but only for such a queue.
  const auto head = stream_key("");
  const auto delayed_head = delayed_key("");
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto page = co_await conn.command(Command("SCAN").args(cursor, "MATCH", lanes_pattern(), "COUNT", "500"));
    if (!page) co_return std::move(page).failure();
    if (!page->is_array() || page->elements.size() != 2) {
      co_return fail(redis::Error::type("unexpected reply to SCAN"));
    }
    auto next = redis::as_text(std::move(page->elements[0]));
    if (!next) co_return std::move(next).failure();
    auto found = texts_of(std::move(page->elements[1]));
    if (!found) co_return std::move(found).failure();
    for (auto& k : *found) keys.push_back(std::move(k));
    cursor = std::move(*next);
  } while (cursor != "0");
  std::vector<std::string> out;
  if (keys.empty()) co_return out;
  redis::Pipeline types;
  for (const auto& k : keys) types.add(Command("TYPE").arg(k));
  auto kinds = co_await conn.pipeline(std::move(types));
  if (!kinds) co_return std::move(kinds).failure();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto kind = redis::as_text(std::move((*kinds)[i]));
    if (!kind) co_return std::move(kind).failure();
    std::string_view name(keys[i]);
    name.remove_prefix(head.size());
    const bool delayed_name = keys[i].compare(0, delayed_head.size(), delayed_head) == 0;
    // A delayed set names its lane after "delayed:"; a key of another type
    // under a lane's name is a lane too, so that reading it fails and says
    // so instead of the lane being left out unseen.
    if (delayed_name && *kind != "stream") name.remove_prefix(delayed_head.size() - head.size());
    out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

Queue::Op<bool> Queue::ever_used(const Conn& conn) const {
  Command exists("EXISTS");
  exists.args(lanes_key(), workers_key(), running_set(), dead_index(), results_index(), cron_key());
  for (const auto& lane : lanes_) exists.args(stream_key(lane), delayed_key(lane));
  auto r = co_await conn.command(exists);
  if (!r) co_return std::move(r).failure();
  auto n = redis::as_int(*r);
  if (!n) co_return std::move(n).failure();
  co_return *n > 0;
}

Queue::Op<std::vector<std::int64_t>> Queue::finished_counts(const Conn& conn, std::int64_t result_ttl_ms,
                                                            std::int64_t window_ms, std::int64_t windows,
                                                            std::int64_t now_ms) const {
  std::vector<std::int64_t> out;
  if (windows <= 0) co_return out;
  const std::int64_t shift = result_ttl_ms < 0 ? kNoExpiryOffsetMs : result_ttl_ms;
  redis::Pipeline p;
  const auto index = results_index();
  for (std::int64_t i = windows; i > 0; --i) {
    const std::int64_t low = now_ms - i * window_ms + shift;
    p.add(Command("ZCOUNT").args(index, "(" + std::to_string(low), low + window_ms));
  }
  auto replies = co_await conn.pipeline(std::move(p));
  if (!replies) co_return std::move(replies).failure();
  for (const auto& r : *replies) {
    auto n = redis::as_int(r);
    if (!n) co_return std::move(n).failure();
    out.push_back(*n);
  }
  co_return out;
}

}  // namespace tovik::queue
