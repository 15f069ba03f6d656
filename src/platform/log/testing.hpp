// Hooks for unit tests only: they bypass the install-once latch so that each
// test can set its own filter and read back what emit writes.
#pragma once

#include <string_view>

namespace tovik::log::detail {

// Sends every later line to fd instead of standard error.
void set_output_fd_for_tests(int fd);

// Installs a filter and colour choice regardless of earlier installs. Returns
// false, changing nothing, when the directives do not parse.
bool install_for_tests(std::string_view directives, bool colour);

// Back to the state before any install: records are discarded and the next
// install() call wins again.
void reset_for_tests();

}  // namespace tovik::log::detail
