// Handing work to the pool from a thread outside it (the interpreter's).
//
// Every post from outside may wake a sleeping pool thread, which costs the
// caller a system call and both sides a context switch. Submissions are
// queued instead, and only the one that finds the queue empty posts a
// drain: a burst of calls (asyncio.gather over many operations) wakes the
// pool once, and the drain starts all of them from inside the pool.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace tovik::rt {

class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
};

void submit_job(std::unique_ptr<Job> job);

template <class F>
void submit(F&& f) {
  struct Holder final : Job {
    explicit Holder(F&& fn) : fn(std::forward<F>(fn)) {}
    void run() override { fn(); }
    std::decay_t<F> fn;
  };
  submit_job(std::make_unique<Holder>(std::forward<F>(f)));
}

}  // namespace tovik::rt
