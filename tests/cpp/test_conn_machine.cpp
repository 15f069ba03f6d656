#include "platform/redis/conn_machine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/redis/command.hpp"

namespace tovik::redis {
namespace {

using Time = ConnMachine::Time;
using std::chrono::milliseconds;

const Time T0 = Time() + std::chrono::hours(1);
Time at(int ms) { return T0 + milliseconds(ms); }

Request get(const std::string& key) { return Request::of(Command("GET").arg(key)); }

std::string encoded(const std::string& key) { return Command("GET").arg(key).encoded(); }

// Drives one machine and keeps what it hands out, as the transport would.
struct Harness {
  explicit Harness(ConnMachine::Options o = {}) : m("127.0.0.1:6379", o) {}

  // Takes the actions and remembers them; returns the bytes to write.
  std::string step(Time now) {
    auto a = m.take_actions(now);
    closes += a.close_socket ? 1 : 0;
    for (auto& c : a.completions) {
      EXPECT_EQ(results.count(c.ticket), 0u) << "ticket " << c.ticket << " answered twice";
      results.emplace(c.ticket, std::move(c.result));
    }
    if (a.connect_in) connects.push_back(*a.connect_in);
    wake_at = a.wake_at;
    return a.write ? *a.write : std::string();
  }

  // Connected with everything so far written.
  std::string connect(Time now) {
    m.connected(now);
    return step(now);
  }

  std::int64_t int_of(ConnMachine::Ticket t) const {
    auto it = results.find(t);
    if (it == results.end() || !it->second) return -1;
    return it->second->front().integer;
  }

  ConnMachine m;
  std::map<ConnMachine::Ticket, RResult<Replies>> results;
  std::vector<milliseconds> connects;
  std::optional<Time> wake_at;
  int closes = 0;
};

std::string ints(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += ":" + std::to_string(i) + "\r\n";
  return s;
}

TEST(ConnMachine, ManyCallersGetTheirOwnRepliesInOrderWhateverTheChunking) {
  Harness h;
  std::string expected;
  for (int i = 1; i <= 200; ++i) {
    h.m.submit(i, get("k" + std::to_string(i)), T0);
    expected += encoded("k" + std::to_string(i));
  }
  // One connect attempt for the burst, then one write with every request.
  h.step(T0);
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_EQ(h.connect(T0), expected);

  const std::string replies = ints(1, 201);
  std::mt19937 rng(7);
  std::size_t pos = 0;
  while (pos < replies.size()) {
    const std::size_t n = std::min<std::size_t>(replies.size() - pos, rng() % 9 + 1);
    h.m.received(h.m.session(), std::string_view(replies).substr(pos, n), T0);
    pos += n;
    h.step(T0);
  }
  ASSERT_EQ(h.results.size(), 200u);
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(h.int_of(i), i);
}

TEST(ConnMachine, AbandonedRequestsHaveTheirRepliesDropped) {
  Harness h;
  h.connect(T0);
  h.m.submit(1, get("a"), T0);
  h.m.submit(2, get("b"), T0);
  Request multi;  // a transaction answers with several replies
  multi.bytes = "MULTI...";
  multi.replies = 3;
  h.m.submit(3, std::move(multi), T0);
  h.m.submit(4, get("d"), T0);
  h.step(T0);
  h.m.written(h.m.session(), T0);
  // Cancelled after being written: answered at once, its replies still owed.
  h.m.cancel(2);
  h.m.cancel(3);
  // Cancelled while still waiting to be written: it never goes out.
  h.m.submit(5, get("e"), T0);
  h.m.cancel(5);
  h.m.submit(6, get("f"), T0);
  EXPECT_EQ(h.step(T0), encoded("f"));
  for (auto t : {2, 3, 5}) {
    ASSERT_TRUE(h.results.count(t));
    EXPECT_EQ(h.results.at(t).error().kind, Error::Kind::Cancelled);
  }
  // A late cancel of an answered request changes nothing.
  h.m.received(h.m.session(), ints(10, 17), T0);
  h.m.cancel(1);
  h.step(T0);
  EXPECT_EQ(h.int_of(1), 10);
  EXPECT_EQ(h.int_of(4), 15);
  EXPECT_EQ(h.int_of(6), 16);
  EXPECT_EQ(h.m.in_flight(), 0u);
}

TEST(ConnMachine, NothingOfALostSessionReachesALaterRequest) {
  Harness h;
  h.connect(T0);
  h.m.submit(9, get("warm"), T0);
  h.step(T0);
  h.m.written(h.m.session(), T0);
  h.m.received(h.m.session(), std::string_view(":0\r\n"), T0);
  h.m.submit(1, get("a"), T0);
  h.step(T0);
  const auto old = h.m.session();
  // Half a reply arrives, then the socket dies.
  h.m.received(old, std::string_view("$5\r\nhel"), T0);
  h.m.lost(old, Error::io("reset"), T0);
  h.step(T0);
  EXPECT_EQ(h.closes, 1);
  ASSERT_TRUE(h.results.count(1));
  EXPECT_TRUE(h.results.at(1).error().is_io());

  h.m.submit(2, get("b"), at(1));
  h.step(at(1));
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_EQ(h.connects[0], milliseconds(0));  // the old session had replied: no back-off
  EXPECT_EQ(h.connect(at(2)), encoded("b"));
  // Late completions of the old socket: its write, the rest of its reply,
  // its read error. None may touch the new session.
  h.m.written(old, at(3));
  h.m.received(old, std::string_view("lo\r\n:99\r\n"), at(3));
  h.m.lost(old, Error::io("late"), at(3));
  h.step(at(3));
  EXPECT_FALSE(h.results.count(2));
  EXPECT_EQ(h.closes, 1);
  h.m.received(h.m.session(), std::string_view(":7\r\n"), at(4));
  h.step(at(4));
  EXPECT_EQ(h.int_of(2), 7);
}

TEST(ConnMachine, UnwrittenRequestsSurviveALossAndGoOutOnTheNextConnection) {
  Harness h({.max_in_flight = 1});
  h.connect(T0);
  h.m.submit(1, get("a"), T0);
  h.m.submit(2, get("b"), T0);
  EXPECT_EQ(h.step(T0), encoded("a"));
  h.m.lost(h.m.session(), Error::io("reset"), T0);
  h.step(T0);
  EXPECT_TRUE(h.results.count(1));
  EXPECT_FALSE(h.results.count(2));
  ASSERT_EQ(h.connects.size(), 1u);
  EXPECT_EQ(h.connects[0], milliseconds(100));  // that session never replied
  EXPECT_EQ(h.connect(at(100)), encoded("b"));
}

TEST(ConnMachine, ConnectFailuresBackOffAndFailTheWaitingRequests) {
  using ms = milliseconds;
  Harness b;
  b.m.submit(1, get("k"), T0);
  b.step(T0);
  b.m.connect_failed(Error::io("refused"), T0);
  b.step(T0);
  // Whoever waited for the attempt hears why it failed.
  EXPECT_EQ(b.results.at(1).error().text, "refused");
  // Later requests wait for an attempt delayed by the back-off.
  for (int i = 2; i <= 7; ++i) {
    b.m.submit(i, get("k"), at(10));
    b.step(at(10));
    b.m.connect_failed(Error::io("refused"), at(10));
  }
  EXPECT_EQ(b.connects, (std::vector<ms>{ms(0), ms(90), ms(200), ms(400), ms(800), ms(1600), ms(2000)}));
  // A reply on a new session ends the back-off.
  b.m.submit(8, get("k"), at(10));
  b.step(at(10));
  EXPECT_EQ(b.connects.back(), ms(2000));
  b.connect(at(3000));
  b.m.received(b.m.session(), std::string_view(":1\r\n"), at(3000));
  b.m.lost(b.m.session(), Error::io("reset"), at(3000));
  b.m.submit(9, get("k"), at(3000));
  b.step(at(3000));
  EXPECT_EQ(b.int_of(8), 1);
  EXPECT_EQ(b.connects.back(), ms(0));
}

TEST(ConnMachine, APlainConnectionStaysDownOnceLost) {
  Harness h({.reconnect = false});
  h.connect(T0);
  h.m.submit(1, get("a"), T0);
  h.m.submit(2, get("b"), T0);
  h.step(T0);
  h.m.lost(h.m.session(), Error::io("reset"), T0);
  h.m.submit(3, get("c"), T0);
  h.step(T0);
  EXPECT_TRUE(h.connects.empty());
  EXPECT_FALSE(h.m.usable());
  for (auto t : {1, 2, 3}) EXPECT_TRUE(h.results.at(t).error().is_io());
}

TEST(ConnMachine, ResponseTimeLimitFailsTheCallerAndDropsTheLateReply) {
  Harness h({.response_timeout = milliseconds(500)});
  h.connect(T0);
  h.m.submit(1, get("slow"), T0);
  h.step(T0);
  h.m.written(h.m.session(), T0);
  h.m.submit(2, get("next"), at(100));
  h.step(at(100));
  ASSERT_TRUE(h.wake_at);
  EXPECT_EQ(*h.wake_at, at(500));
  h.m.tick(at(500));
  h.step(at(500));
  ASSERT_TRUE(h.results.count(1));
  EXPECT_NE(h.results.at(1).error().text.find("timed out after 500 ms"), std::string::npos);
  EXPECT_EQ(*h.wake_at, at(600));
  h.m.received(h.m.session(), ints(1, 3), at(550));
  h.step(at(550));
  EXPECT_EQ(h.int_of(2), 2);
}

TEST(ConnMachine, SilenceWhileRepliesAreOwedIsProbedThenTakenAsDead) {
  Harness h({.health_check = milliseconds(1000)});
  h.connect(T0);
  // Idle, nothing owed: no timer at all.
  h.step(at(5000));
  EXPECT_FALSE(h.wake_at);

  h.m.submit(1, get("a"), at(5000));
  h.step(at(5000));
  h.m.written(h.m.session(), at(5000));
  EXPECT_EQ(*h.wake_at, at(6000));
  // A slow reply that keeps coming in pieces is not silence.
  h.m.received(h.m.session(), std::string_view("$3\r\n"), at(5900));
  h.m.tick(at(6000));
  EXPECT_EQ(h.step(at(6000)), "");
  h.m.received(h.m.session(), std::string_view("abc\r\n"), at(6500));
  h.step(at(6500));
  ASSERT_TRUE(h.results.count(1));

  h.m.submit(2, get("b"), at(7000));
  h.step(at(7000));
  h.m.written(h.m.session(), at(7000));
  h.m.tick(at(8000));
  EXPECT_EQ(h.step(at(8000)), Command("PING").encoded());
  h.m.written(h.m.session(), at(8000));
  h.m.tick(at(8999));
  h.step(at(8999));
  EXPECT_EQ(h.closes, 0);
  h.m.tick(at(9000));
  h.step(at(9000));
  EXPECT_EQ(h.closes, 1);
  ASSERT_TRUE(h.results.count(2));
  EXPECT_NE(h.results.at(2).error().text.find("no reply for 2000 ms"), std::string::npos);

  // A probe answered in time keeps the connection; the PING's reply is
  // dropped, never handed to a caller.
  Harness k({.health_check = milliseconds(1000)});
  k.connect(T0);
  k.m.submit(1, get("blocking"), T0);
  k.step(T0);
  k.m.written(k.m.session(), T0);
  k.m.tick(at(1000));
  k.step(at(1000));
  k.m.written(k.m.session(), at(1000));
  k.m.received(k.m.session(), std::string_view(":1\r\n+PONG\r\n"), at(1500));
  k.m.submit(2, get("after"), at(1500));
  k.step(at(1500));
  k.m.received(k.m.session(), std::string_view(":2\r\n"), at(1600));
  k.step(at(1600));
  EXPECT_EQ(k.int_of(1), 1);
  EXPECT_EQ(k.int_of(2), 2);
  EXPECT_EQ(k.closes, 0);
}

TEST(ConnMachine, WritesAreBoundedInBytesAndRequestsAwaitingReplies) {
  Harness h({.max_write_bytes = 2 * encoded("k0").size(), .max_in_flight = 3});
  h.connect(T0);
  for (int i = 1; i <= 5; ++i) h.m.submit(i, get("k" + std::to_string(i % 10)), T0);
  EXPECT_EQ(h.step(T0), encoded("k1") + encoded("k2"));
  // One write at a time.
  EXPECT_EQ(h.step(T0), "");
  h.m.written(h.m.session(), T0);
  EXPECT_EQ(h.step(T0), encoded("k3"));
  h.m.written(h.m.session(), T0);
  // Three replies owed: the rest waits for answers.
  EXPECT_EQ(h.step(T0), "");
  EXPECT_EQ(h.m.queued(), 2u);
  h.m.received(h.m.session(), ints(1, 3), T0);
  EXPECT_EQ(h.step(T0), encoded("k4") + encoded("k5"));
  // A request larger than the limit still goes, alone.
  Harness big({.max_write_bytes = 4});
  big.connect(T0);
  big.m.submit(1, get("large-key"), T0);
  big.m.submit(2, get("x"), T0);
  EXPECT_EQ(big.step(T0), encoded("large-key"));
}

TEST(ConnMachine, AMalformedOrUnaskedReplyDropsTheConnection) {
  for (std::string bytes : {"?what\r\n", ":1\r\n:2\r\n"}) {
    Harness h;
    h.connect(T0);
    h.m.submit(1, get("a"), T0);
    h.step(T0);
    h.m.received(h.m.session(), std::string_view(bytes), T0);
    h.m.submit(2, get("b"), T0);
    h.step(T0);
    EXPECT_EQ(h.closes, 1) << bytes;
    ASSERT_TRUE(h.results.count(1));
    if (bytes[0] == '?') {
      EXPECT_EQ(h.results.at(1).error().kind, Error::Kind::Protocol);
    } else {
      EXPECT_EQ(h.int_of(1), 1);
    }
    // The next request goes out on a new connection.
    ASSERT_EQ(h.connects.size(), 1u);
  }
}

TEST(ConnMachine, CloseFailsEverythingAndRefusesMore) {
  Harness h;
  h.connect(T0);
  h.m.submit(1, get("a"), T0);
  h.step(T0);
  h.m.submit(2, get("b"), T0);
  h.m.close();
  h.m.submit(3, get("c"), T0);
  h.m.connected(T0);  // an attempt that finishes after the close
  h.step(T0);
  EXPECT_EQ(h.closes, 1);
  EXPECT_TRUE(h.connects.empty());
  for (auto t : {1, 2, 3}) EXPECT_NE(h.results.at(t).error().text.find("is closed"), std::string::npos);
}

// A primary turned replica answers writes with READONLY (and ends blocked
// reads with UNBLOCKED): the caller gets that reply, requests written after
// it fail as lost, and the next request connects again, where the current
// primary is looked up. Without the option the session stays.
TEST(ConnMachine, AReplicaReplyEndsTheSessionWhenAskedTo) {
  for (const char* reply : {"-READONLY You can't write against a read only replica.\r\n",
                            "-UNBLOCKED force unblock from blocking operation\r\n"}) {
    for (bool drop : {true, false}) {
      Harness h({.drop_on_readonly = drop});
      h.connect(T0);
      h.m.submit(1, get("a"), T0);
      h.m.submit(2, get("b"), T0);
      h.step(T0);
      h.m.received(h.m.session(), std::string_view(reply), T0);
      h.step(T0);
      ASSERT_TRUE(h.results.at(1).ok());
      EXPECT_TRUE(h.results.at(1)->front().is_error());
      EXPECT_EQ(h.closes, drop ? 1 : 0) << reply;
      EXPECT_EQ(h.results.count(2), drop ? 1u : 0u) << reply;
      h.m.submit(3, get("c"), T0);
      h.step(T0);
      EXPECT_EQ(h.connects.size(), drop ? 1u : 0u) << reply;
    }
  }
}

}  // namespace
}  // namespace tovik::redis
