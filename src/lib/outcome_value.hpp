// The value a task's Python side ends with, as the worker's outcome.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "worker/exec_outcome.hpp"

namespace tovik::lib {

// Reads an outcome value (code, result, delay[, name[, step]]); on failure
// returns false with `error` holding the extraction error's text. Lock held.
bool parse_outcome(PyObject* value, worker::ExecOutcome& out, std::string& error);

}  // namespace tovik::lib
