// Shared plumbing of TovikCore's asynchronous methods.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/core.hpp"
#include "lib/shared_conn.hpp"
#include "platform/python/bridge.hpp"
#include "platform/python/guard.hpp"

namespace tovik::lib {

namespace asio = boost::asio;

// Every method reaches its Core through here, so follow_fork runs before each operation.
inline Core& core_of(PyObject* self) {
  Core& core = *reinterpret_cast<CoreObject*>(self)->core;
  core.follow_fork();
  return core;
}

// Runs `body(conn)` (returning awaitable<RResult<T>> or awaitable<OpResult<T>>)
// over the object's shared connection and returns the future.
template <class Body>
PyObject* spawn_with_conn(Core& core, Body body) {
  using Aw = std::invoke_result_t<Body&, const redis::Connection&>;
  using R = typename Aw::value_type;
  using T = typename R::value_type;
  // The lambda captures the connection cell and connection info by value, so the coroutine owns
  // its own shared pointers. T is the body's success type: a body returning
  // awaitable<OpResult<bool>> gives a future that resolves to bool.
  return py::spawn([cell = core.conn_cell, info = core.conn_info,
                    body = std::move(body)]() mutable -> asio::awaitable<py::OpResult<T>> {
    // The connection is looked up for each call. If that fails, its error ends the call before
    // body runs.
    auto conn = co_await shared_conn(cell, info);
    if (!conn) co_return fail(std::move(conn).error());
    auto r = co_await body(*conn);
    // Errors from the body, whether RResult or OpResult, pass through fail into the future.
    if (!r) co_return fail(std::move(r).error());
    co_return std::move(*r);
  });
}

// Method table entries, one family per file.
extern PyMethodDef kMaintenanceMethods[];
extern PyMethodDef kEnqueueMethods[];
extern PyMethodDef kResultMethods[];
extern PyMethodDef kJobRecordMethods[];
extern PyMethodDef kAbortMethods[];
extern PyMethodDef kDeadMethods[];
extern PyMethodDef kOverviewMethods[];
extern PyMethodDef kWorkerMethods[];
extern PyMethodDef kLimitsMethods[];
extern PyMethodDef kReleaseMethods[];
extern PyMethodDef kProgressMethods[];
extern PyMethodDef kWorkflowMethods[];

}  // namespace tovik::lib
