// What a multiplexed connection decides, without a socket: which request owns
// the next reply, what to write next, when a silent connection counts as
// dead, and when to connect again. The transport around it only reads,
// writes, connects and waits, feeds the outcome in as events and carries out
// the actions it takes out. Time is an input too, so every decision can be
// replayed in a unit test.
//
// Sessions: each successful connect starts a new one. Events carry the session
// they come from; an event of an earlier session (a late read or write
// completion of a socket already given up) changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"
#include "platform/redis/request.hpp"
#include "platform/redis/resp_parser.hpp"

namespace tovik::redis {

class ConnMachine {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Millis = std::chrono::milliseconds;
  using Ticket = std::uint64_t;
  using Session = std::uint64_t;

  struct Options {
    // Connect again when a request arrives after the connection was lost;
    // otherwise the first loss closes it for good.
    bool reconnect = true;
    // A written request whose reply has not come within this time fails; its
    // reply is still read and dropped when it comes.
    std::optional<Millis> response_timeout = std::nullopt;
    // Replies are owed and nothing was read for this long: a PING goes out.
    // Nothing read for this long again: the connection is taken as dead
    // (half-open) and dropped. Must exceed the longest blocking command.
    std::optional<Millis> health_check = std::nullopt;
    // Wait before a connect attempt that follows failed ones: first, then
    // doubled per failure up to the maximum.
    Millis backoff_first{100};
    Millis backoff_max{2000};
    // Back-pressure towards the server: at most this many bytes per write
    // and requests awaiting replies; the rest waits its turn here.
    std::size_t max_write_bytes = 1 << 20;
    std::size_t max_in_flight = 4096;
    // The server became a replica (a READONLY or UNBLOCKED reply) or is a
    // primary cut off from its replicas (NOREPLICAS): after that reply
    // reaches its caller the session ends, so that the next request connects
    // again and finds the current primary.
    bool drop_on_readonly = false;
  };

  struct Completion {
    Ticket ticket;
    RResult<Replies> result;
  };

  // What the transport must do now, in this order: close the current socket,
  // hand out the completions, start a connect attempt after the delay, write
  // the bytes on the current session, and call tick() at wake_at.
  struct Actions {
    bool close_socket = false;
    std::vector<Completion> completions;
    std::optional<Millis> connect_in;
    std::optional<std::string> write;
    std::optional<Time> wake_at;
  };

  ConnMachine(std::string address, Options options);

  // A request of a caller. Tickets are chosen by the caller and unique.
  void submit(Ticket ticket, Request req, Time now);
  // The caller gave up: it gets a cancelled error now; a reply owed to it is
  // read and dropped later.
  void cancel(Ticket ticket);
  // Owner's close: everything waiting fails, nothing reconnects.
  void close();

  // Outcome of a connect attempt asked for by connect_in (or of the first
  // connection, opened before any request).
  void connected(Time now);
  void connect_failed(const Error& err, Time now);

  // Transport events of one session.
  void written(Session s, Time now);
  // Zero-copy reading: fill read_buffer(n), then report the count.
  std::span<char> read_buffer(std::size_t n) { return parser_.prepare(n); }
  void received(Session s, std::size_t n, Time now);
  void received(Session s, std::string_view bytes, Time now);
  void lost(Session s, const Error& err, Time now);
  // Timers: response time limits, health check, a delayed connect.
  void tick(Time now);

  Actions take_actions(Time now);

  Session session() const { return session_; }
  bool is_closed() const { return state_ == State::Closed; }
  // Still able to serve a request (now or after reconnecting).
  bool usable() const { return state_ != State::Closed; }
  std::size_t queued() const { return writeq_.size(); }
  std::size_t in_flight() const { return inflight_.size(); }

 private:
  enum class State { Disconnected, Connecting, Connected, Closed };

  struct Pending {
    Ticket ticket = 0;
    Request req;
    Replies replies;
    std::optional<Time> deadline;
    // The caller is gone (cancelled, timed out) or it is our own PING: the
    // reply is read and dropped.
    bool abandoned = false;
  };

  void fail_all(std::deque<Pending>& q, const Error& err);
  void drop_session(const Error& err, Time now);
  void want_connect(Time now);
  void deliver(Time now);
  void fill_write(Time now);
  Error closed_error() const;
  Millis backoff() const;

  const std::string address_;
  const Options options_;
  State state_ = State::Disconnected;
  Session session_ = 0;
  RespParser parser_;
  std::deque<Pending> writeq_;
  std::deque<Pending> inflight_;
  bool writing_ = false;
  bool replied_this_session_ = false;
  // Consecutive sessions that failed to connect or ended without a reply.
  unsigned failures_ = 0;
  std::optional<Time> retry_at_;
  // A connect attempt was asked for and its outcome is not in yet.
  bool attempt_out_ = false;
  std::optional<Millis> connect_in_;
  bool close_socket_ = false;
  std::optional<std::string> write_;
  // Start of the current silence while replies are owed, and when the PING
  // of the health check went out.
  Time quiet_since_{};
  std::optional<Time> pinged_at_;
  std::vector<Completion> done_;
};

}  // namespace tovik::redis
