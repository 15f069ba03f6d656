#include "platform/redis/cluster_router.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/redis/cluster_map.hpp"
#include "platform/redis/resp_parser.hpp"

namespace tovik::redis {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A slot migration moves keys in batches and a failover takes the cluster's
// node timeout and an election: together some seconds. The waits double
// from the first to the longest, about 15 s in all before the server's own
// answer is handed to the caller.
constexpr int kMostTries = 24;
constexpr Millis kFirstWait{10};
constexpr Millis kLongestWait{1000};

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool any_redirect(const Replies& replies) {
  for (const auto& r : replies) {
    if (r.is_error() && redirect_of(r.str, Endpoint{}).has_value()) return true;
  }
  return false;
}

}  // namespace

namespace {

// The parts of a request, from its own bytes (the encoding of a command is
// an array of bulk strings, which the reply parser reads as well).
std::optional<std::vector<ClusterRouter::Part>> split(const Request& req);

// What a part's replies ask for. For a transaction, its queued commands
// decide: a moved slot moves it whole; when every command was redirected
// with ASK the transaction goes to the importing node; when only some were,
// its keys are split between two nodes for now, and it waits.
std::optional<Redirect> redirect_of_part(std::span<const Reply> replies, bool atomic, const Endpoint& from) {
  if (!atomic) {
    if (replies.empty() || !replies.front().is_error()) return std::nullopt;
    return redirect_of(replies.front().str, from);
  }
  std::size_t asks = 0, queued = 0;
  std::optional<Redirect> ask;
  for (std::size_t i = 1; i + 1 < replies.size(); ++i) {
    ++queued;
    if (!replies[i].is_error()) continue;
    auto r = redirect_of(replies[i].str, from);
    if (!r) continue;
    if (r->kind != Redirect::Kind::Ask) return r;
    ++asks;
    ask = std::move(r);
  }
  if (asks > 0) return asks == queued ? ask : std::optional<Redirect>(Redirect{Redirect::Kind::Wait, {}});
  if (!replies.empty() && replies.back().is_error()) return redirect_of(replies.back().str, from);
  return std::nullopt;
}

}  // namespace

ClusterRouter::ClusterRouter(ConnectionInfo info, ConnectOptions options, Endpoint owner)
    : info_(std::move(info)), options_(options), owner_(std::move(owner)) {}

asio::awaitable<RResult<std::shared_ptr<ClusterRouter>>> ClusterRouter::open(ConnectionInfo info,
                                                                           ConnectOptions options) {
  auto finding = find_slot_owner(info, info.cluster->home_slot);
  auto owner = co_await std::move(finding);
  if (!owner) co_return std::move(owner).failure();
  auto router = std::make_shared<ClusterRouter>(std::move(info), options, *owner);
  auto connecting = router->node(*owner);
  auto first = co_await std::move(connecting);
  if (!first) co_return std::move(first).failure();
  co_return router;
}

Endpoint ClusterRouter::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void ClusterRouter::set_owner(const Endpoint& at) {
  Endpoint was;
  {
    std::lock_guard lock(mutex_);
    if (owner_ == at) return;
    was = std::exchange(owner_, at);
  }
  TOVIK_LOG(log::Level::Debug, log::kCoreTarget, "tovik slot {} is served by {} now (was {})",
            info_.cluster->home_slot, at.address(), was.address());
}

void ClusterRouter::close() {
  closed_.store(true, std::memory_order_release);
  std::map<std::string, Connection> nodes;
  {
    std::lock_guard lock(mutex_);
    nodes.swap(nodes_);
  }
  for (auto& [address, conn] : nodes) conn.close();
}

asio::awaitable<RResult<Connection>> ClusterRouter::node(Endpoint at) {
  const auto address = at.address();
  {
    std::lock_guard lock(mutex_);
    if (closed_.load(std::memory_order_acquire)) {
      co_return fail(Error::io(fmt::format("connection to {} is closed", address)));
    }
    auto it = nodes_.find(address);
    if (it != nodes_.end() && it->second.usable()) co_return it->second;
  }
  auto opening = Connection::open(node_info(info_, at), options_);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).failure();
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(address);
  if (it != nodes_.end() && it->second.usable()) {
    // Another caller connected first: one connection per node.
    opened->close();
    co_return it->second;
  }
  nodes_.insert_or_assign(address, *opened);
  if (closed_.load(std::memory_order_acquire)) opened->close();
  co_return std::move(*opened);
}

asio::awaitable<RResult<Replies>> ClusterRouter::send(Endpoint at, Request req, bool asking) {
  auto connecting = node(at);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    refresh_soon(co_await asio::this_coro::executor);
    co_return std::move(conn).failure();
  }
  if (asking) {
    // ASKING holds for the next command only, and across a whole MULTI.
    req.bytes.insert(0, "*1\r\n$6\r\nASKING\r\n");
    req.replies += 1;
  }
  auto sending = conn->exec(std::move(req));
  auto r = co_await std::move(sending);
  if (!r) {
    if (r.error().is_io()) refresh_soon(co_await asio::this_coro::executor);
    co_return r;
  }
  if (asking) r->erase(r->begin());
  co_return r;
}

asio::awaitable<RResult<Replies>> ClusterRouter::exec(Request req) {
  const Endpoint at = owner();
  auto sending = send(at, req, false);
  auto first = co_await std::move(sending);
  if (!first || !any_redirect(*first)) co_return first;
  // The rare path: each redirected part on its own. The parts that were
  // served stay as they are: sending them again would apply them twice.
  auto parts = split(req);
  if (!parts) co_return first;
  for (const auto& part : *parts) {
    const auto count = part.request.replies;
    if (part.first_reply + count > first->size()) break;
    std::span<const Reply> mine(first->data() + part.first_reply, count);
    if (!redirect_of_part(mine, part.atomic, at)) continue;
    auto settling = settle(part, Replies(mine.begin(), mine.end()));
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::move(settled).failure();
    std::move(settled->begin(), settled->end(), first->begin() + static_cast<std::ptrdiff_t>(part.first_reply));
  }
  co_return first;
}

asio::awaitable<RResult<Replies>> ClusterRouter::settle(const Part& part, Replies replies) {
  auto wait = kFirstWait;
  Endpoint from = owner();
  for (int attempt = 0; attempt < kMostTries; ++attempt) {
    auto redirect = redirect_of_part(replies, part.atomic, from);
    if (!redirect) co_return replies;
    bool asking = false;
    switch (redirect->kind) {
      case Redirect::Kind::Moved:
        set_owner(redirect->to);
        from = redirect->to;
        break;
      case Redirect::Kind::Ask:
        from = redirect->to;
        asking = true;
        break;
      case Redirect::Kind::Wait: {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(tuple_awaitable);
        wait = std::min(wait * 2, kLongestWait);
        // A cluster that is down may be electing a new primary for the slot.
        auto finding = find_slot_owner(info_, info_.cluster->home_slot, {owner()});
        if (auto found = co_await std::move(finding)) set_owner(*found);
        from = owner();
        break;
      }
    }
    auto sending = send(from, part.request, asking);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).failure();
    replies = std::move(*sent);
  }
  co_return replies;
}

void ClusterRouter::refresh_soon(const asio::any_io_executor& ex) {
  if (closed_.load(std::memory_order_acquire) || refreshing_.exchange(true)) return;
  asio::co_spawn(ex, [self = shared_from_this()]() -> asio::awaitable<void> {
    auto finding = find_slot_owner(self->info_, self->info_.cluster->home_slot, {self->owner()});
    auto found = co_await std::move(finding);
    if (found) self->set_owner(*found);
    self->refreshing_.store(false, std::memory_order_release);
  }, asio::detached);
}

namespace {

std::optional<std::vector<ClusterRouter::Part>> split(const Request& req) {
  RespParser parser;
  auto buf = parser.prepare(req.bytes.size());
  std::copy(req.bytes.begin(), req.bytes.end(), buf.begin());
  parser.commit(req.bytes.size());
  std::vector<ClusterRouter::Part> parts;
  std::optional<ClusterRouter::Part> open;  // a transaction not yet closed by EXEC
  std::size_t reply = 0;
  for (;;) {
    Reply cmd;
    std::string err;
    const auto st = parser.next(cmd, err);
    if (st == RespParser::Status::NeedMore) break;
    if (st == RespParser::Status::Error || !cmd.is_array() || cmd.elements.empty()) return std::nullopt;
    Command c(cmd.elements[0].str);
    for (std::size_t i = 1; i < cmd.elements.size(); ++i) c.arg(cmd.elements[i].str);
    const auto& name = cmd.elements[0].str;
    if (!open && iequals(name, "MULTI")) {
      open = ClusterRouter::Part{{}, reply, true};
    }
    auto& into = open ? open->request : parts.emplace_back(ClusterRouter::Part{{}, reply, false}).request;
    c.encode_to(into.bytes);
    into.replies += 1;
    ++reply;
    if (open && iequals(name, "EXEC")) {
      parts.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open || reply != req.replies) return std::nullopt;
  return parts;
}

}  // namespace

}  // namespace tovik::redis
