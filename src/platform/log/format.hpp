// The text of one log line, kept apart from the output so that it can be
// checked byte for byte.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace tovik::log {

struct Record {
  std::chrono::sys_time<std::chrono::microseconds> time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Appends "<RFC 3339 UTC time> <LEVEL> <target>: <message>[ name=value]...\n".
// Without colour the line holds no escape byte.
void format_line(fmt::memory_buffer& out, const Record& record, bool colour);

// NO_COLOR set to anything but the empty string turns colour off; otherwise
// colour follows whether the output is a terminal.
bool colour_wanted(const char* no_color, bool output_is_tty);

}  // namespace tovik::log
