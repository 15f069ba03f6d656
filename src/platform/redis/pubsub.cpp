#include "platform/redis/pubsub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/redis/command.hpp"
#include "platform/redis/socket.hpp"

namespace tovik::redis {
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_kind(const Reply& r, std::string_view kind, std::size_t size) {
  return r.is_array() && r.elements.size() == size && r.elements[0].is_string() &&
         r.elements[0].str == kind;
}
}  // namespace

PubSub::PubSub(Stream stream, std::string channel)
    : stream_(std::make_unique<Stream>(std::move(stream))),
      parser_(std::make_unique<RespParser>()),
      channel_(std::move(channel)) {}

PubSub::~PubSub() { close(); }

void PubSub::close() {
  if (stream_ && stream_->is_open()) stream_->close();
}

asio::awaitable<RResult<PubSub>> PubSub::subscribe(ConnectionInfo info, std::string channel) {
  auto opening = open_stream(info, std::nullopt);
  auto sock = co_await std::move(opening);
  if (!sock) co_return std::move(sock).failure();
  PubSub ps(std::move(*sock), std::move(channel));
  ps.address_ = info.address();
  auto confirming = ps.confirm_subscription();
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return std::move(confirmed).failure();
  co_return std::move(ps);
}

asio::awaitable<RResult<Unit>> PubSub::resubscribe(std::string channel) {
  channel_ = std::move(channel);
  auto confirming = confirm_subscription();
  co_return co_await std::move(confirming);
}

asio::awaitable<RResult<Unit>> PubSub::confirm_subscription() {
  if (!is_open()) co_return fail(Error::io(fmt::format("connection to {} lost", address_)));
  auto bytes = Command("SUBSCRIBE").arg(channel_).encoded();
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), tuple_awaitable);
  if (ec) {
    close();
    co_return fail(Error::io(fmt::format("connection to {} lost: {}", address_, ec.message())));
  }
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return fail(Error::io(fmt::format("connection to {} lost while subscribing", address_)));
    if (reply->is_error()) co_return fail(Error::server(reply->str));
    // Messages and confirmations of a channel this connection served before
    // all come ahead of this one, and are dropped.
    if (is_kind(*reply, "subscribe", 3) && reply->elements[1].is_string() && reply->elements[1].str == channel_) {
      co_return Unit{};
    }
  }
}

asio::awaitable<bool> PubSub::unsubscribe() {
  if (!is_open()) co_return false;
  auto bytes = Command("UNSUBSCRIBE").arg(channel_).encoded();
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(bytes), tuple_awaitable);
  if (ec) {
    close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> PubSub::next() {
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return std::nullopt;
    if (is_kind(*reply, "message", 3) && reply->elements[1].is_string() && reply->elements[1].str == channel_ &&
        reply->elements[2].is_string()) {
      co_return std::move(reply->elements[2].str);
    }
  }
}

asio::awaitable<std::optional<Reply>> PubSub::read_reply() {
  for (;;) {
    Reply reply;
    std::string perr;
    auto st = parser_->next(reply, perr);
    if (st == RespParser::Status::Reply) co_return std::move(reply);
    if (st == RespParser::Status::Error || !stream_->is_open()) {
      close();
      co_return std::nullopt;
    }
    auto buf = parser_->prepare(16 * 1024);
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    if (ec) {
      // A cancelled read leaves the connection as it was; anything else ends it.
      if (ec != asio::error::operation_aborted) close();
      co_return std::nullopt;
    }
    parser_->commit(n);
  }
}

}  // namespace tovik::redis
