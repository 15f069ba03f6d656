// Commands per second through ONE managed connection, many callers at once.
//
//   redis_client_bench HOST PORT [SECONDS_PER_CASE] [--server-pid PID] [CASE...]
//
// Sends the same command as `redis-benchmark -t set` (SET key:__rand_int__
// xxx) so that the figures can be set beside that tool's. Each caller is a
// coroutine on its own strand, as a real caller of the pool would be, so the
// hand-offs between strands are part of what is measured. Prints one line per
// case: "<case> <commands/s> <client CPU us/command> <server CPU us/command>".
//
// CPU time per command is printed beside the rate because on a small shared
// machine the rate depends on who else holds the cores, while the CPU spent
// per command does much less. The server's share is read from /proc when its
// pid is given, else printed as -1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/redis/connection.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace redis = tovik::redis;
namespace rt = tovik::rt;
using Clock = std::chrono::steady_clock;

double self_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// utime + stime of another process, from /proc/PID/stat; negative if unknown.
double process_cpu_seconds(long pid) {
  if (pid <= 0) return -1;
  std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces; the fields after it are counted from
  // its closing parenthesis. utime and stime are fields 14 and 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The key and 3-byte value redis-benchmark uses for its SET test without -r.
redis::Command set_command() { return redis::Command("SET").arg("key:__rand_int__").arg("xxx"); }

struct BenchCase {
  std::string name;
  int callers;
  // 0: one command per round trip through conn.command(); else conn.pipeline()
  // with this many commands.
  std::size_t pipeline;
};

// One counter per caller, each on its own cache line: a single shared counter
// would bounce between the pool threads on every command and add a cost of
// the benchmark's own to the client's figures.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> n{0};

  void add(std::uint64_t k) { n.store(n.load(std::memory_order_relaxed) + k, std::memory_order_relaxed); }
};

struct Shared {
  explicit Shared(int callers) : counters(static_cast<std::size_t>(callers)) {}

  std::uint64_t commands() const {
    std::uint64_t total = 0;
    for (const auto& c : counters) total += c.n.load(std::memory_order_relaxed);
    return total;
  }

  std::vector<Counter> counters;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<std::string> error;

  void failed(std::string text) {
    std::lock_guard lock(mutex);
    if (!error) error = std::move(text);
    stop.store(true, std::memory_order_relaxed);
  }
};

asio::awaitable<void> caller(redis::Connection conn, std::size_t pipeline, Shared& shared,
                             Counter& done) {
  const auto cmd = set_command();
  if (pipeline == 0) {
    while (!shared.stop.load(std::memory_order_relaxed)) {
      auto r = co_await conn.command(cmd);
      if (!r) co_return shared.failed(r.error().text);
      if (r->str != "OK") co_return shared.failed("unexpected reply: " + r->str);
      done.add(1);
    }
    co_return;
  }
  redis::Pipeline p;
  for (std::size_t i = 0; i < pipeline; ++i) p.add(cmd);
  while (!shared.stop.load(std::memory_order_relaxed)) {
    auto r = co_await conn.pipeline(p);
    if (!r) co_return shared.failed(r.error().text);
    if (r->size() != pipeline) co_return shared.failed("short pipeline reply");
    done.add(pipeline);
  }
}

// The first part of each case is not counted: callers start one after the
// other and the socket buffers fill up before the rate is steady.
constexpr auto kWarmup = std::chrono::milliseconds(300);

struct Figures {
  double commands_per_s;
  double client_cpu_us;  // per command
  double server_cpu_us;  // per command; negative if unknown
};

std::optional<Figures> run_case(const redis::Connection& conn, const BenchCase& c, double seconds,
                                long server_pid) {
  Shared shared(c.callers);
  std::atomic<int> running{c.callers};
  std::promise<void> finished;
  for (int i = 0; i < c.callers; ++i) {
    auto& done = shared.counters[static_cast<std::size_t>(i)];
    asio::co_spawn(rt::make_strand(), caller(conn, c.pipeline, shared, done),
                   [&](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         shared.failed(ex.what());
                       }
                     }
                     if (running.fetch_sub(1, std::memory_order_acq_rel) == 1) finished.set_value();
                   });
  }
  std::this_thread::sleep_for(kWarmup);
  const auto n0 = shared.commands();
  const auto t0 = Clock::now();
  const double cpu0 = self_cpu_seconds();
  const double srv0 = process_cpu_seconds(server_pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto n1 = shared.commands();
  const auto t1 = Clock::now();
  const double cpu1 = self_cpu_seconds();
  const double srv1 = process_cpu_seconds(server_pid);
  shared.stop.store(true);
  finished.get_future().wait();
  if (shared.error) {
    std::fprintf(stderr, "%s: %s\n", c.name.c_str(), shared.error->c_str());
    return std::nullopt;
  }
  const auto n = static_cast<double>(n1 - n0);
  if (n == 0) {
    std::fprintf(stderr, "%s: no command completed\n", c.name.c_str());
    return std::nullopt;
  }
  return Figures{n / std::chrono::duration<double>(t1 - t0).count(), (cpu1 - cpu0) * 1e6 / n,
                 srv0 < 0 || srv1 < 0 ? -1.0 : (srv1 - srv0) * 1e6 / n};
}

template <class T>
T wait_for(asio::awaitable<T> op) {
  std::promise<T> result;
  auto fut = result.get_future();
  asio::co_spawn(rt::executor(), std::move(op), [&](std::exception_ptr e, T value) {
    if (e) {
      result.set_exception(e);
    } else {
      result.set_value(std::move(value));
    }
  });
  return fut.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [SECONDS_PER_CASE] [--server-pid PID] [CASE...]\n",
                 argv[0]);
    return 2;
  }
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const std::vector<BenchCase> all = {
      {"single-c1", 1, 0},      {"single-c16", 16, 0},    {"single-c256", 256, 0},
      {"pipe16-c1", 1, 16},     {"pipe16-c16", 16, 16},   {"pipe100-c1", 1, 100},
      {"pipe100-c16", 16, 100},
  };
  std::vector<BenchCase> chosen;
  long server_pid = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--server-pid") == 0 && i + 1 < argc) {
      server_pid = std::atol(argv[++i]);
      continue;
    }
    for (const auto& c : all) {
      if (c.name == argv[i]) chosen.push_back(c);
    }
  }
  if (chosen.empty()) chosen = all;

  auto info = redis::parse_url(fmt::format("redis://{}:{}/0", argv[1], argv[2]));
  if (!info) {
    std::fprintf(stderr, "%s\n", info.error().text.c_str());
    return 2;
  }
  auto conn = wait_for(redis::Connection::open(*info, redis::ConnectOptions::managed()));
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().text.c_str());
    return 1;
  }

  int status = 0;
  for (const auto& c : chosen) {
    auto f = run_case(*conn, c, seconds, server_pid);
    if (!f) {
      status = 1;
      continue;
    }
    std::printf("%s %.0f %.3f %.3f\n", c.name.c_str(), f->commands_per_s, f->client_cpu_us,
                f->server_cpu_us);
    std::fflush(stdout);
  }
  rt::shutdown();
  return status;
}
