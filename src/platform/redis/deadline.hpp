// A step that must not hold up what comes after it: one server that does not
// answer is given up on after `limit`, and the next one is asked.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/redis/error.hpp"

namespace tovik::redis {

template <class T>
boost::asio::awaitable<RResult<T>> within(boost::asio::awaitable<RResult<T>> op, std::chrono::milliseconds limit,
                                          std::string what) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiring = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(op) || std::move(expiring));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return fail(Error::io(fmt::format("{} timed out after {} ms", what, limit.count())));
}

}  // namespace tovik::redis
