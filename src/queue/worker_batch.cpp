// The finishings of several tasks, and the pickups that go with them, in
// one write: the consumers' way to settle what ends at about the same time.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"
#include "queue/worker_replies.hpp"

namespace tovik::queue {

using redis::Command;

redis::Command Queue::settle_batch_call(const std::vector<Settling>& batch, const std::string& consumer) const {
  std::vector<std::string> keys;
  if (cluster_) {
    for (const auto& s : batch) {
      if (s.writes == nullptr) continue;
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
  for (const auto& s : batch) {
    if (s.writes == nullptr) continue;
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

// The per-task elements of a batch script's reply: an error reply for the
// whole call, or a reply of the wrong shape, becomes every task's error.
template <class T, class Read>
std::vector<redis::RResult<T>> split(redis::RResult<redis::Reply>& r, std::size_t n, Read read) {
  std::vector<redis::RResult<T>> out;
  out.reserve(n);
  auto every = [&](const redis::Error& e) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(fail(e));
    return std::move(out);
  };
  if (!r) return every(r.error());
  if (r->is_error()) return every(redis::Error::server(r->str));
  if (!r->is_array() || r->elements.size() != n) return every(redis::Error::type("unexpected reply to a batch script"));
  for (auto& e : r->elements) {
    if (e.is_error()) {
      out.push_back(fail(redis::Error::server(e.str)));
    } else {
      out.push_back(read(std::move(e)));
    }
  }
  return out;
}

// The pickup script's reply is flat: each entry's count of words, then
// those words.
std::vector<redis::RResult<Queue::Pickup>> split_pickups(redis::RResult<redis::Reply>& r, std::size_t n) {
  std::vector<redis::RResult<Queue::Pickup>> out;
  out.reserve(n);
  auto every = [&](const redis::Error& e) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) out.push_back(fail(e));
    return std::move(out);
  };
  if (!r) return every(r.error());
  if (r->is_error()) return every(redis::Error::server(r->str));
  if (!r->is_array()) return every(redis::Error::type("unexpected reply to a batch script"));
  auto& words = r->elements;
  std::size_t at = 0;
  while (at < words.size() && out.size() < n) {
    auto count = redis::as_int(words[at]);
    if (!count || *count < 0 || static_cast<std::size_t>(*count) > words.size() - at - 1) break;
    out.push_back(read_pickup(std::span<redis::Reply>(words).subspan(at + 1, static_cast<std::size_t>(*count))));
    at += 1 + static_cast<std::size_t>(*count);
  }
  if (out.size() != n || at != words.size()) return every(redis::Error::type("unexpected reply to a batch script"));
  return out;
}

bool noscript(const redis::RResult<redis::Reply>& r) {
  if (!r) return r.error().code == "NOSCRIPT";
  return r->is_error() && redis::Error::server(r->str).code == "NOSCRIPT";
}

}  // namespace

asio::awaitable<std::vector<Queue::SettlingOutcome>> Queue::finish_batch(const Conn& conn, std::string consumer,
                                                                         std::vector<Settling> batch) const {
  std::vector<const StreamMessage*> next;
  std::size_t settles = 0;
  for (const auto& s : batch) {
    if (s.next != nullptr) next.push_back(s.next);
    if (s.writes != nullptr) ++settles;
  }
  const std::size_t picks = next.size();
  std::optional<Command> settle, pickup;
  redis::Request req;
  if (settles > 0) {
    settle = settle_batch_call(batch, consumer);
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
  if (settle) finished = split<Finished>(*settled, settles, [](redis::Reply r) { return read_finished(r); });
  std::vector<redis::RResult<Pickup>> pickups;
  if (pickup) pickups = split_pickups(*picked, picks);
  std::vector<SettlingOutcome> out;
  out.reserve(batch.size());
  std::size_t next_settle = 0, next_pick = 0;
  for (const auto& s : batch) {
    SettlingOutcome o{Finished{}, std::nullopt};
    if (s.writes != nullptr) o.finished = std::move(finished[next_settle++]);
    if (s.next != nullptr) o.picked = std::move(pickups[next_pick++]);
    out.push_back(std::move(o));
  }
  co_return out;
}

}  // namespace tovik::queue
