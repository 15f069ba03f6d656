#include "platform/log/log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include <unistd.h>

#include "platform/log/filter.hpp"
#include "platform/log/format.hpp"
#include "platform/log/testing.hpp"

namespace tovik::log {

namespace detail {
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

struct Output {
  Filter filter;
  bool colour;
  // Every output ever installed stays reachable from g_created: a thread may
  // still be formatting with a replaced one, and leak checkers stay quiet.
  const Output* previous = nullptr;
};

// Never freed: worker threads can still log while static destructors run at
// interpreter exit, so the output must outlive them.
std::atomic<const Output*> g_output{nullptr};
std::atomic<const Output*> g_created{nullptr};
std::atomic<bool> g_install_latch{false};
std::atomic<int> g_fd{STDERR_FILENO};

void publish(Filter filter, bool colour) {
  auto* output = new Output{std::move(filter), colour};
  output->previous = g_created.exchange(output, std::memory_order_acq_rel);
  g_output.store(output, std::memory_order_release);
  detail::max_level.store(static_cast<std::uint8_t>(output->filter.max_level()),
                          std::memory_order_relaxed);
}

// One write per line and no lock: the kernel keeps a write of up to PIPE_BUF
// bytes whole on a pipe, so threads' lines do not interleave, and no thread can
// be holding a logging lock when the process forks (a child would deadlock on
// its first record). The loop only matters for a signal or a huge line.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Output* output = g_output.load(std::memory_order_acquire);
  return output != nullptr && output->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!maybe_enabled(level)) return;
  const Output* output = g_output.load(std::memory_order_acquire);
  if (output == nullptr || !output->filter.enabled(level, target)) return;

  // Callers log on error paths and may read errno right after.
  const int saved_errno = errno;
  try {
    fmt::memory_buffer line;
    const Record record{
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()),
        level, target, message, std::span<const Field>(fields.begin(), fields.size())};
    format_line(line, record, output->colour);
    write_all(g_fd.load(std::memory_order_relaxed), line.data(), line.size());
  } catch (...) {
    // Losing one line beats an exception escaping from a worker's error path.
  }
  errno = saved_errno;
}

bool install(bool verbose) {
  if (g_install_latch.exchange(true, std::memory_order_acq_rel)) return false;

  std::optional<Filter> filter;
  if (const char* text = std::getenv("TOVIK_LOG")) filter = Filter::parse(text);
  if (!filter) filter = Filter::parse(verbose ? "debug" : "info");

  const bool tty = ::isatty(g_fd.load(std::memory_order_relaxed)) == 1;
  publish(std::move(*filter), colour_wanted(std::getenv("NO_COLOR"), tty));
  return true;
}

bool install_on(int fd, std::string_view directives) {
  // The host's directives are checked even when TOVIK_LOG replaces them: a
  // mistake in them must not hide until the variable is unset.
  std::optional<Filter> filter = Filter::parse(directives);
  if (!filter) return false;
  if (const char* text = std::getenv("TOVIK_LOG")) {
    if (std::optional<Filter> chosen = Filter::parse(text)) filter = std::move(chosen);
  }
  g_install_latch.store(true, std::memory_order_release);
  g_fd.store(fd, std::memory_order_relaxed);
  publish(std::move(*filter), false);
  return true;
}

namespace detail {

void set_output_fd_for_tests(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

bool install_for_tests(std::string_view directives, bool colour) {
  std::optional<Filter> filter = Filter::parse(directives);
  if (!filter) return false;
  publish(std::move(*filter), colour);
  return true;
}

void reset_for_tests() {
  g_output.store(nullptr, std::memory_order_release);
  max_level.store(static_cast<std::uint8_t>(Level::Off), std::memory_order_relaxed);
  g_install_latch.store(false, std::memory_order_release);
}

}  // namespace detail

}  // namespace tovik::log
