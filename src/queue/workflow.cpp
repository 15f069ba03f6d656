// Workflows: the calls of the scripts that enqueue and read them, and that
// stop one at a dead job whose dead letter was deleted; the finishing
// script moves them on (flow_step.lua).
#include "queue/queue.hpp"

namespace tovik::queue {

Queue::Op<std::vector<std::vector<std::string>>> Queue::flow_call(const Conn& conn, FlowScript which,
                                                                  std::string flow_id,
                                                                  std::vector<std::string> args) const {
  const redis::Script& script = which == FlowScript::Start  ? scripts_.flow_start
                                : which == FlowScript::Read ? scripts_.flow_read
                                                            : scripts_.flow_halt;
  // Every key of a workflow carries the queue's hash tag: the record's key
  // routes the call to the one node that holds them all.
  auto call = script_call(script, cat(":flow:", flow_id));
  call.args(prefix_, flow_id);
  for (const auto& a : args) call.arg(a);
  auto reply = co_await conn.run_script(script, call);
  if (!reply) co_return std::move(reply).failure();
  if (!reply->is_array()) co_return fail(redis::Error::type("unexpected reply from a workflow script"));
  std::vector<std::vector<std::string>> out;
  out.reserve(reply->elements.size());
  for (auto& e : reply->elements) {
    if (!e.is_array()) co_return fail(redis::Error::type("unexpected reply from a workflow script"));
    auto& list = out.emplace_back();
    for (auto& item : e.elements) list.push_back(std::move(item.str));
  }
  co_return out;
}

}  // namespace tovik::queue
