// Run limits outside the worker's pickup: debounced enqueues, and what the
// tools read of the limits in use.
#include "platform/redis/reply_convert.hpp"
#include "queue/queue.hpp"

namespace tovik::queue {

Queue::Op<std::pair<std::string, bool>> Queue::debounce(const Conn& conn, StagedTask t, std::string spare_id,
                                                        std::int64_t window_ms) const {
  // Declared for routing; the script reaches the queue's other keys by the
  // prefix, all in the same slot.
  auto call = script_call(scripts_.debounce, data_key(t.task_id), data_key(spare_id), debounce_key(t.task_id),
                          delayed_key(t.lane), running_set());
  call.args(prefix_, t.task_id, spare_id, t.payload, t.lane, window_ms, t.expire_ms, t.limits);
  auto r = co_await conn.run_script(scripts_.debounce, std::move(call));
  if (!r) co_return std::move(r).failure();
  if (!r->is_array() || r->elements.size() != 2 || !r->elements[0].is_string()) {
    co_return fail(redis::Error::type("unexpected reply to the debounce script"));
  }
  auto fresh = redis::as_int(r->elements[1]);
  if (!fresh) co_return std::move(fresh).failure();
  co_return std::pair<std::string, bool>(std::move(r->elements[0].str), *fresh == 1);
}

Queue::Op<std::vector<Queue::LimitUse>> Queue::limit_uses(const Conn& conn, std::int64_t most) const {
  auto call = script_call(scripts_.limit_uses, limits_registry());
  call.args(prefix_, most);
  auto r = co_await conn.run_script(scripts_.limit_uses, std::move(call));
  if (!r) co_return std::move(r).failure();
  if (!r->is_array()) co_return fail(redis::Error::type("unexpected reply to the limit uses script"));
  std::vector<LimitUse> out;
  for (auto& e : r->elements) {
    if (!e.is_array() || e.elements.size() != 4) continue;
    auto used = redis::as_int(e.elements[2]);
    auto waiting = redis::as_int(e.elements[3]);
    if (!used || !waiting) continue;
    out.push_back(LimitUse{std::move(e.elements[0].str), std::move(e.elements[1].str), *used, *waiting});
  }
  co_return out;
}

}  // namespace tovik::queue
