// Which records pass: a parsed filter string such as
// "info,_tovik_core::worker=trace".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace tovik::log {

// Level names are matched case-insensitively: off, error, warn, info, debug,
// trace.
std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // Comma-separated directives, each a bare level (the default for every
  // target) or "target=level". Whitespace around directives, targets and
  // levels is ignored, as are empty directives ("info,"). Returns nullopt when
  // any directive is malformed or there is none at all, so that the caller
  // falls back to its own default instead of half-applying a mistyped
  // filter string. A later directive for the same target replaces an earlier
  // one.
  static std::optional<Filter> parse(std::string_view text);

  // The directive with the longest target that names this target or one of
  // its parent modules ("a" covers "a" and "a::b", not "ab") decides; without
  // one, the bare-level default does. With no default either, the record is
  // off: "_tovik_core::worker=trace" asks for the worker's records only, and
  // silently widening that to everything else would defeat the point.
  Level level_for(std::string_view target) const;

  bool enabled(Level level, std::string_view target) const {
    return level != Level::Off && level <= level_for(target);
  }

  // The most verbose level any directive admits: the cheap pre-check bound.
  Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };

  // Longest target first, so the first match is the narrowest one.
  std::vector<Directive> directives_;
  Level default_ = Level::Off;
};

}  // namespace tovik::log
