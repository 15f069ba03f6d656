/*
 * Parses a comma-separated filter string into a default level and per-target directives, then
 * answers lookups against it. parse() rejects the whole string on any bad part and lets a later
 * directive for a target replace an earlier one. It then orders directives longest target first,
 * and level_for() relies on that order so that the first covering directive is the narrowest.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovik::log {
namespace {

constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only a is lowercased, so b must already be lowercase, as the level names are: "INFO" matches
// "info".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A target that "a::b" can be a module path of: "a", "a::b", but not "ab".
bool covers(std::string_view directive_target, std::string_view target) {
  // Directive "a::b" against target "a::bc": the prefix matches but rest is "c", so it does not
  // cover.
  if (!target.starts_with(directive_target)) return false;
  std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Level>, 6> kNames{{
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
  }};
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma, substr(0, npos) takes the rest of the text.
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        filter.default_ = *level;
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        // A target with inner whitespace, such as "a b=info", fails the whole parse.
        if (!level || target.empty() ||
            std::any_of(target.begin(), target.end(), is_space)) {
          return std::nullopt;
        }
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->level = *level;
        } else {
          filter.directives_.push_back({std::string(target), *level});
        }
      }
      // Set only for a non-empty part, so "," or " " parses to nullopt.
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Stable, so targets of equal length keep their order; they are distinct, since duplicates were
  // merged above.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

Level Filter::max_level() const {
  Level most = default_;
  // Relies on the more verbose levels comparing greater, the same order enabled() uses with <=.
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

}  // namespace tovik::log
