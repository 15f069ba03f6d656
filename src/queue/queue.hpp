// The queue store: lanes, key prefix, the server-side scripts and the share
// state of weighted lanes. It holds no connection; every operation is given
// the one to use. All key names of a queue are built here and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/connection.hpp"
#include "platform/redis/pipeline.hpp"
#include "platform/redis/script.hpp"
#include "queue/facts.hpp"
#include "queue/lanes.hpp"
#include "queue/stream_message.hpp"

namespace tovik::queue {

namespace asio = boost::asio;

inline constexpr std::string_view kGroup = "workers";
// Most delayed tasks one promotion call moves: a backlog that falls due at
// once moves over several producer passes instead of in one long script.
inline constexpr std::int64_t kPromoteBatch = 1000;
// How long a worker stays in the registry after its heartbeat key should
// have expired: readers and writers may disagree on the clock by this much
// before a live worker is dropped from view.
inline constexpr std::int64_t kRegistryGraceMs = 60000;
// How far in the future a result kept without expiry is indexed.
inline constexpr std::int64_t kNoExpiryOffsetMs = 100000000000LL;
// Running tasks the overview reads payloads of, unless told otherwise.
inline constexpr std::int64_t kRunningPage = 100;

struct Scripts {
  redis::Script stage;
  redis::Script stage_batch;
  redis::Script promote;
  redis::Script abort;
  redis::Script dead_replay;
  redis::Script purge_chunk;
  redis::Script reclaim;
  redis::Script put_back;
  redis::Script keep;
  redis::Script settle_batch;
  redis::Script pickup_batch;
  redis::Script debounce;
  redis::Script limit_uses;
  redis::Script flow_start;
  redis::Script flow_read;
  redis::Script flow_halt;
};

// A script's text made of `parts`, one line apart: the functions a script
// shares with others in front of it (limits.lua for every script that
// starts, ends or gives back a run; flow_step.lua for those that end a
// workflow's step, atomically with what it starts; stream_fence.lua for
// the batch scripts that fence and clear stream entries).
std::string script_text(std::initializer_list<std::string_view> parts);

// What became of a task, in the words the settle script builds its
// finishing writes from: a kind and its fields. Kept this short because
// every word costs the server a conversion before the script starts.
class Writes {
 public:
  template <class... A>
  explicit Writes(std::string_view kind, const A&... fields) {
    words_.reserve(1 + sizeof...(A));
    words_.emplace_back(kind);
    (words_.push_back(word(fields)), ...);
  }
  const std::vector<std::string>& words() const { return words_; }
  // A job under run limits: the kind says so, and its descriptor follows.
  void under_limits(std::string descriptor) {
    words_.front() += 'l';
    words_.push_back(std::move(descriptor));
  }

 private:
  static std::string word(std::string_view s) { return std::string(s); }
  static std::string word(const std::string& s) { return s; }
  static std::string word(const char* s) { return s; }
  static std::string word(std::int64_t v) { return std::to_string(v); }

  std::vector<std::string> words_;
};

class Queue {
 public:
  // `lanes` in store order (the configured order reversed); an empty list
  // becomes the single lane "default". `weights` aligned with it, if any.
  // On a Redis Cluster every key carries the name as its hash tag, so that
  // the whole queue lives in one slot and its scripts and transactions stay
  // atomic; standalone key names are left as they always were.
  Queue(std::string_view name, std::vector<std::string> lanes,
        std::optional<std::vector<std::int64_t>> weights, bool cluster = false);

  const std::vector<std::string>& lanes() const { return lanes_; }
  std::size_t lane_count() const { return lanes_.size(); }
  const std::string& prefix() const { return prefix_; }
  bool cluster() const { return cluster_; }
  // PUBLISH, or SPUBLISH on a cluster: a message then goes to the one shard
  // that holds the queue instead of to every node.
  std::string_view publish_command() const { return cluster_ ? "SPUBLISH" : "PUBLISH"; }
  const Scripts& scripts() const { return scripts_; }
  const std::optional<std::vector<std::int64_t>>& weights() const { return weights_; }
  // The lane of a stream key, or null.
  const std::string* lane_of_stream(std::string_view key) const;
  // Position of `lane` in the store order; 0 when it is not one of ours.
  std::size_t lane_index(std::string_view lane) const;

  // Key builders, one per key of the schema.
  std::string stream_key(std::string_view lane) const { return cat(":queues:", lane); }
  std::string delayed_key(std::string_view lane) const { return cat(":queues:delayed:", lane); }
  std::string data_key(std::string_view id) const { return cat(":task:data:", id); }
  std::string retry_key(std::string_view id) const { return cat(":task:retry:", id); }
  std::string abort_key(std::string_view id) const { return cat(":task:abort:", id); }
  std::string result_key(std::string_view id) const { return cat(":task:results:", id); }
  std::string dead_key(std::string_view id) const { return cat(":task:dead:", id); }
  std::string results_index() const { return cat(":index:results", ""); }
  std::string running_set() const { return cat(":index:running", ""); }
  std::string dead_index() const { return cat(":index:dead", ""); }
  std::string abort_channel() const { return cat(":abort:channel", ""); }
  std::string result_channel(std::string_view id) const { return cat(":result:channel:", id); }
  std::string progress_key(std::string_view id) const { return cat(":task:progress:", id); }
  std::string progress_channel(std::string_view id) const { return cat(":progress:channel:", id); }
  std::string health_key(std::string_view worker_id) const { return cat(":health:", worker_id); }
  std::string cron_key() const { return cat(":cron:last", ""); }
  std::string doctor_key(std::string_view worker_id) const { return cat(":doctor:", worker_id); }
  // The delivery whose pickup counted the task's last try.
  std::string pickup_key(std::string_view id) const { return cat(":task:pickup:", id); }
  // Registry of workers: ids scored by when their heartbeat key expires.
  std::string workers_key() const { return cat(":workers", ""); }
  // Registry of lanes that workers have served.
  std::string lanes_key() const { return cat(":lanes", ""); }
  // Prefix the purge script appends "data:", "retry:" or "abort:" and an id to.
  std::string task_key_prefix() const { return cat(":task:", ""); }
  // Run limits (src/scripts/limits.lua): a job's descriptor, the registry
  // of limits in use, and a limit's keys by kind ("rate", "rate-wait",
  // "rate-park", "slots", "slot-wait") and name (task or key).
  std::string limits_key(std::string_view id) const { return cat(":task:limits:", id); }
  std::string limits_registry() const { return cat(":limits", ""); }
  std::string limit_key(std::string_view kind, std::string_view name) const {
    return cat(":limit:", std::string(kind) + ":" + std::string(name));
  }
  std::string debounce_key(std::string_view id) const { return cat(":debounce:", id); }
  // SCAN pattern of the lane streams and delayed sets, for a queue that no
  // worker has registered its lanes of.
  std::string lanes_pattern() const;

  // Client-side operations over a given connection. Text arguments are
  // taken by value: the operations are coroutines that outlive the call.
  using Conn = redis::Connection;
  template <class T>
  using Op = asio::awaitable<redis::RResult<T>>;

  // Enqueue.
  Op<bool> stage(const Conn& conn, StagedTask task, std::int64_t now_ms) const;
  Op<std::vector<bool>> stage_batch(const Conn& conn, std::vector<StagedTask> tasks, std::int64_t now_ms) const;
  // A debounced enqueue (src/scripts/debounce.lua): the id of the job that
  // will run, and whether it is new.
  Op<std::pair<std::string, bool>> debounce(const Conn& conn, StagedTask task, std::string spare_id,
                                            std::int64_t window_ms) const;
  // The run limits in use: per limit, its name ("rate:<task>" or
  // "slots:<key>"), its use now (starts within the window, or slots held)
  // and the jobs waiting on it.
  struct LimitUse {
    std::string name;
    std::string setting;  // "<count>/<window ms>", or the most slots
    std::int64_t used = 0;
    std::int64_t waiting = 0;
  };
  Op<std::vector<LimitUse>> limit_uses(const Conn& conn, std::int64_t most) const;
  // Results and status.
  Op<std::optional<std::string>> result(const Conn& conn, std::string task_id) const;
  Op<std::string> status(const Conn& conn, std::string task_id) const;
  Op<bool> has_result(const Conn& conn, std::string task_id) const;
  Op<TaskInfo> task_info(const Conn& conn, std::string task_id) const;
  Op<std::optional<std::int64_t>> scheduled_at(const Conn& conn, std::string task_id) const;
  // Status, result, payload, tries, due time and dead-letter record at one
  // instant: one transaction (a job's keys share the queue's slot).
  Op<JobRecord> job_record(const Conn& conn, std::string task_id) const;
  // Abort.
  Op<bool> abort(const Conn& conn, std::string task_id, std::string result, std::int64_t result_ttl_ms,
                 std::int64_t now_ms) const;
  // The result an aborter left on the task's abort marker, if it has one.
  Op<std::optional<std::string>> abort_result(const Conn& conn, std::string task_id) const;
  // Dead letters.
  Op<std::int64_t> dead_count(const Conn& conn) const;
  Op<std::vector<DeadTask>> dead_list(const Conn& conn, std::int64_t limit) const;
  Op<std::optional<DeadTask>> dead_get(const Conn& conn, std::string task_id) const;
  Op<bool> dead_replay(const Conn& conn, std::string task_id, std::string payload, std::string lane,
                       std::int64_t now_ms) const;
  Op<bool> dead_delete(const Conn& conn, std::string task_id) const;
  // Maintenance.
  Op<std::vector<PurgedLane>> purge(const Conn& conn, std::vector<std::string> lanes) const;
  Op<std::int64_t> queue_size(const Conn& conn) const;
  Op<Unit> record_cron(const Conn& conn, std::string name, std::string record) const;
  // Status display and diagnostics.
  // Reads payloads of at most `running_limit` running tasks, the lowest ids.
  Op<Overview> overview(const Conn& conn, std::int64_t running_limit = kRunningPage) const;
  // The registered workers whose heartbeat key exists, in registry order.
  Op<std::vector<LiveWorker>> live_workers(const Conn& conn) const;
  // Lane names of the queue as its workers registered them, sorted; a queue
  // that no worker registered is looked up by its lane keys instead.
  Op<std::vector<std::string>> known_lanes(const Conn& conn) const;
  // Whether any key of the queue's schema (registries, indexes, lanes) exists.
  Op<bool> ever_used(const Conn& conn) const;
  // Tasks that stored a result in each of `windows` windows of `window_ms`
  // up to `now_ms`, oldest first; results are indexed by expiry, so the
  // windows are shifted by `result_ttl_ms` (negative: kept without expiry).
  Op<std::vector<std::int64_t>> finished_counts(const Conn& conn, std::int64_t result_ttl_ms, std::int64_t window_ms,
                                                std::int64_t windows, std::int64_t now_ms) const;
  Op<std::vector<DoctorLane>> doctor_lanes(const Conn& conn) const;
  Op<Unit> probe_write(const Conn& conn, std::string worker_id) const;

  // Worker-side operations.
  Op<Unit> ensure_groups(const Conn& conn) const;
  // Whether the worker holds an entry (fetched ahead or running).
  using Holds = std::function<bool(const std::string& entry_id)>;
  // Takes over entries idle for `min_idle_ms` whose consumer has no live
  // heartbeat key, and those under `consumer` itself that it does not hold,
  // scanning the pending list from `cursor` ("0-0" is the start); `cursor`
  // is left where the next call should go on.
  Op<std::int64_t> claim(const Conn& conn, std::string lane, std::string consumer, std::int64_t min_idle_ms,
                         std::int64_t count, std::vector<StreamMessage>& out, std::string& cursor,
                         const Holds& holds) const;
  Op<std::int64_t> read_new(const Conn& conn, std::string lane, std::string consumer, std::int64_t count,
                            std::vector<StreamMessage>& out) const;
  Op<std::vector<StreamMessage>> read_blocking(const Conn& conn, std::vector<std::string> lanes,
                                               std::string consumer, std::int64_t block_ms,
                                               std::int64_t keep) const;
  // Moves at most kPromoteBatch due tasks of the lane into its stream.
  Op<std::int64_t> publish_delayed(const Conn& conn, std::string lane, std::int64_t now_ms) const;
  Op<Unit> requeue(const Conn& conn, std::vector<StreamMessage> messages) const;
  // Puts one entry back at the tail of its stream if `consumer` still holds
  // it (with the delivery count `deliveries`, when given: the run that is
  // put back), taking back a try counted for this delivery; false when it
  // did not.
  Op<bool> put_back(const Conn& conn, StreamMessage msg, std::string consumer,
                    std::optional<std::int64_t> deliveries = std::nullopt) const;
  // Entries held by this worker, grouped by lane, kept from being claimed.
  using EntriesByLane = std::vector<std::pair<std::string, std::vector<std::string>>>;
  Op<Unit> heartbeat(const Conn& conn, std::string worker_id, std::string text, std::int64_t ttl_ms,
                     std::int64_t now_ms, EntriesByLane held) const;
  Op<Unit> clear_heartbeat(const Conn& conn, std::string worker_id) const;
  // Where each lane's scan for stale entries stands, kept by the producer
  // across cycles; lanes whose `skip` entry is set are not scanned this
  // cycle.
  struct ClaimScan {
    std::vector<bool> skip;
    std::vector<std::string> cursor;
    explicit ClaimScan(std::size_t lanes) : skip(lanes, false), cursor(lanes, "0-0") {}
  };
  // The multi-lane fetch of one producer cycle; lowers `room` as it goes.
  Op<std::vector<StreamMessage>> read_batch(const Conn& conn, std::string consumer, std::vector<std::int64_t>& room,
                                            std::int64_t budget, std::int64_t min_idle_ms, ClaimScan& scan,
                                            const Holds& holds) const;
  // Splits n by the weights over the persistent share state (apportion).
  std::vector<std::int64_t> shares(const std::vector<std::int64_t>& weights, std::int64_t n) const;

  // Per-task operations of the consumers.
  // The pickup of one delivered entry (made in a batch, see finish_batch):
  // the try count (once per delivery, so that a pickup sent again after a
  // lost reply counts nothing more), the running mark, the payload and its
  // abort marker. `owned` is false when the entry is no longer pending
  // under this worker; nothing was done then.
  struct Pickup {
    bool owned = false;
    std::int64_t deliveries = 0;
    std::int64_t tries = 0;
    std::optional<std::string> payload;
    bool aborted = false;
    // A job under run limits: its descriptor, for the finishing.
    std::optional<std::string> limits;
    // The limits did not let it start: it waits in a limit's line, its
    // entry gone, no try counted.
    bool waits = false;
    // A job the pickup scheduled for when a run limit frees: its lane's
    // delayed set falls due in `wake_in_ms`.
    std::optional<std::string> wake_lane;
    std::int64_t wake_in_ms = 0;
  };
  struct Finish {
    std::string result;
    std::int64_t result_ttl_ms = 0;
    std::int64_t now_ms = 0;
    bool dead = false;
    std::string payload;  // for the dead-letter record
    std::string step;     // of a workflow's job: where it stands (flow_step.lua)
  };
  // The finishing writes of a task: given up unrun, retried later, or
  // completed (and perhaps dead-lettered).
  Writes discard_writes(const StreamMessage& msg) const;
  Writes retry_writes(const StreamMessage& msg, std::int64_t due_ms) const;
  Writes complete_writes(const StreamMessage& msg, const Finish& finish) const;
  // What became of a task's finishing writes. Applied: a write that failed
  // at run time (a key of the wrong type) does not stop the others;
  // `refused` names each such command and its error. Gone: the entry was no
  // longer pending (settled already, by an earlier attempt whose reply was
  // lost or by another worker). TakenOver: another consumer, or a later
  // delivery, holds it. Nothing is written in those two cases.
  enum class Settled { Applied, Gone, TakenOver };
  struct Finished {
    Settled settled = Settled::Applied;
    std::vector<std::string> refused;
  };
  // Applies `writes` only while `consumer` still holds the delivery
  // `deliveries` of the entry.
  Op<Finished> finish(const Conn& conn, const StreamMessage& msg, std::string consumer, std::int64_t deliveries,
                      const Writes& writes) const;
  // One task's part in a batch of finishings: the delivery it ran under and
  // its writes, and the message, if any, whose pickup goes out in the same
  // write. A pickup alone has no writes (and no `msg`): its `finished` is
  // then meaningless. The pointers must stay valid until the batch returns.
  struct Settling {
    const StreamMessage* msg = nullptr;
    std::int64_t deliveries = 0;
    const Writes* writes = nullptr;
    const StreamMessage* next = nullptr;
  };
  struct SettlingOutcome {
    redis::RResult<Finished> finished;
    // Set when the settling carried a next message.
    std::optional<redis::RResult<Pickup>> picked;
  };
  // The finishings of several tasks in one script call, each fenced as
  // `finish` fences one, and the pickups they carry in a second call of the
  // same write. One outcome per settling, in order.
  asio::awaitable<std::vector<SettlingOutcome>> finish_batch(const Conn& conn, std::string consumer,
                                                             std::vector<Settling> batch) const;

 private:
  // EVALSHA of `script`; on a cluster the keys it touches are declared, so
  // that the server routes it and checks them before it runs (a slot being
  // migrated then answers with a redirect instead of a script that fails
  // half-way). Standalone calls keep passing every argument in ARGV.
  template <class... K>
  redis::Command script_call(const redis::Script& script, const K&... keys) const {
    if (!cluster_) return script.invocation(0);
    auto call = script.invocation(static_cast<std::int64_t>(sizeof...(K)));
    call.args(keys...);
    return call;
  }

  // EVALSHA of a script that works on many tasks: on a cluster every key
  // it touches is declared, as script_call does for one task.
  redis::Command batch_call(const redis::Script& script, const std::vector<std::string>& keys) const {
    if (!cluster_) return script.invocation(0);
    auto call = script.invocation(static_cast<std::int64_t>(keys.size()));
    for (const auto& k : keys) call.arg(k);
    return call;
  }
  // The settlings of `batch` listed in `order` (indices), in that order.
  redis::Command settle_batch_call(const std::vector<Settling>& batch, const std::vector<std::size_t>& order,
                                   const std::string& consumer) const;
  redis::Command pickup_batch_call(const std::vector<const StreamMessage*>& messages,
                                   const std::string& consumer) const;


  std::string cat(std::string_view middle, std::string_view tail) const {
    std::string s;
    s.reserve(prefix_.size() + middle.size() + tail.size());
    s += prefix_;
    s += middle;
    s += tail;
    return s;
  }

  bool cluster_;
  std::string prefix_;
  std::vector<std::string> lanes_;
  std::optional<std::vector<std::int64_t>> weights_;
  std::map<std::string, std::string, std::less<>> stream_map_;
  Scripts scripts_;
  mutable std::mutex share_mutex_;
  mutable std::vector<ShareCredit> share_current_;

 public:
  // A worker known to be dead (its supervisor saw it exit) need not wait
  // out the idle timeout: everything it held goes back at once, and a task
  // it was running gets a death record saying why, for the next pickup.
  std::string died_key(std::string_view id) const { return cat(":task:died:", id); }
  struct Released {
    std::int64_t handed_back = 0;   // entries put back at the tails of their streams
    std::int64_t were_running = 0;  // of which a consumer had started
  };
  struct WorkerDeath {
    std::string worker_id;
    std::int64_t tries = 0;  // the try count of the run that never reported
    std::string reason;      // how the process ended, or empty
    std::int64_t at_ms = 0;
  };
  // `died` false: the worker is alive and hands back what a lost connection
  // left unsettled; its runs reported, so their tries are taken back.
  Op<Released> release_worker(const Conn& conn, std::string worker_id, std::string reason, bool died,
                              std::int64_t now_ms) const;
  Op<std::optional<WorkerDeath>> worker_death(const Conn& conn, std::string task_id) const;

  // Workflows: the flow_start, flow_read and flow_halt scripts, given the key prefix
  // and the workflow's id ahead of `args`; each reply is a list of lists.
  enum class FlowScript { Start, Read, Halt };
  Op<std::vector<std::vector<std::string>>> flow_call(const Conn& conn, FlowScript which, std::string flow_id,
                                                      std::vector<std::string> args) const;
};

}  // namespace tovik::queue
