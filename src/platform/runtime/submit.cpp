#include "platform/runtime/submit.hpp"

#include <pthread.h>

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"

namespace tovik::rt {
namespace {

struct Queue {
  std::mutex mutex;
  std::vector<std::unique_ptr<Job>> jobs;
  bool drain_posted = false;
};

Queue* g_queue = new Queue();  // never destroyed: jobs may arrive during exit
std::once_flag g_atfork_once;

void after_fork_in_child() {
  // What the parent had queued belongs to the parent's operations; it is
  // left untouched rather than run or destroyed here.
  g_queue = new Queue();
}

void drain() {
  std::vector<std::unique_ptr<Job>> batch;
  {
    std::lock_guard lock(g_queue->mutex);
    batch.swap(g_queue->jobs);
    g_queue->drain_posted = false;
  }
  for (auto& job : batch) job->run();
}

}  // namespace

void submit_job(std::unique_ptr<Job> job) {
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
  // The pool first: when it cannot start, nothing is queued, and no drain
  // is marked as posted that never will be.
  auto ex = executor();
  bool post = false;
  {
    std::lock_guard lock(g_queue->mutex);
    g_queue->jobs.push_back(std::move(job));
    post = !std::exchange(g_queue->drain_posted, true);
  }
  if (post) asio::post(ex, drain);
}

}  // namespace tovik::rt
