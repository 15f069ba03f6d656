/*
 * Tests the logging library in four layers: Filter::parse turns a directive string into per-target
 * levels, format_line renders a Record as one text line, emit writes records that pass the
 * installed filter to a file descriptor, and install/install_on pick the process filter. The
 * output and install fixtures call detail::reset_for_tests before and after each test, so the
 * global logger state one test installs never reaches the next. Output tests point the logger at a
 * pipe and read it back. Most tests are tables where each row is one input plus the expected
 * results, so adding a row adds a case.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/filter.hpp"
#include "platform/log/format.hpp"
#include "platform/log/log.hpp"
#include "platform/log/testing.hpp"

namespace tovik::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_time;
using Micros = std::chrono::microseconds;

// Probe targets for every test. The worker target is the core target followed by "::worker", as
// the formatted lines show, so it is a child module of the core for target matching.
constexpr std::string_view kCore = kCoreTarget;
constexpr std::string_view kWorker = kWorkerTarget;

// ---------------------------------------------------------------- filter

struct Probe {
  // A target to look up in a parsed filter, with the level level_for must return for it.
  std::string_view target;
  Level level;
};

// One filter string to parse. max is the expected max_level(); nullopt means parse must fail, and
// probes are then not checked.
struct FilterCase {
  std::string_view text;
  std::optional<Level> max;  // nullopt: the text must not parse
  std::vector<Probe> probes;
};

// A bare level sets the default for all targets, and "target=level" sets one target. Level names
// ignore case, and whitespace around tokens and empty comma segments are skipped. With only target
// directives, every other target is Off. max_level is the most verbose level across all
// directives, e.g. " warn , _tovik_core::worker = Debug " gives Debug.
TEST(LogFilter, ParsesDirectives) {
  const std::vector<FilterCase> cases = {
      {"info", Level::Info, {{kCore, Level::Info}, {"anything", Level::Info}}},
      {"TRACE", Level::Trace, {{kWorker, Level::Trace}}},
      {"  Debug\t", Level::Debug, {{kCore, Level::Debug}}},
      {"off", Level::Off, {{kCore, Level::Off}}},
      {"_tovik_core::worker=trace", Level::Trace,
       {{kWorker, Level::Trace}, {kCore, Level::Off}, {"other", Level::Off}}},
      {" warn , _tovik_core::worker = Debug ", Level::Debug,
       {{kWorker, Level::Debug}, {kCore, Level::Warn}}},
      {"error,_tovik_core=off", Level::Error, {{kCore, Level::Off}, {"other", Level::Error}}},
      {"info,", Level::Info, {{kCore, Level::Info}}},
      {",,debug,,", Level::Debug, {{kCore, Level::Debug}}},
      // A later directive for the same target replaces the earlier one.
      {"debug,info", Level::Info, {{kCore, Level::Info}}},
      {"_tovik_core=trace,_tovik_core=error", Level::Error, {{kCore, Level::Error}}},
      // Unparsable as a whole: the caller falls back to its default.
      {"", std::nullopt, {}},
      {"   ", std::nullopt, {}},
      {",", std::nullopt, {}},
      {"verbose", std::nullopt, {}},
      {"warning", std::nullopt, {}},
      {"_tovik_core", std::nullopt, {}},
      {"=info", std::nullopt, {}},
      {"_tovik_core=", std::nullopt, {}},
      {"_tovik_core=loud", std::nullopt, {}},
      {"info,bogus", std::nullopt, {}},
      {"a b=info", std::nullopt, {}},
      {"a=b=info", std::nullopt, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter \"" << c.text << "\"");
    const std::optional<Filter> filter = Filter::parse(c.text);
    // ASSERT ends the whole test, not just this row, so the optional is never dereferenced after a
    // parse that went the wrong way.
    ASSERT_EQ(filter.has_value(), c.max.has_value());
    // A failed parse has no levels to check.
    if (!filter) continue;
    EXPECT_EQ(filter->max_level(), *c.max);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->level_for(p.target), p.level) << "target " << p.target;
    }
  }
}

// A directive for target X covers X and anything beginning with "X::". A target that only shares
// leading characters ("_tovik_core_x") is not covered, and neither is a shorter prefix ("_tovik").
TEST(LogFilter, MatchesTargetsAtModuleBoundaries) {
  const std::vector<FilterCase> cases = {
      {"_tovik_core=warn", Level::Warn,
       {{kCore, Level::Warn}, {kWorker, Level::Warn}, {"_tovik_core_x", Level::Off},
        {"_tovik", Level::Off}}},
      {"_tovik_core::worker=debug", Level::Debug,
       {{kCore, Level::Off}, {kWorker, Level::Debug}, {"_tovik_core::worker::x", Level::Debug},
        {"_tovik_core::workers", Level::Off}}},
      {"_tovik=trace", Level::Trace, {{kCore, Level::Off}, {"_tovik::x", Level::Trace}}},
      // The longest matching target decides, whatever the order of directives.
      {"_tovik_core::worker=trace,_tovik_core=warn,info", Level::Trace,
       {{kWorker, Level::Trace}, {kCore, Level::Warn}, {"other", Level::Info}}},
      {"info,_tovik_core=warn,_tovik_core::worker=trace", Level::Trace,
       {{kWorker, Level::Trace}, {kCore, Level::Warn}, {"other", Level::Info}}},
      {"trace,_tovik_core::worker=off", Level::Trace,
       {{kWorker, Level::Off}, {kCore, Level::Trace}}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter \"" << c.text << "\"");
    const std::optional<Filter> filter = Filter::parse(c.text);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->max_level(), *c.max);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(filter->level_for(p.target), p.level) << "target " << p.target;
    }
  }

  // enabled passes a record whose level is at or above the target's level in severity, so "info"
  // lets Error and Info through but not Debug.
  const Filter filter = *Filter::parse("info");
  EXPECT_TRUE(filter.enabled(Level::Error, kCore));
  EXPECT_TRUE(filter.enabled(Level::Info, kCore));
  EXPECT_FALSE(filter.enabled(Level::Debug, kCore));
  // "Off" is a filter setting, never the level of a record.
  EXPECT_FALSE(filter.enabled(Level::Off, kCore));
}

// ---------------------------------------------------------------- format

const sys_time<Micros> kSampleTime = sys_days{std::chrono::year{2026} / 12 / 13} + 32min + 53s +
                                     123456us;

// Formats one record into a memory buffer and returns it as a string. colour switches the terminal
// escape sequences on or off.
std::string line_of(const Record& record, bool colour) {
  fmt::memory_buffer out;
  format_line(out, record, colour);
  return fmt::to_string(out);
}

// Layout: timestamp, level right-aligned in five columns, target, colon, message, then
// space-separated key=value fields and a newline. With colour, the padded level and the target are
// each wrapped in an escape sequence and a reset. The padding space of WARN and INFO sits inside
// the coloured part.
TEST(LogFormat, Lines) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    bool colour;
    std::string_view expected;
  };
  // The fields row covers each value kind: text, int, the largest uint64, a negative int64, both
  // bools, and an empty string, which prints as "empty=" with nothing after it.
  const std::vector<Case> cases = {
      {Level::Error, kCore, "tovik a", {}, false,
       "2026-12-13T00:32:53.123456Z ERROR _tovik_core: tovik a\n"},
      {Level::Warn, kCore, "tovik a", {}, false,
       "2026-12-13T00:32:53.123456Z  WARN _tovik_core: tovik a\n"},
      {Level::Info, kCore, "tovik a", {}, false,
       "2026-12-13T00:32:53.123456Z  INFO _tovik_core: tovik a\n"},
      {Level::Debug, kWorker, "tovik a", {}, false,
       "2026-12-13T00:32:53.123456Z DEBUG _tovik_core::worker: tovik a\n"},
      {Level::Trace, kWorker, "tovik a", {}, false,
       "2026-12-13T00:32:53.123456Z TRACE _tovik_core::worker: tovik a\n"},
      {Level::Info,
       kWorker,
       "tovik worker started",
       {{"worker_id", "w-1"},
        {"concurrency", 4},
        {"prefetch", std::uint64_t{18446744073709551615u}},
        {"delta", std::int64_t{-5}},
        {"burst", true},
        {"quiet", false},
        {"empty", ""}},
       false,
       "2026-12-13T00:32:53.123456Z  INFO _tovik_core::worker: tovik worker started "
       "worker_id=w-1 concurrency=4 prefetch=18446744073709551615 delta=-5 burst=true "
       "quiet=false empty=\n"},
      {Level::Error, kCore, "tovik a", {}, true,
       "2026-12-13T00:32:53.123456Z \x1b[31mERROR\x1b[0m \x1b[2m_tovik_core\x1b[0m: tovik a\n"},
      {Level::Warn, kCore, "tovik a", {}, true,
       "2026-12-13T00:32:53.123456Z \x1b[33m WARN\x1b[0m \x1b[2m_tovik_core\x1b[0m: tovik a\n"},
      {Level::Info, kWorker, "tovik a", {{"n", 1}}, true,
       "2026-12-13T00:32:53.123456Z \x1b[32m INFO\x1b[0m \x1b[2m_tovik_core::worker\x1b[0m: "
       "tovik a n=1\n"},
      {Level::Debug, kCore, "tovik a", {}, true,
       "2026-12-13T00:32:53.123456Z \x1b[34mDEBUG\x1b[0m \x1b[2m_tovik_core\x1b[0m: tovik a\n"},
      {Level::Trace, kCore, "tovik a", {}, true,
       "2026-12-13T00:32:53.123456Z \x1b[35mTRACE\x1b[0m \x1b[2m_tovik_core\x1b[0m: tovik a\n"},
  };
  for (const Case& c : cases) {
    // Every row uses the same fixed time, so only level, target, message, fields and colour vary.
    const Record record{kSampleTime, c.level, c.target, c.message, c.fields};
    EXPECT_EQ(line_of(record, c.colour), c.expected);
  }
}

// Timestamps are UTC with exactly six fractional digits and a trailing Z. Leap days and times
// before the epoch are included.
TEST(LogFormat, Timestamps) {
  const sys_days epoch{};
  const std::vector<std::pair<sys_time<Micros>, std::string_view>> cases = {
      {epoch, "1970-01-01T00:00:00.000000Z"},
      // Just before the epoch: truncating instead of flooring would print
      // 1970-01-01T00:00:00 with a negative fraction.
      {epoch - 1us, "1969-12-31T23:59:59.999999Z"},
      {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 7us,
       "2024-02-29T23:59:59.000007Z"},
      {kSampleTime, "2026-12-13T00:32:53.123456Z"},
  };
  for (const auto& [time, expected] : cases) {
    // The timestamp is everything before the first space of the line.
    const std::string line = line_of(Record{time, Level::Info, kCore, "m", {}}, false);
    EXPECT_EQ(line.substr(0, line.find(' ')), expected);
  }
}

// Colour is wanted only when the output is a tty and NO_COLOR is unset or empty. Any non-empty
// value turns it off, "0" included.
TEST(LogFormat, ColourDecision) {
  struct Case {
    const char* no_color;
    bool tty;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, true, true},  {"", true, true},     {"1", true, false},
      {"0", true, false},     {nullptr, false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(colour_wanted(c.no_color, c.tty), c.colour)
        << "NO_COLOR=" << (c.no_color ? c.no_color : "<unset>") << " tty=" << c.tty;
  }
}

// ---------------------------------------------------------------- output

// Captures what emit writes through a pipe.
class LogOutput : public testing::Test {
 protected:
  // Resets first so no filter is installed, then sends output to the pipe's write end.
  void SetUp() override {
    detail::reset_for_tests();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    detail::set_output_fd_for_tests(write_fd_);
  }

  // Output goes back to stderr before the write end is closed, so the logger is never left
  // pointing at a closed descriptor.
  void TearDown() override {
    detail::set_output_fd_for_tests(STDERR_FILENO);
    detail::reset_for_tests();
    close_writer();
    ::close(read_fd_);
  }

  // Closing more than once is harmless: -1 marks the write end as closed. Closing it is also what
  // lets a blocking reader see end of file.
  void close_writer() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

  // Everything written so far; emit has returned, so its bytes are already in
  // the pipe.
  std::string drain() {
    std::string out;
    char buf[4096];
    // A zero poll timeout means drain returns as soon as the pipe is empty and never blocks. The
    // loop also stops on end of file or a read error.
    pollfd p{read_fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
};

TEST_F(LogOutput, WritesPassingRecordsOnly) {
  // Nothing installed: records are discarded.
  EXPECT_FALSE(maybe_enabled(Level::Error));
  // No filter is installed yet, so even Error is dropped and maybe_enabled reports false.
  emit(Level::Error, kCore, "tovik before install");
  EXPECT_EQ(drain(), "");

  // The second argument turns colour on or off. The worker target is capped at Warn while the
  // others take Info.
  ASSERT_TRUE(detail::install_for_tests("info,_tovik_core::worker=warn", false));
  EXPECT_TRUE(maybe_enabled(Level::Info));
  EXPECT_FALSE(maybe_enabled(Level::Debug));

  emit(Level::Info, kCore, "tovik hello", {{"n", 1}, {"who", "w-1"}});
  // The timestamp varies, so only its shape is matched. The two spaces come from INFO being padded
  // to five columns.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO _tovik_core: tovik hello n=1 who=w-1\n)");
  const std::string written = drain();
  EXPECT_TRUE(std::regex_match(written, line)) << written;

  // Debug is below the default Info, and the worker's Info is below its Warn cap, so neither line
  // is written.
  emit(Level::Debug, kCore, "tovik too verbose");
  emit(Level::Info, kWorker, "tovik worker filtered to warn");
  EXPECT_EQ(drain(), "");

  // Unlike install, the test hook can install again, here with colour on.
  ASSERT_TRUE(detail::install_for_tests("info", true));
  emit(Level::Info, kCore, "tovik in colour");
  EXPECT_NE(drain().find("\x1b[32m INFO\x1b[0m \x1b[2m_tovik_core\x1b[0m: tovik in colour\n"),
            std::string::npos);
}

// The macros must not evaluate their format arguments for a record the filter drops. count() bumps
// a counter, so the counter shows how often the arguments were evaluated.
TEST_F(LogOutput, MacrosSkipFormattingWhenFiltered) {
  ASSERT_TRUE(detail::install_for_tests("info,_tovik_core::worker=trace", false));
  int formatted = 0;
  auto count = [&] { return ++formatted; };

  TOVIK_LOG(Level::Debug, kCore, "tovik {}", count());
  // The field list is wrapped in parentheses because commas inside braces would otherwise split
  // the macro arguments.
  TOVIK_LOG_F(Level::Debug, kCore, ({{"n", 1}}), "tovik {}", count());
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(drain(), "");

  // The worker target allows Trace, so the arguments are evaluated exactly once and the message
  // reads "call 1".
  TOVIK_LOG_F(Level::Trace, kWorker, ({{"n", 1}, {"burst", false}}), "tovik call {}", count());
  const std::string written = drain();
  EXPECT_EQ(formatted, 1);
  EXPECT_NE(written.find("TRACE _tovik_core::worker: tovik call 1 n=1 burst=false\n"),
            std::string::npos)
      << written;
}

// Four threads each write 500 lines with 300 bytes of padding. Every line must arrive whole,
// matching the full pattern, and every (t, i) pair must arrive exactly once.
TEST_F(LogOutput, ConcurrentLinesStayWhole) {
  ASSERT_TRUE(detail::install_for_tests("info", false));
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  const std::string padding(300, 'x');

  std::string received;
  // The reader runs alongside the writers so they never block on a full pipe. It reads until end
  // of file.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        emit(Level::Info, kWorker, "tovik line", {{"t", t}, {"i", i}, {"pad", padding}});
      }
    });
  }
  for (auto& w : writers) w.join();
  // Switching output back to stderr and closing the only write end makes the reader's read return
  // 0, so the join can finish.
  detail::set_output_fd_for_tests(STDERR_FILENO);
  close_writer();
  reader.join();

  const std::regex line(R"(\S+  INFO _tovik_core::worker: tovik line t=(\d+) i=(\d+) pad=x{300})");
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0;
  // Splits on newlines. A line with another thread's bytes mixed in would fail the full-line
  // match.
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string one = received.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // start equal to the size means the data ended on a newline, so no partial line was left over.
  EXPECT_EQ(start, received.size());
  // 4 × 500 = 2000 distinct pairs: no line was lost or repeated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// ---------------------------------------------------------------- install

// install() reads the process environment; each case sets TOVIK_LOG and puts
// the previous value back afterwards.
class LogInstall : public testing::Test {
 protected:
  // Saves TOVIK_LOG so TearDown can put it back, or unset it if it was not set.
  void SetUp() override {
    if (const char* v = std::getenv("TOVIK_LOG")) saved_ = v;
    detail::reset_for_tests();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TOVIK_LOG", saved_->c_str(), 1);
    } else {
      ::unsetenv("TOVIK_LOG");
    }
    detail::reset_for_tests();
  }
  // nullptr unsets the variable rather than setting it empty, which the cases treat as a different
  // input.
  static void set_filter_env(const char* value) {
    if (value) {
      ::setenv("TOVIK_LOG", value, 1);
    } else {
      ::unsetenv("TOVIK_LOG");
    }
  }

  std::optional<std::string> saved_;
};

// TOVIK_LOG is used when it parses. Otherwise the default is Info, or Debug when verbose is set.
TEST_F(LogInstall, ChoosesFilterFromEnvironmentOrVerbosity) {
  struct Case {
    const char* env;
    bool verbose;
    Level core;    // most verbose level enabled for the core's target
    Level worker;  // and for the worker's
  };
  // The third row names only the worker target, so the core target is Off.
  const Case cases[] = {
      {nullptr, false, Level::Info, Level::Info},
      {nullptr, true, Level::Debug, Level::Debug},
      {"_tovik_core::worker=trace", false, Level::Off, Level::Trace},
      {"warn,_tovik_core::worker=debug", true, Level::Warn, Level::Debug},
      // Empty or unparsable: silently back to the verbosity default.
      {"", false, Level::Info, Level::Info},
      {"loud", true, Level::Debug, Level::Debug},
      {"info,_tovik_core=", false, Level::Info, Level::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "TOVIK_LOG=" << (c.env ? c.env : "<unset>")
                                    << " verbose=" << c.verbose);
    // install succeeds only once per reset, so each row resets first.
    detail::reset_for_tests();
    set_filter_env(c.env);
    ASSERT_TRUE(install(c.verbose));
    // For each target, every level up to and including `most` must pass, and every level beyond it
    // must not.
    for (auto [target, most] : {std::pair{kCore, c.core}, std::pair{kWorker, c.worker}}) {
      for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        EXPECT_EQ(enabled(level, target), level <= most)
            << target << " level " << static_cast<int>(level);
      }
    }
    // maybe_enabled(Trace) holds exactly when some target in the installed filter allows Trace.
    EXPECT_EQ(maybe_enabled(Level::Trace), std::max(c.core, c.worker) == Level::Trace);
  }
}

// The first install returns true and fixes the filter. Later calls return false and leave it
// unchanged.
TEST_F(LogInstall, FirstCallWins) {
  set_filter_env(nullptr);
  EXPECT_TRUE(install(true));
  EXPECT_FALSE(install(false));
  EXPECT_TRUE(enabled(Level::Debug, kCore));
  EXPECT_TRUE(maybe_enabled(Level::Debug));

  // A later call does not pick up a changed environment either.
  set_filter_env("error");
  // The Debug level from the first install stays, even with TOVIK_LOG now set to error.
  EXPECT_FALSE(install(false));
  EXPECT_TRUE(enabled(Level::Debug, kWorker));
}

// install_on takes a descriptor and the host's directive string.
TEST_F(LogInstall, InstallOnTakesTheHostsLevelAndReplacesEarlierOutputs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  set_filter_env(nullptr);
  // With TOVIK_LOG unset, the host's "warn" applies.
  ASSERT_TRUE(install_on(fds[1], "warn"));
  EXPECT_TRUE(enabled(Level::Warn, kWorker));
  EXPECT_FALSE(enabled(Level::Info, kCore));
  emit(Level::Warn, kCore, "tovik to the pipe");
  char buf[512];
  // One read is enough because emit has already returned, so the whole line is in the pipe.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  EXPECT_NE(line.find(" WARN _tovik_core: tovik to the pipe\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);  // never colour: a program reads it

  // A later call changes the level; install() no longer replaces it.
  ASSERT_TRUE(install_on(fds[1], "debug"));
  EXPECT_TRUE(enabled(Level::Debug, kCore));
  EXPECT_FALSE(install(false));
  EXPECT_TRUE(enabled(Level::Debug, kCore));

  // Bad directives change nothing, even when TOVIK_LOG would replace them.
  set_filter_env("error");
  // An unparsable host string makes install_on return false, and the Debug filter stays even
  // though TOVIK_LOG=error is set.
  EXPECT_FALSE(install_on(fds[1], "loud"));
  EXPECT_TRUE(enabled(Level::Debug, kCore));
  // TOVIK_LOG wins over the host's level; an unparsable one is ignored.
  ASSERT_TRUE(install_on(fds[1], "debug"));
  EXPECT_FALSE(enabled(Level::Warn, kCore));
  set_filter_env("loud");
  // TOVIK_LOG no longer parses, so the host's "info" applies.
  ASSERT_TRUE(install_on(fds[1], "info"));
  EXPECT_TRUE(enabled(Level::Info, kCore));
  EXPECT_FALSE(enabled(Level::Debug, kCore));

  // Output returns to stderr before the pipe's descriptors are closed.
  detail::set_output_fd_for_tests(STDERR_FILENO);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tovik::log
