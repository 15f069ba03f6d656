// The interface that runs one task, and what it reports back.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tovik::worker {

// `Interrupted` is not an end: the worker's own shutdown stopped the task
// before it finished, so it goes back to its lane as if never picked up.
enum class OutcomeKind : std::uint8_t { Retry, RetryAfter, Done, Failed, Dead, Aborted, Interrupted };

struct ExecOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  std::int64_t delay_ms = 0;
  std::string result;
  std::string task_name;
  // Of a workflow's job: where it stands, for the finishing script.
  std::string step;

  // What every failure of the bridge itself becomes.
  static ExecOutcome empty_failure() { return {}; }
};

// Maps an outcome code and delay to a kind.
inline OutcomeKind kind_of(std::int64_t code, std::int64_t delay_ms) {
  switch (code) {
    case 0: return OutcomeKind::Done;
    case 2: return delay_ms > 0 ? OutcomeKind::RetryAfter : OutcomeKind::Retry;
    case 3: return OutcomeKind::Dead;
    case 4: return OutcomeKind::Aborted;
    case 5: return OutcomeKind::Interrupted;
    default: return OutcomeKind::Failed;
  }
}

class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  // Runs one task. Never fails: every error becomes a Failed outcome. Safe to
  // call from several threads at once; `task_id` and `payload` must stay valid
  // until the returned operation completes.
  virtual boost::asio::awaitable<ExecOutcome> execute(const std::string& task_id, const std::string& payload,
                                                      std::int64_t tries, bool aborted) = 0;
};

}  // namespace tovik::worker
