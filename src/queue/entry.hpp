// Small pure helpers of the key schema.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/redis/reply.hpp"
#include "queue/stream_message.hpp"

namespace tovik::queue {

// Backslash before each of * ? [ ] \ so that a SCAN pattern built from the
// prefix matches only this queue's keys.
std::string glob_escape(std::string_view text);

// A stream entry as the server sends it ([id, [field, value, ...]]) read into
// a message of `lane`. Nothing when the entry has no "task_id" field or its
// value is not text (valid UTF-8); the caller leaves such entries alone.
std::optional<StreamMessage> parse_entry(std::string_view lane, const redis::Reply& entry);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace tovik::queue
