// The core's log records: a level, a target (the emitting module's path), a
// message and named fields. Until an output is installed a record costs one
// relaxed atomic load and no formatting at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace tovik::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kCoreTarget = "_tovik_core";
inline constexpr std::string_view kWorkerTarget = "_tovik_core::worker";

struct Field {
  std::string_view name;
  std::variant<std::int64_t, std::uint64_t, bool, std::string_view> value;

  Field(std::string_view n, std::int64_t v) : name(n), value(v) {}
  Field(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view n, std::uint64_t v) : name(n), value(v) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(std::string_view(v)) {}
};

namespace detail {
// The most verbose level any directive of the installed filter admits; Off
// while nothing is installed.
extern std::atomic<std::uint8_t> max_level;
}  // namespace detail

// Cheap pre-check: false while no output is installed or the level is filtered
// out for every target.
inline bool maybe_enabled(Level level) {
  return static_cast<std::uint8_t>(level) <=
         detail::max_level.load(std::memory_order_relaxed);
}

// Exact check against the installed filter for this target.
bool enabled(Level level, std::string_view target);

// Writes one record (if it passes the filter) as one line on standard error.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Installs the process-wide output: the filter comes from TOVIK_LOG when set
// and parsable, else "debug" when verbose and "info" otherwise; colour only
// when NO_COLOR is unset or empty and standard error is a terminal. The first
// call wins; later calls change nothing. Returns true when this call installed.
bool install(bool verbose);

// Installs the output on `fd` without colour, for a host that reads the lines
// back and hands them to its own logging: the filter comes from TOVIK_LOG when
// set and parsable, else from `directives`. Unlike install, it replaces any
// earlier output, so that the host can change the level later. Returns false,
// changing nothing, when `directives` do not parse.
bool install_on(int fd, std::string_view directives);

}  // namespace tovik::log

// Formats the message only when the record can pass the filter.
#define TOVIK_LOG(level, target, ...)                                       \
  do {                                                                      \
    if (::tovik::log::maybe_enabled(level) &&                               \
        ::tovik::log::enabled(level, target)) {                             \
      ::tovik::log::emit(level, target, ::fmt::format(__VA_ARGS__));        \
    }                                                                       \
  } while (0)

// Same, with named fields: TOVIK_LOG_F(level, target, ({{"n", 1}}), fmt...)
#define TOVIK_LOG_F(level, target, fields, ...)                             \
  do {                                                                      \
    if (::tovik::log::maybe_enabled(level) &&                               \
        ::tovik::log::enabled(level, target)) {                             \
      ::tovik::log::emit(level, target, ::fmt::format(__VA_ARGS__),         \
                         std::initializer_list<::tovik::log::Field> fields); \
    }                                                                       \
  } while (0)
