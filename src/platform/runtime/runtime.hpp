// The one process-wide run time: a thread pool running every asynchronous
// operation of the core. Created on first use, stopped at interpreter exit,
// and brought back to life in a child process after fork().
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tovik::rt {

namespace asio = boost::asio;

using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// The pool's executor; starts the pool on first call.
Executor executor();

// A new strand on the pool: work that touches one piece of state runs there.
Strand make_strand();

// Bumped in a forked child: objects that cached connections made before the
// fork compare it to know their sockets belong to the parent.
std::uint64_t generation();

// Stops the pool and joins its threads. Safe to call more than once; a later
// executor() starts a fresh pool. Must not be called from a pool thread.
void shutdown();

// Stops the pool for good (interpreter exit): executor() fails from now on,
// so that nothing runs while the interpreter is torn down. reopen() lifts it
// for an interpreter that initialises the module again.
void close();
void reopen();
bool closed();
inline constexpr const char* kClosedText = "the core has shut down: the interpreter is exiting";

// Number of threads the pool runs.
unsigned thread_count();

}  // namespace tovik::rt
