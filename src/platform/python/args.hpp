// Arguments of METH_FASTCALL | METH_KEYWORDS methods, by position or by the
// keyword names of the published text signature, and their conversion to C++
// values. Every failure raises at once and names the argument.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::py {

// Fills out[i] (borrowed, or null when not given) for each name. The first
// `required` names must be present. Returns false with TypeError set.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::initializer_list<const char*> names, std::size_t required, PyObject** out);

// Conversions; on failure they raise (naming `name`) and return nullopt.
// `name` may be null for errors that must not name anything (configuration
// values, whose messages stay the host's own).
std::optional<std::string> to_str(PyObject* obj, const char* name);
std::optional<bool> to_bool(PyObject* obj, const char* name);  // strict bool
std::optional<std::int64_t> to_i64(PyObject* obj, const char* name);
std::optional<std::uint64_t> to_u64(PyObject* obj, const char* name);
// bytes, bytearray or a sequence of integers 0 to 255; a str is refused.
std::optional<std::string> to_bytes(PyObject* obj, const char* name);

// Prefixes the pending exception's message with "argument 'name': ".
void name_argument(const char* name);

}  // namespace tovik::py
