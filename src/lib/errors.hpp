// The module's two exception types and the single mapping from a Redis
// client error to one of them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "platform/redis/error.hpp"

namespace tovik::lib {

// Created once per process; null until init_exceptions() succeeded.
PyObject* tovik_error();
PyObject* broker_error();
int init_exceptions();

// Sets the Python exception for a Redis client error: BrokerError for I/O
// failures and for states the server passes through (its name and sentence
// as the message, without a script's location), TovikError otherwise, the
// message being the client's text.
void to_py_err(const redis::Error& error);

}  // namespace tovik::lib
