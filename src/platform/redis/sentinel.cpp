#include "platform/redis/sentinel.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/redis/deadline.hpp"
#include "platform/redis/socket.hpp"

namespace tovik::redis {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One sentinel that does not answer must not hold up asking the next.
constexpr Millis kAskLimit{1000};
// Long enough to wait out a failover (the sentinels elect a leader, promote a
// replica and announce it) while they still name a server that is not the
// primary or not reachable, short enough that a caller hears of one that
// stays so; the connection's own back-off then takes over.
constexpr Millis kFindLimit{5000};
constexpr Millis kFirstBackoff{100};
constexpr Millis kMaxBackoff{1000};

// The primary's address as one sentinel has it.
asio::awaitable<RResult<Endpoint>> ask(const Endpoint& node, const SentinelSettings& s) {
  Command cmd("SENTINEL");
  cmd.arg("GET-MASTER-ADDR-BY-NAME").arg(s.service);
  std::vector<Command> extra;
  extra.push_back(std::move(cmd));
  auto connecting = connect_to(node, Login{s.username, s.password, 0, nullptr}, std::move(extra));
  auto r = co_await std::move(connecting);
  if (!r) co_return std::move(r).failure();
  r->first.close();
  const Reply& reply = r->second.front();
  if (reply.is_error()) co_return fail(Error::io(fmt::format("sentinel {}: {}", node.address(), reply.str)));
  if (reply.is_nil()) {
    co_return fail(Error::io(fmt::format("sentinel {} knows no primary named \"{}\"", node.address(), s.service)));
  }
  std::uint16_t port = 0;
  if (reply.is_array() && reply.elements.size() == 2 && reply.elements[0].is_string() &&
      reply.elements[1].is_string()) {
    const auto& p = reply.elements[1].str;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (ec == std::errc() && end == p.data() + p.size() && port != 0) {
      co_return Endpoint{reply.elements[0].str, port};
    }
  }
  co_return fail(Error::protocol(fmt::format("sentinel {}: unexpected reply to GET-MASTER-ADDR-BY-NAME", node.address())));
}

// A connection to `at` if it is the primary now.
asio::awaitable<RResult<Stream>> connect_primary(const Endpoint& at, const ConnectionInfo& info) {
  std::vector<Command> extra;
  extra.emplace_back("ROLE");
  auto connecting = connect_to(at, Login{info.username, info.password, info.db, info.tls.get()}, std::move(extra));
  auto r = co_await std::move(connecting);
  if (!r) co_return std::move(r).failure();
  const Reply& role = r->second.front();
  if (role.is_error()) co_return fail(Error::server(role.str));
  if (role.is_array() && !role.elements.empty() && role.elements[0].is_string() &&
      role.elements[0].str == "master") {
    co_return std::move(r->first);
  }
  r->first.close();
  const std::string seen = role.is_array() && !role.elements.empty() ? role.elements[0].str : "unknown";
  co_return fail(Error::io(fmt::format("{} is not the primary of \"{}\" (its role is {})", at.address(),
                                       info.sentinel->service, seen)));
}

}  // namespace

asio::awaitable<RResult<Stream>> open_primary(const ConnectionInfo& info) {
  const auto& s = *info.sentinel;
  const auto give_up_at = Clock::now() + kFindLimit;
  auto backoff = kFirstBackoff;
  for (;;) {
    Error last = Error::io("no sentinel configured");
    std::vector<std::string> unreachable;
    for (const auto& node : s.nodes) {
      auto asking = within(ask(node, s), kAskLimit, fmt::format("sentinel {}", node.address()));
      auto asked = co_await std::move(asking);
      if (!asked) {
        unreachable.push_back(asked.error().text);
        last = std::move(asked).error();
        continue;
      }
      auto opening = connect_primary(*asked, info);
      auto opened = co_await std::move(opening);
      if (opened) co_return std::move(*opened);
      // A wrong password or another refusal by the server itself will not
      // pass by waiting.
      if (opened.error().kind == Error::Kind::Server) co_return std::move(opened).failure();
      last = std::move(opened).error();
      break;
    }
    // No sentinel could tell: waiting would not help, and the connection's
    // back-off decides when to ask again.
    if (unreachable.size() == s.nodes.size()) {
      if (unreachable.size() == 1) co_return fail(std::move(last));
      co_return fail(Error::io(
          fmt::format("no sentinel of \"{}\" answered: {}", s.service, fmt::join(unreachable, "; "))));
    }
    const auto now = Clock::now();
    if (now + backoff >= give_up_at) co_return fail(std::move(last));
    TOVIK_LOG(log::Level::Debug, log::kCoreTarget, "tovik looking for the primary of \"{}\" again: {}", s.service,
              last.text);
    asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
    co_await timer.async_wait(tuple_awaitable);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

asio::awaitable<RResult<Stream>> subscribe_switches(const SentinelSettings& s) {
  Error last = Error::io("no sentinel configured");
  for (const auto& node : s.nodes) {
    std::vector<Command> extra;
    extra.push_back(std::move(Command("SUBSCRIBE").arg("+switch-master")));
    auto subscribing = within(connect_to(node, Login{s.username, s.password, 0, nullptr}, std::move(extra)),
                              kAskLimit, fmt::format("sentinel {}", node.address()));
    auto r = co_await std::move(subscribing);
    if (!r) {
      last = std::move(r).error();
      continue;
    }
    if (r->second.front().is_error()) {
      r->first.close();
      last = Error::server(r->second.front().str);
      continue;
    }
    co_return std::move(r->first);
  }
  co_return fail(std::move(last));
}

asio::awaitable<bool> next_switch(Stream& stream, RespParser& parser, const SentinelSettings& s) {
  for (;;) {
    Reply reply;
    std::string perr;
    auto st = parser.next(reply, perr);
    if (st == RespParser::Status::Error) co_return false;
    if (st == RespParser::Status::Reply) {
      // "message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"
      if (reply.is_array() && reply.elements.size() == 3 && reply.elements[2].is_string() &&
          reply.elements[2].str.starts_with(s.service + " ")) {
        co_return true;
      }
      continue;
    }
    auto buf = parser.prepare(4096);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) co_return false;
    parser.commit(n);
  }
}

}  // namespace tovik::redis
