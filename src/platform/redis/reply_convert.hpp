// Reading replies as the types callers expect; a reply of another type is a
// (non-I/O) error that names what was expected.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/redis/error.hpp"
#include "platform/redis/reply.hpp"

namespace tovik::redis {

RResult<std::int64_t> as_int(const Reply& r);
RResult<double> as_double(const Reply& r);
RResult<std::optional<std::string>> as_opt_bytes(Reply&& r);
RResult<std::string> as_text(Reply&& r);
// Bulk or integer holding an integer (e.g. GET of a counter); nil → nullopt.
RResult<std::optional<std::int64_t>> as_opt_int(const Reply& r);
RResult<std::vector<Reply>> as_array(Reply&& r);  // nil → empty
// Flat [k, v, k, v] or nil → pairs, in order.
RResult<std::vector<std::pair<std::string, std::string>>> as_pairs(Reply&& r);

std::string_view type_name(const Reply& r);

}  // namespace tovik::redis
