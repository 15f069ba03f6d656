// The finishings of several tasks, and the pickups that go with them, in
// one write: the consumers' way to settle what ends at about the same time.
#include <algorithm>
#include <charconv>

#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"
#include "queue/worker_replies.hpp"

namespace tovik::queue {

using redis::Command;

namespace {

// An entry id's time and sequence as numbers, to order ids by.
std::pair<std::uint64_t, std::uint64_t> id_order(std::string_view id) {
  std::pair<std::uint64_t, std::uint64_t> key{0, 0};
  const char* end = id.data() + id.size();
  auto [p, ec] = std::from_chars(id.data(), end, key.first);
  if (ec == std::errc() && p < end && *p == '-') std::from_chars(p + 1, end, key.second);
  return key;
}

// The order in which a batch's entries go to a script: by lane, and within
// a lane oldest first. The scripts then read a lane's first and last entry
// as the range to fence, and clear acknowledged entries from the newest
// back, without ordering ids themselves (costly in a script). An entry out
// of order would only be looked up on its own, or deleted later.
template <class MessageOf>
std::vector<std::size_t> lane_and_id_order(const std::vector<std::size_t>& indices, MessageOf message_of) {
  struct Item {
    const std::string* lane;
    std::pair<std::uint64_t, std::uint64_t> id;
    std::size_t index;
  };
  std::vector<Item> items;
  items.reserve(indices.size());
  for (auto i : indices) {
    const StreamMessage& m = message_of(i);
    items.push_back({&m.lane, id_order(m.id), i});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (*a.lane != *b.lane) return *a.lane < *b.lane;
    return a.id < b.id;
  });
  std::vector<std::size_t> order;
  order.reserve(items.size());
  for (const auto& item : items) order.push_back(item.index);
  return order;
}

}  // namespace

redis::Command Queue::settle_batch_call(const std::vector<Settling>& batch, const std::vector<std::size_t>& order,
                                        const std::string& consumer) const {
  std::vector<std::string> keys;
  if (cluster_) {
    for (auto i : order) {
      const auto& s = batch[i];
      const auto& id = s.msg->task_id;
      for (auto k : {stream_key(s.msg->lane), pickup_key(id), retry_key(id), data_key(id), abort_key(id),
                     result_key(id), dead_key(id), progress_key(id), delayed_key(s.msg->lane)}) {
        keys.push_back(std::move(k));
      }
    }
    keys.push_back(running_set());
    keys.push_back(results_index());
    keys.push_back(dead_index());
  }
  auto call = batch_call(scripts_.settle_batch, keys);
  call.args(kGroup, consumer, prefix_, publish_command());
  for (auto i : order) {
    const auto& s = batch[i];
    call.args(s.msg->lane, s.msg->id, s.msg->task_id, s.deliveries);
    for (const auto& w : s.writes->words()) call.arg(w);
  }
  return call;
}

redis::Command Queue::pickup_batch_call(const std::vector<const StreamMessage*>& messages,
                                        const std::string& consumer) const {
  std::vector<std::string> keys;
  if (cluster_) {
    for (const auto* m : messages) {
      const auto& id = m->task_id;
      for (auto k : {stream_key(m->lane), retry_key(id), pickup_key(id), data_key(id), abort_key(id),
                     limits_key(id)}) {
        keys.push_back(std::move(k));
      }
    }
    keys.push_back(running_set());
  }
  auto call = batch_call(scripts_.pickup_batch, keys);
  call.args(kGroup, consumer, prefix_, kPickupRecordMs);
  for (const auto* m : messages) call.args(m->lane, m->id, m->task_id);
  return call;
}

namespace {

// The error of every task of a batch whose whole call failed, or whose
// reply is not a list; none when the reply is a list to read.
std::optional<redis::Error> whole_failure(const redis::RResult<redis::Reply>& r) {
  if (!r) return r.error();
  if (r->is_error()) return redis::Error::server(r->str);
  if (!r->is_array()) return redis::Error::type("unexpected reply to a batch script");
  return std::nullopt;
}

template <class T>
std::vector<redis::RResult<T>> every(std::size_t n, const redis::Error& e) {
  std::vector<redis::RResult<T>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(fail(e));
  return out;
}

// The settle script's reply has one element per task: an error reply for
// the whole call, or a reply of the wrong shape, becomes every task's error.
std::vector<redis::RResult<Queue::Finished>> split_finished(redis::RResult<redis::Reply>& r, std::size_t n) {
  if (auto e = whole_failure(r)) return every<Queue::Finished>(n, *e);
  if (r->elements.size() != n) {
    return every<Queue::Finished>(n, redis::Error::type("unexpected reply to a batch script"));
  }
  std::vector<redis::RResult<Queue::Finished>> out;
  out.reserve(n);
  for (const auto& e : r->elements) {
    if (e.is_error()) {
      out.push_back(fail(redis::Error::server(e.str)));
    } else {
      out.push_back(read_finished(e));
    }
  }
  return out;
}

// The pickup script's reply is flat: each entry's count of words, then
// those words.
std::vector<redis::RResult<Queue::Pickup>> split_pickups(redis::RResult<redis::Reply>& r, std::size_t n) {
  if (auto e = whole_failure(r)) return every<Queue::Pickup>(n, *e);
  std::vector<redis::RResult<Queue::Pickup>> out;
  out.reserve(n);
  auto& words = r->elements;
  std::size_t at = 0;
  while (at < words.size() && out.size() < n) {
    auto count = redis::as_int(words[at]);
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > words.size() - at - 1) break;
    out.push_back(read_pickup(std::span<redis::Reply>(words).subspan(at + 1, static_cast<std::size_t>(*count))));
    at += 1 + static_cast<std::size_t>(*count);
  }
  if (out.size() != n || at != words.size()) {
    return every<Queue::Pickup>(n, redis::Error::type("unexpected reply to a batch script"));
  }
  return out;
}

bool noscript(const redis::RResult<redis::Reply>& r) {
  if (!r) return r.error().code == "NOSCRIPT";
  return r->is_error() && redis::Error::server(r->str).code == "NOSCRIPT";
}

}  // namespace

asio::awaitable<std::vector<Queue::SettlingOutcome>> Queue::finish_batch(const Conn& conn, std::string consumer,
                                                                         std::vector<Settling> batch) const {
  std::vector<std::size_t> settling, picking;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].writes != nullptr) settling.push_back(i);
    if (batch[i].next != nullptr) picking.push_back(i);
  }
  settling = lane_and_id_order(settling, [&](std::size_t i) -> const StreamMessage& { return *batch[i].msg; });
  picking = lane_and_id_order(picking, [&](std::size_t i) -> const StreamMessage& { return *batch[i].next; });
  std::vector<const StreamMessage*> next;
  next.reserve(picking.size());
  for (auto i : picking) next.push_back(batch[i].next);
  const std::size_t settles = settling.size();
  const std::size_t picks = next.size();
  std::optional<Command> settle, pickup;
  redis::Request req;
  if (settles > 0) {
    settle = settle_batch_call(batch, settling, consumer);
    settle->encode_to(req.bytes);
    ++req.replies;
  }
  if (picks > 0) {
    pickup = pickup_batch_call(next, consumer);
    pickup->encode_to(req.bytes);
    ++req.replies;
  }
  std::optional<redis::RResult<redis::Reply>> settled, picked;
  if (req.replies > 0) {
    auto sent = co_await conn.exec(std::move(req));
    if (!sent) {
      if (settle) settled = fail(sent.error());
      if (pickup) picked = fail(sent.error());
    } else {
      std::size_t at = 0;
      if (settle) settled = std::move((*sent)[at++]);
      if (pickup) picked = std::move((*sent)[at]);
    }
  }
  // A server that lost its scripts (a restart, SCRIPT FLUSH) ran neither
  // call that says so; each goes again on its own, which loads it.
  if (settle && noscript(*settled)) settled = co_await conn.run_script(scripts_.settle_batch, std::move(*settle));
  if (pickup && noscript(*picked)) picked = co_await conn.run_script(scripts_.pickup_batch, std::move(*pickup));

  std::vector<redis::RResult<Finished>> finished;
  if (settle) finished = split_finished(*settled, settles);
  std::vector<redis::RResult<Pickup>> pickups;
  if (pickup) pickups = split_pickups(*picked, picks);
  std::vector<SettlingOutcome> out;
  out.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(SettlingOutcome{Finished{}, std::nullopt});
  for (std::size_t j = 0; j < settles; ++j) out[settling[j]].finished = std::move(finished[j]);
  for (std::size_t j = 0; j < picks; ++j) out[picking[j]].picked = std::move(pickups[j]);
  co_return out;
}

}  // namespace tovik::queue
