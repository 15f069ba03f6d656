#include "platform/redis/connection.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/redis/resp_parser.hpp"
#include "platform/redis/socket.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::redis {
namespace detail {

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// A write buffer that grew for one huge batch is not kept around.
constexpr std::size_t kKeepWriteBuffer = 1 << 20;
}  // namespace

struct Pending {
  Request req;
  ExecWaiter waiter;
  Replies replies;
  // Set when the caller gave up after the request was written: its replies
  // must still be read and dropped so they never reach the next caller.
  bool abandoned = false;
  std::unique_ptr<asio::steady_timer> deadline;
};
using PendingPtr = std::shared_ptr<Pending>;

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(ConnectionInfo info, ConnectOptions options)
      : strand_(rt::make_strand()), socket_(strand_), info_(std::move(info)), options_(options) {}

  // The first socket, opened by Connection::open in its caller's coroutine.
  // Posted before any handle exists, so it reaches the strand ahead of every
  // request.
  void adopt_first(asio::ip::tcp::socket socket) {
    asio::post(strand_, [self = shared_from_this(), s = std::move(socket)]() mutable {
      self->on_connected(std::move(s));
    });
  }

  // Everything below runs on strand_.
  // Any thread. Callers live on strands of their own; a hop onto strand_ for
  // each request would cost a post, a strand lock and often a thread wake-up
  // per command, so a burst of requests shares one hop.
  void submit(PendingPtr p) {
    {
      std::lock_guard lock(intake_mutex_);
      intake_.push_back(std::move(p));
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    asio::defer(strand_, [self = shared_from_this()] { self->drain_intake(); });
  }

  void drain_intake() {
    {
      std::lock_guard lock(intake_mutex_);
      draining_.swap(intake_);
      drain_posted_ = false;
    }
    if (draining_.empty()) return;
    if (state_ == State::Closed) {
      for (auto& p : draining_) p->waiter->complete(fail(closed_error()));
    } else {
      for (auto& p : draining_) writeq_.push_back(std::move(p));
      if (state_ == State::Disconnected) {
        reconnect();
      } else if (state_ == State::Connected) {
        pump();
      }
    }
    draining_.clear();
  }

  void cancel(const ExecWaiter& w) {
    // The request may still sit in the intake; its drain was posted before
    // this cancel, but draining here keeps the search below complete anyway.
    drain_intake();
    auto in_writeq = std::find_if(writeq_.begin(), writeq_.end(),
                                  [&](const PendingPtr& p) { return p->waiter == w; });
    if (in_writeq != writeq_.end()) {
      writeq_.erase(in_writeq);
    } else {
      for (auto& p : inflight_) {
        if (p->waiter == w) p->abandoned = true;
      }
    }
    w->complete(fail(Error::cancelled()));
  }

  void close_now() {
    closed_by_owner_ = true;
    teardown(closed_error());
    state_ = State::Closed;
  }

  rt::Strand strand_;
  asio::ip::tcp::socket socket_;
  const ConnectionInfo info_;
  const ConnectOptions options_;
  std::atomic<bool> usable_{true};

 private:
  enum class State { Disconnected, Connecting, Connected, Closed };

  Error closed_error() const {
    return Error::io(fmt::format("connection to {} is closed", info_.address()));
  }

  void reconnect() {
    state_ = State::Connecting;
    asio::co_spawn(strand_, [self = shared_from_this()]() -> asio::awaitable<void> {
      auto r = co_await open_socket(self->info_, self->options_.connect_timeout);
      if (self->closed_by_owner_) co_return;
      if (!r) {
        // Everything that waited for this attempt fails with its error; the
        // next request tries again.
        self->state_ = State::Disconnected;
        auto waiting = std::move(self->writeq_);
        self->writeq_.clear();
        for (auto& p : waiting) p->waiter->complete(fail(r.error()));
        co_return;
      }
      self->on_connected(std::move(*r));
    }, asio::detached);
  }

  void on_connected(asio::ip::tcp::socket socket) {
    socket_ = std::move(socket);
    parser_ = RespParser();
    state_ = State::Connected;
    ++session_;
    asio::co_spawn(strand_, read_loop(shared_from_this(), session_), asio::detached);
    pump();
  }

  void pump() {
    if (writing_ || writeq_.empty() || state_ != State::Connected) return;
    wbuf_.clear();
    for (auto& p : writeq_) {
      wbuf_ += p->req.bytes;
      p->req.bytes = std::string();
      if (options_.response_timeout) arm_deadline(p);
      inflight_.push_back(std::move(p));
    }
    writeq_.clear();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(wbuf_),
                      asio::bind_executor(strand_, [self = shared_from_this(), session = session_](
                                                       boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (session != self->session_) return;
                        if (ec) {
                          self->lost(ec);
                          return;
                        }
                        if (self->wbuf_.capacity() > kKeepWriteBuffer) self->wbuf_ = std::string();
                        self->pump();
                      }));
  }

  void arm_deadline(const PendingPtr& p) {
    p->deadline = std::make_unique<asio::steady_timer>(strand_, *options_.response_timeout);
    std::weak_ptr<Pending> weak = p;
    p->deadline->async_wait([weak, ms = options_.response_timeout->count(), addr = info_.address()](
                                boost::system::error_code ec) {
      if (ec) return;
      if (auto p = weak.lock()) {
        p->abandoned = true;
        p->waiter->complete(fail(Error::io(fmt::format("response from {} timed out after {} ms", addr, ms))));
      }
    });
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ConnState> self, std::uint64_t session) {
    for (;;) {
      auto buf = self->parser_.prepare(kReadChunk);
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                            tuple_awaitable);
      if (session != self->session_) co_return;
      if (ec) {
        self->lost(ec);
        co_return;
      }
      self->parser_.commit(n);
      if (!self->deliver()) co_return;
    }
  }

  // Hands every complete reply to the request that owns it.
  bool deliver() {
    for (;;) {
      Reply reply;
      std::string perr;
      auto st = parser_.next(reply, perr);
      if (st == RespParser::Status::NeedMore) return true;
      if (st == RespParser::Status::Error) {
        drop(Error::protocol(fmt::format("connection to {}: {}", info_.address(), perr)));
        return false;
      }
      if (inflight_.empty()) {
        drop(Error::protocol(fmt::format("connection to {}: reply without a request", info_.address())));
        return false;
      }
      auto& p = inflight_.front();
      p->replies.push_back(std::move(reply));
      if (p->replies.size() < p->req.replies) continue;
      PendingPtr done = std::move(p);
      inflight_.pop_front();
      if (done->deadline) done->deadline->cancel();
      if (!done->abandoned) done->waiter->complete(std::move(done->replies));
    }
  }

  void lost(const boost::system::error_code& ec) {
    drop(Error::io(fmt::format("connection to {} lost: {}", info_.address(), ec.message())));
  }

  void drop(const Error& err) {
    teardown(err);
    state_ = options_.reconnect && !closed_by_owner_ ? State::Disconnected : State::Closed;
    if (state_ == State::Closed) usable_.store(false, std::memory_order_release);
    // Requests that arrived while the old socket was failing reconnect now.
    if (state_ == State::Disconnected && !writeq_.empty()) reconnect();
  }

  void teardown(const Error& err) {
    ++session_;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    auto failed = std::move(inflight_);
    inflight_.clear();
    for (auto& p : failed) {
      if (p->deadline) p->deadline->cancel();
      p->waiter->complete(fail(err));
    }
    if (state_ == State::Closed || closed_by_owner_) {
      auto waiting = std::move(writeq_);
      writeq_.clear();
      for (auto& p : waiting) p->waiter->complete(fail(err));
    }
    writing_ = false;
    usable_.store(!closed_by_owner_ && options_.reconnect, std::memory_order_release);
  }

  std::mutex intake_mutex_;
  std::vector<PendingPtr> intake_;  // guarded by intake_mutex_
  bool drain_posted_ = false;       // guarded by intake_mutex_
  std::vector<PendingPtr> draining_;

  State state_ = State::Disconnected;
  RespParser parser_;
  std::deque<PendingPtr> writeq_;
  std::deque<PendingPtr> inflight_;
  std::string wbuf_;
  bool writing_ = false;
  bool closed_by_owner_ = false;
  std::uint64_t session_ = 0;
};

void submit(const std::shared_ptr<ConnState>& st, Request req, ExecWaiter waiter) {
  auto p = std::make_shared<Pending>();
  p->req = std::move(req);
  p->waiter = std::move(waiter);
  st->submit(std::move(p));
}

void cancel(const std::shared_ptr<ConnState>& st, const ExecWaiter& waiter) {
  asio::post(st->strand_, [st, waiter] { st->cancel(waiter); });
}

}  // namespace detail

// The last handle closes the socket; the read loop holds the state itself, so
// ownership by handles has to be tracked apart from it.
struct Connection::Owner {
  explicit Owner(std::shared_ptr<detail::ConnState> s) : st(std::move(s)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    asio::post(st->strand_, [st = st] { st->close_now(); });
  }
  std::shared_ptr<detail::ConnState> st;
};

asio::awaitable<RResult<Connection>> Connection::open(ConnectionInfo info, ConnectOptions options) {
  auto st = std::make_shared<detail::ConnState>(std::move(info), options);
  // Connected here rather than in a coroutine on the connection's strand:
  // cancelling the caller then ends the attempt at once, and no
  // cancellation has to cross strands into an attempt that may be
  // finishing at that very moment.
  auto opening = open_socket(st->info_, st->options_.connect_timeout);
  auto r = co_await std::move(opening);
  if (!r) co_return std::move(r).failure();
  st->adopt_first(std::move(*r));
  co_return Connection(std::make_shared<Owner>(std::move(st)));
}

const std::shared_ptr<detail::ConnState>& Connection::state() const { return owner_->st; }

const ConnectionInfo& Connection::info() const { return owner_->st->info_; }

bool Connection::usable() const { return owner_->st->usable_.load(std::memory_order_acquire); }

void Connection::close() const {
  auto st = owner_->st;
  asio::post(st->strand_, [st] { st->close_now(); });
}

asio::awaitable<RResult<Reply>> Connection::command(Command cmd) const {
  auto r = co_await async_exec(Request::of(cmd), asio::use_awaitable);
  if (!r) co_return std::move(r).failure();
  Reply& reply = r->front();
  if (reply.is_error()) co_return fail(Error::server(reply.str));
  co_return std::move(reply);
}

asio::awaitable<RResult<Replies>> Connection::pipeline(Pipeline p) const {
  if (p.empty()) co_return Replies{};
  auto r = co_await async_exec(p.request(), asio::use_awaitable);
  if (!r) co_return std::move(r).failure();
  co_return p.take(std::move(*r));
}

asio::awaitable<RResult<Reply>> Connection::run_script(const Script& script, Command call) const {
  auto first = co_await async_exec(Request::of(call), asio::use_awaitable);
  if (!first) co_return std::move(first).failure();
  Reply& reply = first->front();
  if (!reply.is_error()) co_return std::move(reply);
  auto err = Error::server(reply.str);
  if (err.code != "NOSCRIPT") co_return fail(std::move(err));
  Command load("SCRIPT");
  load.arg("LOAD").arg(script.text());
  auto loaded = co_await command(std::move(load));
  if (!loaded) co_return std::move(loaded).failure();
  co_return co_await command(std::move(call));
}

}  // namespace tovik::redis
