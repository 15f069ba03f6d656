/*
 * Builds one log line into a memory buffer: UTC time to the microsecond, a five-wide level column,
 * then the target, the message and name=value fields. With colour, the level is wrapped in its SGR
 * colour and the target is dimmed, each followed by a reset. Without colour, only plain text is
 * written.
 */
#include "platform/log/format.hpp"

#include <iterator>
#include <type_traits>

namespace tovik::log {
namespace {

struct LevelStyle {
  std::string_view column;
  std::string_view sgr;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Error: return {"ERROR", "\x1b[31m"};
    // A leading space pads the level column so every level is five characters wide.
    case Level::Warn: return {" WARN", "\x1b[33m"};
    case Level::Info: return {" INFO", "\x1b[32m"};
    case Level::Debug: return {"DEBUG", "\x1b[34m"};
    case Level::Trace: return {"TRACE", "\x1b[35m"};
    case Level::Off: break;
  }
  return {"  OFF", ""};
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append(fmt::memory_buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

void append_time(fmt::memory_buffer& out, std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  // floor, not a cast: a cast would round times before 1970 towards the epoch
  // and print the wrong day and second.
  const sys_days day = floor<days>(time);
  const year_month_day ymd{day};
  // Because floor was used, time minus its day's midnight is never negative, so hh_mm_ss gets a
  // time of day below 24 h.
  const hh_mm_ss<microseconds> tod{time - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                 tod.seconds().count(), tod.subseconds().count());
}

void append_value(fmt::memory_buffer& out, const Field& field) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          append(out, v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          // Written raw, so a string value appears without quotes or escaping.
          append(out, v);
        } else {
          // Any other alternative of the variant goes through fmt's default formatting.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      field.value);
}

}  // namespace

void format_line(fmt::memory_buffer& out, const Record& record, bool colour) {
  append_time(out, record.time);
  out.push_back(' ');
  const LevelStyle style = style_of(record.level);
  if (colour) {
    append(out, style.sgr);
    append(out, style.column);
    append(out, kReset);
    out.push_back(' ');
    append(out, kDim);
    append(out, record.target);
    append(out, kReset);
  } else {
    append(out, style.column);
    out.push_back(' ');
    append(out, record.target);
  }
  append(out, ": ");
  append(out, record.message);
  for (const Field& field : record.fields) {
    out.push_back(' ');
    append(out, field.name);
    out.push_back('=');
    append_value(out, field);
  }
  out.push_back('\n');
}

bool colour_wanted(const char* no_color, bool output_is_tty) {
  // NO_COLOR="" on a terminal keeps colour, NO_COLOR="1" turns it off, and output that is not a
  // terminal never gets colour.
  return output_is_tty && (no_color == nullptr || *no_color == '\0');
}

}  // namespace tovik::log
