#include "platform/redis/connection.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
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

#include "platform/redis/cluster_router.hpp"
#include "platform/redis/conn_machine.hpp"
#include "platform/redis/sentinel.hpp"
#include "platform/redis/socket.hpp"
#include "platform/runtime/runtime.hpp"

namespace tovik::redis {
namespace detail {

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
using SteadyClock = std::chrono::steady_clock;

ConnMachine::Options machine_options(const ConnectOptions& o, bool sentinel) {
  ConnMachine::Options m;
  m.reconnect = o.reconnect;
  m.response_timeout = o.response_timeout;
  m.health_check = o.health_check;
  m.drop_on_readonly = sentinel;
  return m;
}
}  // namespace

struct Submitted {
  std::uint64_t ticket;
  Request req;
  ExecWaiter waiter;
};

// The transport: one socket at a time, a read loop per session, one write in
// progress, one timer. Every decision is the machine's; everything below
// runs on strand_ except submit() and next_ticket().
class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(ConnectionInfo info, ConnectOptions options)
      : strand_(rt::make_strand()),
        timer_(strand_),
        info_(std::move(info)),
        options_(options),
        machine_(info_.address(), machine_options(options, info_.sentinel.has_value())) {}

  // The first socket, opened by Connection::open in its caller's coroutine.
  // Posted before any handle exists, so it reaches the strand ahead of every
  // request.
  void adopt_first(Stream socket) {
    asio::post(strand_, [self = shared_from_this(), s = std::move(socket)]() mutable {
      self->start_session(std::move(s));
      self->apply();
    });
  }

  std::uint64_t next_ticket() { return tickets_.fetch_add(1, std::memory_order_relaxed); }

  // Any thread. Callers live on strands of their own; a hop onto strand_ for
  // each request would cost a post, a strand lock and often a thread wake-up
  // per command, so a burst of requests shares one hop.
  void submit(Submitted s) {
    {
      std::lock_guard lock(intake_mutex_);
      intake_.push_back(std::move(s));
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    asio::defer(strand_, [self = shared_from_this()] {
      self->drain_intake();
      self->apply();
    });
  }

  void cancel(std::uint64_t ticket, const ExecWaiter& w) {
    // The request may still sit in the intake; its drain was posted before
    // this cancel, but draining here keeps the machine's view complete.
    drain_intake();
    machine_.cancel(ticket);
    apply();
    // Answered already (the first completion wins) or never reached us.
    w->complete(fail(Error::cancelled()));
  }

  void close_now() {
    drain_intake();
    machine_.close();
    apply();
    timer_.cancel();
    if (watch_) watch_->close();
    usable_.store(false, std::memory_order_release);
  }

  rt::Strand strand_;
  // One stream per session, held by that session's reads and writes: a TLS
  // stream's pending operation refers to the stream's own state, which must
  // outlive it even after the next session began.
  std::shared_ptr<Stream> socket_;
  // The subscription to the sentinels' announcements, in Sentinel mode.
  std::shared_ptr<Stream> watch_;
  bool watching_ = false;
  asio::steady_timer timer_;
  const ConnectionInfo info_;
  const ConnectOptions options_;
  std::atomic<bool> usable_{true};

 private:
  void drain_intake() {
    {
      std::lock_guard lock(intake_mutex_);
      draining_.swap(intake_);
      drain_posted_ = false;
    }
    const auto now = SteadyClock::now();
    for (auto& s : draining_) {
      waiters_.emplace(s.ticket, std::move(s.waiter));
      machine_.submit(s.ticket, std::move(s.req), now);
    }
    draining_.clear();
  }

  // Carries out what the machine asks for.
  void apply() {
    auto a = machine_.take_actions(SteadyClock::now());
    if (a.close_socket && socket_) socket_->close();
    for (auto& c : a.completions) {
      auto it = waiters_.find(c.ticket);
      if (it == waiters_.end()) continue;
      it->second->complete(std::move(c.result));
      waiters_.erase(it);
    }
    if (a.connect_in) start_connect(*a.connect_in);
    if (a.write) start_write(std::move(*a.write));
    if (a.wake_at && (!armed_at_ || *a.wake_at < *armed_at_)) arm(*a.wake_at);
    usable_.store(machine_.usable(), std::memory_order_release);
  }

  void start_session(Stream socket) {
    socket_ = std::make_shared<Stream>(std::move(socket));
    machine_.connected(SteadyClock::now());
    asio::co_spawn(strand_, read_loop(shared_from_this(), socket_, machine_.session()), asio::detached);
    if (info_.sentinel && options_.reconnect && !watching_) {
      watching_ = true;
      asio::co_spawn(strand_, watch_failovers(shared_from_this()), asio::detached);
    }
  }

  // A forced failover leaves the old primary taking writes until the
  // sentinels turn it into a replica, seconds later, and those writes are
  // then thrown away. The sentinels announce the new primary first: the
  // session ends then, and the next request finds the new primary.
  static asio::awaitable<void> watch_failovers(std::shared_ptr<ConnState> self) {
    const auto& sentinels = *self->info_.sentinel;
    auto backoff = std::chrono::milliseconds(100);
    while (!self->machine_.is_closed()) {
      auto subscribing = subscribe_switches(sentinels);
      auto subscribed = co_await std::move(subscribing);
      if (subscribed && !self->machine_.is_closed()) {
        self->watch_ = std::make_shared<Stream>(std::move(*subscribed));
        backoff = std::chrono::milliseconds(100);
        auto stream = self->watch_;
        RespParser parser;
        for (;;) {
          auto reading = next_switch(*stream, parser, sentinels);
          if (!co_await std::move(reading)) break;
          self->machine_.lost(self->machine_.session(),
                              Error::io(fmt::format("connection to {} lost: the sentinels announced a new primary",
                                                    self->info_.address())),
                              SteadyClock::now());
          self->apply();
        }
        stream->close();
      } else if (subscribed) {
        subscribed->close();
      }
      if (self->machine_.is_closed()) break;
      asio::steady_timer wait(self->strand_, backoff);
      co_await wait.async_wait(tuple_awaitable);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    }
  }

  void start_connect(std::chrono::milliseconds delay) {
    asio::co_spawn(strand_, [self = shared_from_this(), delay]() -> asio::awaitable<void> {
      if (delay.count() > 0) {
        asio::steady_timer wait(self->strand_, delay);
        co_await wait.async_wait(tuple_awaitable);
      }
      if (self->machine_.is_closed()) {
        self->machine_.connect_failed(self->closed_error(), SteadyClock::now());
        co_return;
      }
      auto opening = open_stream(self->info_, self->options_.connect_timeout);
      auto r = co_await std::move(opening);
      if (!r) {
        self->machine_.connect_failed(r.error(), SteadyClock::now());
      } else if (self->machine_.is_closed()) {
        r->close();
        self->machine_.connect_failed(self->closed_error(), SteadyClock::now());
      } else {
        self->start_session(std::move(*r));
      }
      self->apply();
    }, asio::detached);
  }

  void start_write(std::string bytes) {
    wbuf_ = std::move(bytes);
    asio::async_write(*socket_, asio::buffer(wbuf_),
                      asio::bind_executor(strand_, [self = shared_from_this(), stream = socket_,
                                                    session = machine_.session()](
                                                       boost::system::error_code ec, std::size_t) {
                        const auto now = SteadyClock::now();
                        if (ec) {
                          self->machine_.lost(session, self->lost_error(ec), now);
                        } else {
                          self->machine_.written(session, now);
                        }
                        self->apply();
                      }));
  }

  void arm(SteadyClock::time_point at) {
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;
      self->armed_at_.reset();
      self->machine_.tick(SteadyClock::now());
      self->apply();
    }));
  }

  // Reads into the machine's parser directly. A session's socket is closed
  // before the next one starts, so a read of an old session never writes
  // into the buffer of a newer one.
  static asio::awaitable<void> read_loop(std::shared_ptr<ConnState> self, std::shared_ptr<Stream> stream,
                                         ConnMachine::Session session) {
    while (session == self->machine_.session()) {
      auto buf = self->machine_.read_buffer(kReadChunk);
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
      const auto now = SteadyClock::now();
      if (ec) {
        self->machine_.lost(session, self->lost_error(ec), now);
      } else {
        self->machine_.received(session, n, now);
      }
      self->apply();
    }
  }

  Error lost_error(const boost::system::error_code& ec) const {
    return Error::io(fmt::format("connection to {} lost: {}", info_.address(), ec.message()));
  }
  Error closed_error() const { return Error::io(fmt::format("connection to {} is closed", info_.address())); }

  std::atomic<std::uint64_t> tickets_{1};
  std::mutex intake_mutex_;
  std::vector<Submitted> intake_;  // guarded by intake_mutex_
  bool drain_posted_ = false;      // guarded by intake_mutex_
  std::vector<Submitted> draining_;

  ConnMachine machine_;
  std::unordered_map<std::uint64_t, ExecWaiter> waiters_;
  std::string wbuf_;
  std::optional<SteadyClock::time_point> armed_at_;
};

std::uint64_t next_ticket(const std::shared_ptr<ConnState>& st) { return st->next_ticket(); }

void submit(const std::shared_ptr<ConnState>& st, std::uint64_t ticket, Request req, ExecWaiter waiter) {
  st->submit(Submitted{ticket, std::move(req), std::move(waiter)});
}

void cancel(const std::shared_ptr<ConnState>& st, std::uint64_t ticket, const ExecWaiter& waiter) {
  asio::post(st->strand_, [st, ticket, waiter] { st->cancel(ticket, waiter); });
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
  if (info.cluster) {
    auto routing = ClusterRouter::open(std::move(info), options);
    auto router = co_await std::move(routing);
    if (!router) co_return std::move(router).failure();
    co_return Connection(std::move(*router));
  }
  auto st = std::make_shared<detail::ConnState>(std::move(info), options);
  // Connected here rather than in a coroutine on the connection's strand:
  // cancelling the caller then ends the attempt at once, and no
  // cancellation has to cross strands into an attempt that may be
  // finishing at that very moment.
  auto opening = open_stream(st->info_, st->options_.connect_timeout);
  auto r = co_await std::move(opening);
  if (!r) co_return std::move(r).failure();
  st->adopt_first(std::move(*r));
  co_return Connection(std::make_shared<Owner>(std::move(st)));
}

const std::shared_ptr<detail::ConnState>& Connection::state() const { return owner_->st; }

const ConnectionInfo& Connection::info() const { return router_ ? router_->info() : owner_->st->info_; }

bool Connection::usable() const {
  return router_ ? router_->usable() : owner_->st->usable_.load(std::memory_order_acquire);
}

asio::awaitable<RResult<Replies>> Connection::routed_exec(Request req) const {
  auto router = router_;
  auto running = router->exec(std::move(req));
  co_return co_await std::move(running);
}

void Connection::close() const {
  if (router_) {
    router_->close();
    return;
  }
  auto st = owner_->st;
  asio::post(st->strand_, [st] { st->close_now(); });
}

asio::awaitable<RResult<Reply>> Connection::command(Command cmd) const {
  auto r = co_await exec(Request::of(cmd));
  if (!r) co_return std::move(r).failure();
  Reply& reply = r->front();
  if (reply.is_error()) co_return fail(Error::server(reply.str));
  co_return std::move(reply);
}

asio::awaitable<RResult<Replies>> Connection::pipeline(Pipeline p) const {
  if (p.empty()) co_return Replies{};
  auto r = co_await exec(p.request());
  if (!r) co_return std::move(r).failure();
  co_return p.take(std::move(*r));
}

asio::awaitable<RResult<Reply>> Connection::run_script(const Script& script, Command call) const {
  auto first = co_await exec(Request::of(call));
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
