// The server-side script texts, embedded from src/scripts at build time.
#pragma once

#include <string_view>

namespace tovik::scripts {
// Each text is declared extern, so it is defined in one other translation unit; a string_view owns
// nothing, and callers join several, as release.cpp does with limits before release, into one
// script text.
extern const std::string_view stage;
extern const std::string_view stage_batch;
extern const std::string_view promote;
extern const std::string_view abort;
extern const std::string_view dead_replay;
extern const std::string_view purge_chunk;
extern const std::string_view reclaim;
extern const std::string_view pickup;
extern const std::string_view settle;
extern const std::string_view put_back;
extern const std::string_view keep;
extern const std::string_view release;
extern const std::string_view settle_batch;
extern const std::string_view stream_fence;
extern const std::string_view pickup_batch;
extern const std::string_view progress;
extern const std::string_view limits;
extern const std::string_view debounce;
extern const std::string_view limit_uses;
extern const std::string_view flow_step;
extern const std::string_view flow_start;
extern const std::string_view flow_read;
extern const std::string_view flow_halt;
}  // namespace tovik::scripts
