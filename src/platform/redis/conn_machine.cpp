/*
 * Turns transport events and clock readings into decisions for one multiplexed connection.
 * Requests wait in writeq_ until fill_write batches them into one write and moves each into
 * inflight_. The front of inflight_ owns the next parsed reply. deliver hands out finished
 * replies, tick enforces response deadlines and the PING health check, and drop_session fails what
 * is in flight and may ask for a reconnect. Results collect in done_ and side effects in members
 * that take_actions empties, so the transport calls take_actions after every event.
 */
#include "platform/redis/conn_machine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/redis/command.hpp"

namespace tovik::redis {

ConnMachine::ConnMachine(std::string address, Options options)
    : address_(std::move(address)), options_(options) {}

Error ConnMachine::closed_error() const { return Error::io(fmt::format("connection to {} is closed", address_)); }

// The wait doubles from backoff_first once per failure after the first, capped at backoff_max.
// With the defaults, failures 1 to 5 wait 100, 200, 400, 800 and 1600 ms, and the sixth and later
// wait 2000 ms. The loop stops at the cap, so a large failure count cannot overflow.
ConnMachine::Millis ConnMachine::backoff() const {
  if (failures_ == 0) return Millis(0);
  auto wait = options_.backoff_first;
  for (unsigned i = 1; i < failures_ && wait < options_.backoff_max; ++i) wait *= 2;
  return std::min(wait, options_.backoff_max);
}

// A closed machine answers at once with an error instead of queuing. A disconnected one starts a
// connect. While connecting, the request just waits in writeq_.
void ConnMachine::submit(Ticket ticket, Request req, Time now) {
  if (state_ == State::Closed) {
    done_.push_back({ticket, fail(closed_error())});
    return;
  }
  Pending p;
  p.ticket = ticket;
  p.req = std::move(req);
  writeq_.push_back(std::move(p));
  if (state_ == State::Disconnected) want_connect(now);
}

// A queued request is simply removed, since nothing was written. A written one stays in inflight_
// marked abandoned, because its reply still arrives and must be consumed to keep later replies
// matched. A ticket that is unknown or already abandoned gets no second completion.
void ConnMachine::cancel(Ticket ticket) {
  auto same = [ticket](const Pending& p) { return p.ticket == ticket; };
  if (auto it = std::find_if(writeq_.begin(), writeq_.end(), same); it != writeq_.end()) {
    writeq_.erase(it);
  } else if (auto it = std::find_if(inflight_.begin(), inflight_.end(), same);
             it != inflight_.end() && !it->abandoned) {
    it->abandoned = true;
  } else {
    return;  // already answered
  }
  done_.push_back({ticket, fail(Error::cancelled())});
}

// Bumping the session turns late events of the old socket into no-ops. A connect attempt still out
// reports later through connected or connect_failed, which see Closed and change nothing.
void ConnMachine::close() {
  if (state_ == State::Closed) return;
  const bool had_socket = state_ == State::Connected;
  state_ = State::Closed;
  ++session_;
  close_socket_ = close_socket_ || had_socket;
  connect_in_.reset();
  const auto err = closed_error();
  fail_all(inflight_, err);
  fail_all(writeq_, err);
  writing_ = false;
}

// At most one attempt is outstanding. The delay is what remains of the back-off after the last
// failure, rounded up to whole milliseconds, or zero when none is pending.
void ConnMachine::want_connect(Time now) {
  if (attempt_out_) return;
  state_ = State::Connecting;
  attempt_out_ = true;
  connect_in_ = retry_at_ && *retry_at_ > now ? std::chrono::ceil<Millis>(*retry_at_ - now) : Millis(0);
}

// A fresh parser drops any partial reply of an earlier stream. replied_this_session_ starts false,
// so a session that ends before its first reply counts as a failure.
void ConnMachine::connected(Time now) {
  attempt_out_ = false;
  if (state_ == State::Closed) return;
  state_ = State::Connected;
  ++session_;
  parser_ = RespParser();
  writing_ = false;
  replied_this_session_ = false;
  pinged_at_.reset();
  quiet_since_ = now;
}

void ConnMachine::connect_failed(const Error& err, Time now) {
  attempt_out_ = false;
  if (state_ == State::Closed) return;
  state_ = State::Disconnected;
  ++failures_;
  retry_at_ = now + backoff();
  // Whoever waited for this attempt hears why it failed rather than waiting
  // on through the back-off; the next request tries again.
  fail_all(writeq_, err);
}

void ConnMachine::written(Session s, Time now) {
  if (s != session_ || state_ != State::Connected) return;
  writing_ = false;
}

// The n bytes were read straight into the parser's buffer. Any read restarts the silence clock and
// clears an outstanding health-check PING.
void ConnMachine::received(Session s, std::size_t n, Time now) {
  if (s != session_ || state_ != State::Connected) return;
  parser_.commit(n);
  quiet_since_ = now;
  pinged_at_.reset();
  deliver(now);
}

// Copies the bytes into the parser's buffer, then takes the zero-copy path.
void ConnMachine::received(Session s, std::string_view bytes, Time now) {
  if (s != session_ || state_ != State::Connected) return;
  auto buf = parser_.prepare(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf.begin());
  received(s, bytes.size(), now);
}

void ConnMachine::lost(Session s, const Error& err, Time now) {
  if (s != session_ || state_ != State::Connected) return;
  drop_session(err, now);
}

// Replies are matched to requests strictly in write order. The front of inflight_ collects replies
// until it has as many as its request expects; a request expecting 3 completes on the third. A
// reply with nothing in flight means the stream is out of step.
void ConnMachine::deliver(Time now) {
  bool demoted = false;
  for (;;) {
    Reply reply;
    std::string perr;
    auto st = parser_.next(reply, perr);
    if (st == RespParser::Status::NeedMore) return;
    if (st == RespParser::Status::Error) {
      drop_session(Error::protocol(fmt::format("connection to {}: {}", address_, perr)), now);
      return;
    }
    if (inflight_.empty()) {
      drop_session(Error::protocol(fmt::format("connection to {}: reply without a request", address_)), now);
      return;
    }
    // Any reply shows the server answers, so the back-off starts over.
    replied_this_session_ = true;
    failures_ = 0;
    retry_at_.reset();
    // demoted stays set across the loop. The session ends only after the request holding the
    // demoting reply completes, so that reply reaches its caller first.
    demoted = demoted || (options_.drop_on_readonly && reply.is_error() &&
                          (reply.str.starts_with("READONLY ") || reply.str.starts_with("UNBLOCKED ") ||
                           reply.str.starts_with("NOREPLICAS ")));
    auto& p = inflight_.front();
    p.replies.push_back(std::move(reply));
    if (p.replies.size() < p.req.replies) continue;
    if (!p.abandoned) done_.push_back({p.ticket, std::move(p.replies)});
    inflight_.pop_front();
    if (demoted) {
      drop_session(Error::io(fmt::format("connection to {} lost: the server is no longer the primary", address_)),
                   now);
      return;
    }
  }
}

// Closing the socket and bumping the session happen together, so reads and writes still pending on
// the old socket report into a session that no longer counts.
void ConnMachine::drop_session(const Error& err, Time now) {
  close_socket_ = true;
  ++session_;
  writing_ = false;
  pinged_at_.reset();
  if (!replied_this_session_) {
    // A server that accepts and then drops at once must not be hammered.
    ++failures_;
    retry_at_ = now + backoff();
  }
  // Replies still owed can never come: a new session starts from a clean
  // stream, so nothing of this one can reach a later caller.
  fail_all(inflight_, err);
  // Without reconnect, the first loss closes the machine and fails the queued requests too.
  if (!options_.reconnect) {
    state_ = State::Closed;
    fail_all(writeq_, err);
    return;
  }
  state_ = State::Disconnected;
  // Requests not written yet go out on the next connection.
  if (!writeq_.empty()) want_connect(now);
}

// Abandoned entries get no completion: their caller already had one, or, for the health-check
// PING, there is no caller.
void ConnMachine::fail_all(std::deque<Pending>& q, const Error& err) {
  for (auto& p : q) {
    if (!p.abandoned) done_.push_back({p.ticket, fail(err)});
  }
  q.clear();
}

void ConnMachine::tick(Time now) {
  if (state_ != State::Connected) return;
  if (options_.response_timeout) {
    for (auto& p : inflight_) {
      if (p.abandoned || !p.deadline) continue;
      // Deadlines follow the write order.
      if (*p.deadline > now) break;
      // A timed-out request stays in inflight_, marked abandoned, so its late reply is still
      // consumed in order.
      p.abandoned = true;
      done_.push_back({p.ticket, fail(Error::io(fmt::format("response from {} timed out after {} ms", address_,
                                                            options_.response_timeout->count())))});
    }
  }
  // The health check runs only while replies are owed. After one limit of silence, a PING goes to
  // the front of the queue. After another limit without reading anything, the session is dropped;
  // with a 5000 ms limit, the error names 10000 ms.
  if (options_.health_check && !inflight_.empty()) {
    const auto limit = *options_.health_check;
    if (pinged_at_) {
      if (now - *pinged_at_ >= limit) {
        drop_session(Error::io(fmt::format("connection to {} lost: no reply for {} ms",
                                           address_, 2 * limit.count())), now);
      }
    } else if (now - quiet_since_ >= limit) {
      Pending ping;
      ping.req = Request::of(Command("PING"));
      ping.abandoned = true;
      writeq_.push_front(std::move(ping));
      pinged_at_ = now;
    }
  }
}

// Batches queued requests into one write until max_in_flight requests await replies or the next
// request would pass max_write_bytes. A single request larger than the limit still goes out alone,
// because the size check skips an empty batch.
void ConnMachine::fill_write(Time now) {
  if (state_ != State::Connected || writing_ || writeq_.empty()) return;
  // The silence clock starts at the first write after an idle spell; while replies are already
  // owed it keeps running.
  if (inflight_.empty()) quiet_since_ = now;
  std::string bytes;
  while (!writeq_.empty() && inflight_.size() < options_.max_in_flight) {
    auto& p = writeq_.front();
    if (!bytes.empty() && bytes.size() + p.req.bytes.size() > options_.max_write_bytes) break;
    bytes += p.req.bytes;
    p.req.bytes = std::string();
    // A request expecting no reply completes as soon as it is handed to the write.
    if (p.req.replies == 0) {
      if (!p.abandoned) done_.push_back({p.ticket, Replies{}});
    } else {
      if (options_.response_timeout) p.deadline = now + *options_.response_timeout;
      inflight_.push_back(std::move(p));
    }
    writeq_.pop_front();
  }
  if (bytes.empty()) return;
  writing_ = true;
  write_ = std::move(bytes);
}

// fill_write runs first, so the write covers every event so far. wake_at is the earlier of the
// first live deadline and the next health-check moment. Deadlines rise in write order, so the
// first live deadline is enough.
ConnMachine::Actions ConnMachine::take_actions(Time now) {
  fill_write(now);
  Actions a;
  a.close_socket = std::exchange(close_socket_, false);
  a.completions = std::move(done_);
  done_.clear();
  a.connect_in = std::exchange(connect_in_, std::nullopt);
  if (write_) a.write = std::exchange(write_, std::nullopt);
  if (state_ == State::Connected) {
    auto earlier = [&](Time t) {
      if (!a.wake_at || t < *a.wake_at) a.wake_at = t;
    };
    if (options_.response_timeout) {
      for (const auto& p : inflight_) {
        if (p.abandoned || !p.deadline) continue;
        earlier(*p.deadline);
        break;
      }
    }
    if (options_.health_check && !inflight_.empty()) {
      earlier((pinged_at_ ? *pinged_at_ : quiet_since_) + *options_.health_check);
    }
  }
  return a;
}

}  // namespace tovik::redis
