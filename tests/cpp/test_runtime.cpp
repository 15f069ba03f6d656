#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/stop_signal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TOVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVIK_TEST_ASAN 1
#endif
#endif

#ifdef TOVIK_TEST_ASAN
// shutdown() abandons the stopped pool on purpose (objects that outlive it
// still refer to its services), so a test that restarts the pool would
// otherwise end in a leak report.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:tovik::rt::(anonymous namespace)::pool\n";
}
#endif

namespace tovik::rt {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;

// Long enough for a completion that was wrongly posted to have run on an idle
// pool, so "nothing arrived" means "nothing was completed".
constexpr auto kSettle = 30ms;
// A hang past this is a failure, not a slow machine.
constexpr auto kHang = 10s;
// The losing interleavings of the race tests are narrow: a few thousand
// rounds hit them reliably.
constexpr int kRaceRounds = 2000;

[[noreturn]] void hang(const char* what) {
  // The stuck work still refers to the test's locals: unwinding would free
  // them under it, so the only safe way out is to end the process.
  std::fprintf(stderr, "HANG: %s did not finish within %llds\n", what,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHang).count()));
  std::fflush(stderr);
  std::abort();
}

template <class Future>
auto get_or_abort(Future& f, const char* what) {
  if (f.wait_for(kHang) != std::future_status::ready) hang(what);
  return f.get();
}

// Runs a coroutine on a fresh strand of the pool and joins it from the test
// thread.
template <class T>
T run_on_pool(asio::awaitable<T> body) {
  auto f = asio::co_spawn(make_strand(), std::move(body), asio::use_future);
  return get_or_abort(f, "coroutine");
}

// Collects the values completion handlers are called with, from any thread.
template <class T>
class Inbox {
 public:
  static std::shared_ptr<Inbox> create() { return std::make_shared<Inbox>(); }

  // A handler that runs on `strand` and appends its value.
  static auto on(const std::shared_ptr<Inbox>& inbox, const Strand& strand) {
    return asio::bind_executor(strand, [inbox](T v) { inbox->put(std::move(v)); });
  }
  static auto on(const std::shared_ptr<Inbox>& inbox, const Strand& strand, asio::cancellation_signal& sig) {
    return asio::bind_cancellation_slot(sig.slot(), on(inbox, strand));
  }

  void put(T v) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(v));
    cv_.notify_all();
  }

  // Waits until at least `n` values arrived; aborts on a hang.
  std::vector<T> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kHang, [&] { return values_.size() >= n; })) hang("completion handler");
    return values_;
  }

  std::vector<T> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

  // What arrived after giving stray completions time to run.
  std::vector<T> settled() {
    std::this_thread::sleep_for(kSettle);
    return values();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

using Bools = Inbox<bool>;
using Items = Inbox<std::optional<std::string>>;

void emit(asio::cancellation_signal& sig) { sig.emit(asio::cancellation_type::terminal); }

// A signal is emitted on the strand its handler runs on, as asio requires.
void cancel_on(const Strand& strand, asio::cancellation_signal& sig) {
  auto done = asio::post(strand, asio::use_future([&sig] { emit(sig); }));
  get_or_abort(done, "cancellation");
}

// Runs `on_strand` on `strand` and `elsewhere` on another pool thread, both
// released from a spin barrier at the same instant, and waits for both. A
// plain post would lose the race to the test thread nearly every time.
template <class A, class B>
void race(const Strand& strand, A on_strand, B elsewhere) {
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto gated = [arrived](auto f) {
    return [arrived, f = std::move(f)]() mutable {
      arrived->fetch_add(1);
      // Yielding keeps a loaded machine from starving the other side; if it
      // never comes, the two just run apart, which is still a legal order.
      const auto until = std::chrono::steady_clock::now() + 200ms;
      while (arrived->load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      f();
    };
  };
  auto a = asio::post(strand, asio::use_future(gated(std::move(on_strand))));
  auto b = asio::post(executor(), asio::use_future(gated(std::move(elsewhere))));
  get_or_abort(a, "racing handler");
  get_or_abort(b, "racing handler");
}

// ---------------------------------------------------------------- Waiter

// Primitives may hand one waiter to two completers (a wake-up and a
// cancellation); only the first may reach the handler, and never inline on
// the caller's thread, where the primitive may still hold its lock.
TEST(Waiter, FirstCompletionWinsAndRunsOnTheHandlersExecutor) {
  auto strand = make_strand();
  auto inbox = Inbox<int>::create();
  const auto caller = std::this_thread::get_id();
  auto w = make_waiter<int>(asio::bind_executor(strand, [inbox, strand, caller](int v) {
    inbox->put(strand.running_in_this_thread() && std::this_thread::get_id() != caller ? v : -1);
  }));
  EXPECT_FALSE(w->done());
  w->complete(1);
  w->complete(2);
  EXPECT_TRUE(w->done());
  EXPECT_EQ(inbox->wait_for(1), std::vector<int>{1});
  EXPECT_EQ(inbox->settled(), std::vector<int>{1});
}

// ---------------------------------------------------------------- StopSignal

TEST(StopSignal, FiresOnceWakingEveryWaiter) {
  auto stop = StopSignal::create();
  auto inbox = Bools::create();
  constexpr int kWaiters = 20;
  for (int i = 0; i < kWaiters; ++i) stop->async_wait(Bools::on(inbox, make_strand()));
  EXPECT_TRUE(inbox->settled().empty());
  EXPECT_FALSE(stop->fired());

  stop->fire();
  EXPECT_EQ(inbox->wait_for(kWaiters), std::vector<bool>(kWaiters, true));
  EXPECT_TRUE(stop->fired());

  stop->fire();
  EXPECT_EQ(inbox->settled().size(), std::size_t{kWaiters});
  EXPECT_TRUE(stop->fired());
}

TEST(StopSignal, WaitsAfterFiringEndAtOnce) {
  auto stop = StopSignal::create();
  stop->fire();
  const bool ok = run_on_pool([](std::shared_ptr<StopSignal> s) -> asio::awaitable<bool> {
    // Each wait must see the fired state: nothing re-arms it.
    for (int i = 0; i < 3; ++i) {
      if (!co_await s->async_wait(use_awaitable)) co_return false;
    }
    co_return s->fired();
  }(stop));
  EXPECT_TRUE(ok);
}

TEST(StopSignal, CancelledWaitEndsFalseAndLeavesOthersWaiting) {
  auto stop = StopSignal::create();
  auto strand = make_strand();
  auto cancelled = Bools::create();
  auto kept = Bools::create();
  asio::cancellation_signal sig;
  stop->async_wait(Bools::on(cancelled, strand, sig));
  stop->async_wait(Bools::on(kept, strand));

  cancel_on(strand, sig);
  EXPECT_EQ(cancelled->wait_for(1), std::vector<bool>{false});
  EXPECT_TRUE(kept->settled().empty());
  EXPECT_FALSE(stop->fired());

  stop->fire();
  EXPECT_EQ(kept->wait_for(1), std::vector<bool>{true});
  // Cancelling an ended wait does nothing.
  cancel_on(strand, sig);
  EXPECT_EQ(cancelled->settled(), std::vector<bool>{false});
  EXPECT_EQ(kept->settled(), std::vector<bool>{true});
}

// The `||` operator waits for the losing operation to end after cancelling
// it; a wait that ignored cancellation would hang here.
TEST(StopSignal, LosingARaceWithATimerDoesNotLoseTheLaterFire) {
  auto stop = StopSignal::create();
  auto first = run_on_pool([](std::shared_ptr<StopSignal> s) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (s->async_wait(use_awaitable) || timer.async_wait(use_awaitable));
    co_return r.index();
  }(stop));
  EXPECT_EQ(first, 1u) << "the timer should have won";

  auto later = asio::co_spawn(make_strand(), stop->async_wait(use_awaitable), asio::use_future);
  EXPECT_EQ(later.wait_for(kSettle), std::future_status::timeout);
  stop->fire();
  EXPECT_TRUE(get_or_abort(later, "wait after a lost race"));
}

// Whichever of fire and cancel gets there first, the waiter ends exactly once.
TEST(StopSignal, FireRacingCancelCompletesExactlyOnce) {
  std::vector<std::shared_ptr<Bools>> inboxes;
  for (int i = 0; i < kRaceRounds; ++i) {
    auto stop = StopSignal::create();
    auto strand = make_strand();
    auto inbox = inboxes.emplace_back(Bools::create());
    asio::cancellation_signal sig;
    stop->async_wait(Bools::on(inbox, strand, sig));
    race(strand, [&] { emit(sig); }, [&] { stop->fire(); });
    inbox->wait_for(1);
  }
  std::this_thread::sleep_for(kSettle);
  for (std::size_t i = 0; i < inboxes.size(); ++i) {
    EXPECT_EQ(inboxes[i]->values().size(), 1u) << "iteration " << i;
  }
}

// ---------------------------------------------------------------- Notify

TEST(Notify, StoresAtMostOneWakeUp) {
  auto n = Notify::create();
  EXPECT_FALSE(n->has_stored());
  n->notify();
  n->notify();
  EXPECT_TRUE(n->has_stored());

  auto strand = make_strand();
  auto first = Bools::create();
  n->async_wait(Bools::on(first, strand));
  EXPECT_EQ(first->wait_for(1), std::vector<bool>{true});
  EXPECT_FALSE(n->has_stored());

  auto second = Bools::create();
  n->async_wait(Bools::on(second, strand));
  EXPECT_TRUE(second->settled().empty()) << "a second stored wake-up";
  n->notify();
  EXPECT_EQ(second->wait_for(1), std::vector<bool>{true});
  EXPECT_FALSE(n->has_stored()) << "a notify that woke a waiter was also stored";
}

TEST(Notify, EachNotifyWakesOneWaiter) {
  auto n = Notify::create();
  auto inbox = Bools::create();
  for (int i = 0; i < 3; ++i) n->async_wait(Bools::on(inbox, make_strand()));
  n->notify();
  EXPECT_EQ(inbox->wait_for(1).size(), 1u);
  EXPECT_EQ(inbox->settled().size(), 1u);
  n->notify();
  n->notify();
  EXPECT_EQ(inbox->wait_for(3), std::vector<bool>(3, true));
  EXPECT_FALSE(n->has_stored());
}

TEST(Notify, CancelledWaiterDoesNotSwallowANotify) {
  auto n = Notify::create();
  auto strand = make_strand();
  auto cancelled = Bools::create();
  asio::cancellation_signal sig;
  n->async_wait(Bools::on(cancelled, strand, sig));
  cancel_on(strand, sig);
  EXPECT_EQ(cancelled->wait_for(1), std::vector<bool>{false});

  n->notify();
  EXPECT_TRUE(n->has_stored());
  EXPECT_EQ(cancelled->settled(), std::vector<bool>{false});

  // Same through the `||` operator, as the producer waits: the timer wins,
  // and the wake-up raised afterwards is kept for the next wait.
  auto n2 = Notify::create();
  const bool woke = run_on_pool([](std::shared_ptr<Notify> n) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (n->async_wait(use_awaitable) || timer.async_wait(use_awaitable));
    if (r.index() != 1) co_return false;
    n->notify();
    co_return co_await n->async_wait(use_awaitable);
  }(n2));
  EXPECT_TRUE(woke);
  EXPECT_FALSE(n2->has_stored());
}

// A notify racing the cancellation of the only waiter is either delivered to
// it or stored, never both and never neither.
TEST(Notify, NotifyRacingCancelIsDeliveredOrStored) {
  std::vector<std::shared_ptr<Bools>> inboxes;
  int delivered = 0;
  for (int i = 0; i < kRaceRounds; ++i) {
    auto n = Notify::create();
    auto strand = make_strand();
    auto inbox = inboxes.emplace_back(Bools::create());
    asio::cancellation_signal sig;
    n->async_wait(Bools::on(inbox, strand, sig));
    race(strand, [&] { emit(sig); }, [&] { n->notify(); });
    const bool woken = inbox->wait_for(1)[0];
    ASSERT_NE(woken, n->has_stored()) << "iteration " << i << ": woken " << woken;
    delivered += woken;
  }
  std::this_thread::sleep_for(kSettle);
  for (std::size_t i = 0; i < inboxes.size(); ++i) {
    EXPECT_EQ(inboxes[i]->values().size(), 1u) << "iteration " << i;
  }
  RecordProperty("delivered_to_waiter", delivered);
}

// ---------------------------------------------------------------- Channel

using StrChannel = Channel<std::string>;

TEST(Channel, CapacityIsAtLeastOne) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {7, 7}};
  for (const auto& [asked, want] : cases) EXPECT_EQ(StrChannel::create(asked)->capacity(), want) << asked;

  // Capacity 0 still buffers one item without a receiver.
  auto ch = StrChannel::create(0);
  auto sent = Bools::create();
  ch->async_send("a", Bools::on(sent, make_strand()));
  ch->async_send("b", Bools::on(sent, make_strand()));
  EXPECT_EQ(sent->wait_for(1), std::vector<bool>{true});
  EXPECT_EQ(sent->settled().size(), 1u);
  EXPECT_EQ(ch->size(), 1u);
  EXPECT_EQ(ch->try_receive(), "a");
  EXPECT_EQ(sent->wait_for(2), (std::vector<bool>{true, true}));
  EXPECT_EQ(ch->try_receive(), "b");
}

TEST(Channel, DeliversInOrder) {
  auto ch = StrChannel::create(8);
  const auto got = run_on_pool([](std::shared_ptr<StrChannel> ch) -> asio::awaitable<std::vector<std::string>> {
    for (const char* s : {"one", "two", "three"}) {
      if (!co_await ch->async_send(s, use_awaitable)) co_return std::vector<std::string>{};
    }
    std::vector<std::string> out;
    out.push_back(*co_await ch->async_receive(use_awaitable));
    out.push_back(*ch->try_receive());
    out.push_back(*co_await ch->async_receive(use_awaitable));
    co_return out;
  }(ch));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(ch->try_receive(), std::nullopt);
  EXPECT_EQ(ch->size(), 0u);
}

TEST(Channel, FullSendWaitsUntilAReceiverMakesRoom) {
  auto ch = StrChannel::create(2);
  auto strand = make_strand();
  auto sent = Bools::create();
  for (const char* s : {"a", "b", "c", "d"}) ch->async_send(s, Bools::on(sent, strand));
  EXPECT_EQ(sent->wait_for(2).size(), 2u);
  EXPECT_EQ(sent->settled().size(), 2u) << "a send into a full channel ended";
  EXPECT_EQ(ch->size(), 2u);

  auto got = Items::create();
  ch->async_receive(Items::on(got, strand));
  EXPECT_EQ(got->wait_for(1)[0], "a");
  EXPECT_EQ(sent->wait_for(3).size(), 3u);
  EXPECT_EQ(sent->settled().size(), 3u);
  EXPECT_EQ(ch->size(), 2u);

  EXPECT_EQ(ch->try_receive(), "b");
  EXPECT_EQ(sent->wait_for(4), std::vector<bool>(4, true));
  EXPECT_EQ(ch->try_receive(), "c");
  EXPECT_EQ(ch->try_receive(), "d");
  EXPECT_EQ(ch->try_receive(), std::nullopt);
}

TEST(Channel, WaitingReceiverTakesTheNextSendDirectly) {
  auto ch = StrChannel::create(1);
  auto strand = make_strand();
  auto got = Items::create();
  ch->async_receive(Items::on(got, strand));
  ch->async_receive(Items::on(got, strand));
  EXPECT_TRUE(got->settled().empty());

  auto sent = Bools::create();
  ch->async_send("x", Bools::on(sent, strand));
  ch->async_send("y", Bools::on(sent, strand));
  EXPECT_EQ(sent->wait_for(2), (std::vector<bool>{true, true}));
  auto items = got->wait_for(2);
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::optional<std::string>>{"x", "y"}));
  EXPECT_EQ(ch->size(), 0u);
}

TEST(Channel, TrySendHandsToAWaiterFillsUpToCapacityAndKeepsWhatDoesNotFit) {
  auto ch = StrChannel::create(1);
  auto strand = make_strand();
  auto got = Items::create();
  ch->async_receive(Items::on(got, strand));
  std::string item = "x";
  EXPECT_TRUE(ch->try_send(item));
  EXPECT_EQ(got->wait_for(1), (std::vector<std::optional<std::string>>{"x"}));
  item = "y";
  EXPECT_TRUE(ch->try_send(item));
  item = "z";
  EXPECT_FALSE(ch->try_send(item));
  EXPECT_EQ(item, "z");  // still the caller's, to send once there is room
  EXPECT_EQ(ch->try_receive(), std::optional<std::string>("y"));
  ch->close();
  EXPECT_FALSE(ch->try_send(item));
}

TEST(Channel, GivenBackItemGoesToAWaiterElseAheadOfTheRest) {
  auto ch = StrChannel::create(2);
  auto strand = make_strand();
  auto sent = Bools::create();
  ch->async_send("b", Bools::on(sent, strand));
  ch->async_send("c", Bools::on(sent, strand));
  EXPECT_EQ(sent->wait_for(2), (std::vector<bool>{true, true}));
  ch->give_back("a");  // past the capacity, and nothing dropped for it
  EXPECT_EQ(ch->size(), 3u);
  for (const char* want : {"a", "b", "c"}) EXPECT_EQ(ch->try_receive(), std::optional<std::string>(want));

  auto got = Items::create();
  ch->async_receive(Items::on(got, strand));
  ch->give_back("d");
  EXPECT_EQ(got->wait_for(1), (std::vector<std::optional<std::string>>{"d"}));
  EXPECT_EQ(ch->size(), 0u);

  ch->close();
  ch->give_back("e");  // receivers still drain a closed channel
  EXPECT_EQ(ch->try_receive(), std::optional<std::string>("e"));
}

TEST(Channel, CloseKeepsBufferedItemsForReceivers) {
  auto ch = StrChannel::create(4);
  auto strand = make_strand();
  auto sent = Bools::create();
  ch->async_send("a", Bools::on(sent, strand));
  ch->async_send("b", Bools::on(sent, strand));
  sent->wait_for(2);
  ch->close();
  ch->close();
  EXPECT_TRUE(ch->closed());

  ch->async_send("late", Bools::on(sent, strand));
  EXPECT_EQ(sent->wait_for(3), (std::vector<bool>{true, true, false}));

  auto got = Items::create();
  for (int i = 0; i < 3; ++i) ch->async_receive(Items::on(got, strand));
  EXPECT_EQ(got->wait_for(3), (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
  EXPECT_EQ(ch->try_receive(), std::nullopt);
}

TEST(Channel, CloseEndsWaitingReceiversAndSenders) {
  {
    auto ch = StrChannel::create(1);
    auto got = Items::create();
    for (int i = 0; i < 3; ++i) ch->async_receive(Items::on(got, make_strand()));
    EXPECT_TRUE(got->settled().empty());
    ch->close();
    EXPECT_EQ(got->wait_for(3), std::vector<std::optional<std::string>>(3, std::nullopt));
  }
  {
    auto ch = StrChannel::create(1);
    auto strand = make_strand();
    auto sent = Bools::create();
    ch->async_send("kept", Bools::on(sent, strand));
    ch->async_send("dropped", Bools::on(sent, strand));
    EXPECT_EQ(sent->wait_for(1), std::vector<bool>{true});
    ch->close();
    EXPECT_EQ(sent->wait_for(2), (std::vector<bool>{true, false}));
    EXPECT_EQ(ch->try_receive(), "kept");
    EXPECT_EQ(ch->try_receive(), std::nullopt);
  }
}

TEST(Channel, CancelledWaitsEndEmptyHandedAndLoseNothing) {
  auto ch = StrChannel::create(1);
  auto strand = make_strand();

  auto got = Items::create();
  asio::cancellation_signal recv_sig;
  ch->async_receive(Items::on(got, strand, recv_sig));
  cancel_on(strand, recv_sig);
  EXPECT_EQ(got->wait_for(1), std::vector<std::optional<std::string>>{std::nullopt});

  // The cancelled receiver is gone: the next item is buffered for others.
  auto sent = Bools::create();
  ch->async_send("a", Bools::on(sent, strand));
  EXPECT_EQ(sent->wait_for(1), std::vector<bool>{true});
  EXPECT_EQ(ch->size(), 1u);

  // A cancelled sender's item never enters the channel.
  asio::cancellation_signal send_sig;
  ch->async_send("b", Bools::on(sent, strand, send_sig));
  cancel_on(strand, send_sig);
  EXPECT_EQ(sent->wait_for(2), (std::vector<bool>{true, false}));
  EXPECT_EQ(ch->try_receive(), "a");
  EXPECT_EQ(ch->try_receive(), std::nullopt);
  EXPECT_EQ(got->settled().size(), 1u);
}

// An item sent while the only receiver is being cancelled ends up in exactly
// one place: that receiver, or the buffer.
TEST(Channel, SendRacingReceiverCancelKeepsTheItem) {
  int delivered = 0;
  for (int i = 0; i < kRaceRounds; ++i) {
    auto ch = StrChannel::create(1);
    auto strand = make_strand();
    auto got = Items::create();
    auto sent = Bools::create();
    asio::cancellation_signal sig;
    ch->async_receive(Items::on(got, strand, sig));
    race(strand, [&] { emit(sig); }, [&] { ch->async_send("x", Bools::on(sent, make_strand())); });
    ASSERT_EQ(sent->wait_for(1), std::vector<bool>{true});
    const auto r = got->wait_for(1)[0];
    const auto left = ch->try_receive();
    ASSERT_NE(r.has_value(), left.has_value()) << "iteration " << i;
    ASSERT_EQ(r.value_or(left.value_or("")), "x");
    delivered += r.has_value();
  }
  // Both outcomes are legal; the count only shows which one the race took.
  RecordProperty("handed_to_receiver", delivered);
}

// A waiting sender whose item is taken in as its wait is cancelled must be
// told the truth: true if and only if the item is in the channel.
TEST(Channel, ReceiveRacingSenderCancelAgreesWithTheSender) {
  int admitted = 0;
  for (int i = 0; i < kRaceRounds; ++i) {
    auto ch = StrChannel::create(1);
    auto strand = make_strand();
    auto sent = Bools::create();
    asio::cancellation_signal sig;
    ch->async_send("a", Bools::on(sent, strand));
    ch->async_send("b", Bools::on(sent, strand, sig));
    std::optional<std::string> first;
    race(strand, [&] { emit(sig); }, [&] { first = ch->try_receive(); });
    const auto results = sent->wait_for(2);
    ASSERT_EQ(first, "a");
    const auto second = ch->try_receive();
    ASSERT_EQ(results[1], second.has_value()) << "iteration " << i;
    if (second) ASSERT_EQ(*second, "b");
    admitted += results[1];
  }
  RecordProperty("sender_admitted", admitted);
}

// Producers and consumers on separate strands of the pool; consumers cancel
// their own receives at random moments. Every item must arrive exactly once.
TEST(Channel, ManyProducersAndCancellingConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 2000;
  auto ch = Channel<int>::create(4);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);

  std::vector<std::future<int>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(asio::co_spawn(
        make_strand(),
        [](std::shared_ptr<Channel<int>> ch, int base) -> asio::awaitable<int> {
          // Pauses let the buffer run dry, so that consumers wait and their
          // cancellations meet sends.
          asio::steady_timer pause(co_await asio::this_coro::executor);
          int accepted = 0;
          for (int i = 0; i < kPerProducer; ++i) {
            accepted += co_await ch->async_send(base + i, use_awaitable);
            if (i % 8 == 7) {
              pause.expires_after(std::chrono::microseconds(50));
              co_await pause.async_wait(use_awaitable);
            }
          }
          co_return accepted;
        }(ch, p * kPerProducer),
        asio::use_future));
  }

  std::vector<std::future<int>> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.push_back(asio::co_spawn(
        make_strand(),
        [](std::shared_ptr<Channel<int>> ch, std::vector<std::atomic<int>>& seen,
           unsigned seed) -> asio::awaitable<int> {
          auto ex = co_await asio::this_coro::executor;
          std::minstd_rand rng(seed);
          int cancels = 0;
          for (;;) {
            // The signal outlives any timer handler that may still emit.
            auto sig = std::make_shared<asio::cancellation_signal>();
            asio::steady_timer timer(ex, std::chrono::microseconds(rng() % 100));
            timer.async_wait([sig](boost::system::error_code ec) {
              if (!ec) sig->emit(asio::cancellation_type::terminal);
            });
            auto item = co_await ch->async_receive(asio::bind_cancellation_slot(sig->slot(), use_awaitable));
            timer.cancel();
            if (item) {
              seen[*item].fetch_add(1);
            } else if (ch->closed()) {
              co_return cancels;
            } else {
              ++cancels;
            }
          }
        }(ch, seen, 1234u + c),
        asio::use_future));
  }

  int accepted = 0;
  for (auto& p : producers) accepted += get_or_abort(p, "producer");
  EXPECT_EQ(accepted, kProducers * kPerProducer);
  ch->close();
  int cancels = 0;
  for (auto& c : consumers) cancels += get_or_abort(c, "consumer");
  // A consumer can leave on a cancellation that coincided with close while
  // items were still buffered; whatever is left is still owed.
  while (auto item = ch->try_receive()) seen[*item].fetch_add(1);

  int wrong = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].load() != 1) {
      if (++wrong <= 5) ADD_FAILURE() << "item " << i << " received " << seen[i].load() << " times";
    }
  }
  EXPECT_EQ(wrong, 0);
  RecordProperty("cancelled_receives", cancels);
}

// ---------------------------------------------------------------- pool

TEST(Runtime, PoolRunsWorkInParallel) {
  EXPECT_GE(thread_count(), 2u);
  // Two handlers that each wait for the other can only both finish on two
  // threads at once.
  std::atomic<int> arrived{0};
  auto meet = [&arrived] {
    arrived.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (arrived.load() < 2) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  auto a = asio::post(executor(), asio::use_future(meet));
  auto b = asio::post(executor(), asio::use_future(meet));
  EXPECT_TRUE(get_or_abort(a, "first handler"));
  EXPECT_TRUE(get_or_abort(b, "second handler"));
}

// Later tests (and later repeats) use the pool again, so this one leaves a
// working pool behind.
TEST(Runtime, ShutdownThenExecutorStartsAFreshPool) {
  const auto gen = generation();
  auto old_ex = executor();
  EXPECT_TRUE(make_strand().get_inner_executor() == old_ex);

  shutdown();
  shutdown();
  auto new_ex = executor();
  EXPECT_FALSE(new_ex == old_ex);
  EXPECT_TRUE(make_strand().get_inner_executor() == new_ex);
  EXPECT_EQ(generation(), gen) << "only a fork starts a new generation";

  // The new pool runs coroutines and primitives end to end.
  auto stop = StopSignal::create();
  auto waiting = asio::co_spawn(make_strand(), stop->async_wait(use_awaitable), asio::use_future);
  stop->fire();
  EXPECT_TRUE(get_or_abort(waiting, "wait on the fresh pool"));
}

// A forked child has none of the parent's threads: its first use of the run
// time must start a pool of its own and a new generation.
TEST(Runtime, ForkedChildGetsAWorkingPool) {
#ifdef TOVIK_TEST_ASAN
  // This ASan's allocator takes no locks around fork(): a lock a pool thread
  // held at that moment stays held in the child, whose new threads then
  // block on their first allocation.
  GTEST_SKIP() << "fork() with live threads is not safe under this AddressSanitizer";
#endif
  (void)executor();
  const auto parent_gen = generation();
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(10);
    int code = 0;
    if (generation() != parent_gen + 1) code |= 1;
    auto stop = StopSignal::create();
    auto waiting = asio::co_spawn(make_strand(), stop->async_wait(use_awaitable), asio::use_future);
    stop->fire();
    if (waiting.wait_for(5s) != std::future_status::ready || !waiting.get()) code |= 2;
    // No destructors, no atexit: the parent's gtest state is not ours.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: generation not bumped; bit 2: pool did not run work";
  EXPECT_EQ(generation(), parent_gen) << "the parent's generation changed";
}

}  // namespace
}  // namespace tovik::rt
