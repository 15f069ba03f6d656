#include "platform/redis/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/redis/command.hpp"
#include "platform/redis/resp_parser.hpp"

namespace tovik::redis {
namespace {

using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A server that vanished without closing (power loss, a dropped NAT entry, a
// cable) leaves an idle socket open for ever and a socket with unsent data
// retransmitting for a quarter of an hour. Probes after 15 s of silence and
// a 30 s limit on unacknowledged data end such a connection within about
// half a minute, which then fails or reconnects like any other loss.
void enable_keepalive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  const int idle_s = 15, interval_s = 5, probes = 3;
  const unsigned user_timeout_ms = 30000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

asio::awaitable<RResult<tcp::socket>> connect_and_handshake(const ConnectionInfo& info) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(info.host, std::to_string(info.port), tuple_awaitable);
  if (rec) {
    co_return fail(Error::io(fmt::format("could not resolve {}: {}", info.host, rec.message())));
  }
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  if (cec) {
    co_return fail(Error::io(fmt::format("connection to {} failed: {}", info.address(), cec.message())));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  enable_keepalive(socket);

  std::string hello;
  std::size_t expected = 0;
  if (info.password) {
    Command auth("AUTH");
    if (info.username) auth.arg(*info.username);
    auth.arg(*info.password);
    auth.encode_to(hello);
    ++expected;
  }
  if (info.db != 0) {
    Command("SELECT").arg(info.db).encode_to(hello);
    ++expected;
  }
  if (expected == 0) co_return std::move(socket);

  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello), tuple_awaitable);
  if (wec) {
    co_return fail(Error::io(fmt::format("connection to {} lost: {}", info.address(), wec.message())));
  }
  RespParser parser;
  std::size_t got = 0;
  std::optional<Error> first_error;
  while (got < expected) {
    Reply reply;
    std::string perr;
    auto st = parser.next(reply, perr);
    if (st == RespParser::Status::Error) co_return fail(Error::protocol(perr));
    if (st == RespParser::Status::Reply) {
      ++got;
      if (reply.is_error() && !first_error) first_error = Error::server(reply.str);
      continue;
    }
    auto buf = parser.prepare(4096);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) {
      co_return fail(Error::io(fmt::format("connection to {} lost: {}", info.address(), ec.message())));
    }
    parser.commit(n);
  }
  if (first_error) co_return fail(std::move(*first_error));
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<RResult<tcp::socket>> open_socket(const ConnectionInfo& info,
                                                  std::optional<Millis> timeout) {
  if (!timeout) co_return co_await connect_and_handshake(info);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto raced = co_await (connect_and_handshake(info) || timer.async_wait(use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return fail(Error::io(
      fmt::format("connection to {} timed out after {} ms", info.address(), timeout->count())));
}

}  // namespace tovik::redis
