// Which of the 16384 hash slots of a Redis Cluster a key belongs to: CRC16
// (XMODEM) of the key, or of its hash tag, the text between the first '{'
// and the next '}' when that text is not empty.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovik::redis {

inline constexpr std::uint16_t kSlotCount = 16384;

std::uint16_t key_slot(std::string_view key);

}  // namespace tovik::redis
