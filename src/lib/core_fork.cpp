// A TovikCore used in a child process made by fork(). The child has the
// parent's memory but none of its threads: connections, subscriptions, stop
// signals and locked mutexes in the object's members belong to a run time
// that no longer runs. The child gets fresh members and a fresh run time.
#include "lib/core.hpp"

namespace tovik::lib {
namespace {

// Never destroyed: a destructor could close the parent's sockets' shared
// state, post to the vanished run time, or wait on a lock that one of the
// parent's threads held when the process forked.
template <class T>
void abandon(std::shared_ptr<T> member) {
  new std::shared_ptr<T>(std::move(member));
}

}  // namespace

void Core::follow_fork() {
  const auto now = rt::generation();
  if (generation == now) return;
  generation = now;
  abandon(std::exchange(conn_cell, SharedConnCell::create()));
  abandon(std::exchange(stop, rt::StopSignal::create()));
  abandon(std::shared_ptr<Subscriptions>(std::exchange(subscriptions, make_subscriptions())));
  abandon(std::exchange(metrics, std::make_shared<metrics::Metrics>()));
  abandon(std::shared_ptr<AbortListener>(std::exchange(aborts, std::make_unique<AbortListener>())));
  // The share state's mutex may have been held by a producer of the parent.
  std::vector<std::string> lanes = queue->lanes();
  auto weights = queue->weights();
  abandon(std::exchange(queue, std::make_shared<queue::Queue>(queue_name, std::move(lanes), std::move(weights))));
}

}  // namespace tovik::lib
