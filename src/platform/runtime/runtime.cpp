#include "platform/runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tovik::rt {
namespace {

// Signals sent to the process (Ctrl-C's SIGINT, SIGTERM) are left to the
// threads Python runs. One taken by a thread of ours would only set the
// interpreter's flag: an event loop without a signal wake-up descriptor
// (asyncio.run's own Ctrl-C handling has none) would see it when its main
// thread next woke for something else, a minute later or never. The faults
// a thread raises itself (SIGSEGV and the like) stay unblocked.
void leave_process_signals_to_python() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<Executor> guard;
  std::vector<std::thread> threads;

  explicit Pool(unsigned n) : ctx(static_cast<int>(n)), guard(ctx.get_executor()) {
    threads.reserve(n);
    try {
      for (unsigned i = 0; i < n; ++i) {
        threads.emplace_back([this] {
          leave_process_signals_to_python();
          ctx.run();
        });
      }
    } catch (const std::system_error& e) {
      // A thread limit: the threads already running are joined (a joinable
      // thread destroyed would end the process), and the caller sees why.
      stop();
      throw std::runtime_error(std::string("could not start the core's threads: ") + e.what());
    }
  }

  void stop() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

std::mutex g_mutex;
std::atomic<Pool*> g_pool{nullptr};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_closed{false};
Pool* g_last = nullptr;  // the latest pool, kept after it stopped
std::once_flag g_atfork_once;

void after_fork_in_child() {
  // The child has the parent's memory but none of its threads; the old pool
  // cannot be stopped or destroyed safely, so it is abandoned on purpose.
  g_pool.store(nullptr, std::memory_order_release);
  g_last = nullptr;
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  new (&g_mutex) std::mutex();
}

Pool& pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  std::lock_guard lock(g_mutex);
  if (g_closed.load(std::memory_order_acquire)) {
    // Pool threads still finishing their handlers while the pool stops get
    // the stopped pool, where what they post never runs; only a caller
    // that never had a pool is told.
    if (g_last != nullptr) return *g_last;
    throw std::runtime_error(kClosedText);
  }
  p = g_pool.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = new Pool(thread_count());
    g_last = p;
    g_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

unsigned thread_count() {
  return std::max(2u, std::thread::hardware_concurrency());
}

Executor executor() { return pool().ctx.get_executor(); }

Strand make_strand() { return asio::make_strand(executor()); }

std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

void close() {
  {
    std::lock_guard lock(g_mutex);
    g_closed.store(true, std::memory_order_release);
  }
  shutdown();
}

bool closed() { return g_closed.load(std::memory_order_acquire); }

void reopen() { g_closed.store(false, std::memory_order_release); }

void shutdown() {
  Pool* p = nullptr;
  {
    std::lock_guard lock(g_mutex);
    p = g_pool.exchange(nullptr, std::memory_order_acq_rel);
  }
  // Stopped but never destroyed: sockets and timers of objects that outlive
  // the pool still refer to its services when they are destroyed. Kept
  // reachable so that leak checkers see it is held on purpose.
  if (p != nullptr) {
    p->stop();
    static std::vector<Pool*>* retired = new std::vector<Pool*>();
    std::lock_guard lock(g_mutex);
    retired->push_back(p);
  }
}

}  // namespace tovik::rt
