/*
 * Builds a queue's fixed state once: the key prefix, the lane list, one script object per
 * operation, a zeroed share credit per lane, and a lookup from stream key back to lane. Several
 * scripts are assembled from shared parts, and the abort script is switched to sharded publish on
 * a cluster.
 */
#include "queue/queue.hpp"

#include <algorithm>

#include "queue/entry.hpp"
#include "queue/script_texts.hpp"

namespace tovik::queue {

namespace {

// The cluster form of a script: its messages go out with SPUBLISH, which
// reaches the subscribers of the queue's own shard.
std::string sharded(std::string_view text, bool cluster) {
  std::string s(text);
  if (!cluster) return s;
  static constexpr std::string_view from = "call('PUBLISH'", to = "call('SPUBLISH'";
  // Each match is replaced in place and the search resumes after the inserted text; only the exact
  // spelling call('PUBLISH' is rewritten.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string script_text(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto part : parts) {
    if (!s.empty()) s += '\n';
    s += part;
  }
  return s;
}

Queue::Queue(std::string_view name, std::vector<std::string> lanes,
             std::optional<std::vector<std::int64_t>> weights, bool cluster)
    : cluster_(cluster),
      prefix_(cluster ? "tovik:{" + std::string(name) + "}" : std::string("tovik:") + std::string(name)),
      lanes_(lanes.empty() ? std::vector<std::string>{"default"} : std::move(lanes)),
      weights_(std::move(weights)),
      scripts_{redis::Script(scripts::stage), redis::Script(scripts::stage_batch),
               redis::Script(scripts::promote),
               redis::Script(sharded(script_text({scripts::limits, scripts::flow_step, scripts::abort}), cluster)),
               redis::Script(scripts::dead_replay), redis::Script(scripts::purge_chunk),
               redis::Script(scripts::reclaim), redis::Script(script_text({scripts::limits, scripts::put_back})),
               redis::Script(scripts::keep), redis::Script(script_text({scripts::limits, scripts::flow_step, scripts::stream_fence, scripts::settle_batch})),
               redis::Script(script_text({scripts::limits, scripts::stream_fence, scripts::pickup_batch})), redis::Script(scripts::debounce),
               redis::Script(scripts::limit_uses), redis::Script(scripts::flow_start),
               redis::Script(scripts::flow_read),
               redis::Script(script_text({scripts::flow_step, scripts::flow_halt}))},
      share_current_(lanes_.size(), 0) {
  // Filled in the body, once prefix_ and lanes_ (with the "default" fallback) are set.
  for (const auto& lane : lanes_) stream_map_.emplace(stream_key(lane), lane);
}

const std::string* Queue::lane_of_stream(std::string_view key) const {
  auto it = stream_map_.find(key);
  return it == stream_map_.end() ? nullptr : &it->second;
}

std::size_t Queue::lane_index(std::string_view lane) const {
  auto it = std::find(lanes_.begin(), lanes_.end(), lane);
  return it == lanes_.end() ? 0 : static_cast<std::size_t>(it - lanes_.begin());
}

// The prefix is escaped so glob characters in the queue name match literally. The trailing *
// matches every lane stream and, through "delayed:", every delayed set.
std::string Queue::lanes_pattern() const { return glob_escape(prefix_) + ":queues:*"; }

}  // namespace tovik::queue
