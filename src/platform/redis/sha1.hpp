// SHA-1, used only to name server-side scripts (EVALSHA), never for security.
#pragma once

#include <string>
#include <string_view>

namespace tovik::redis {

// Lowercase hexadecimal digest, 40 characters.
std::string sha1_hex(std::string_view data);

}  // namespace tovik::redis
