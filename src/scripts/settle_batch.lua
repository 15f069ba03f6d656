-- luacheck: globals redis ARGV KEYS flow_step fence
-- The finishings of several tasks that ended at about the same time, in
-- one call: each task's writes are applied only while the worker still
-- holds the delivery it ran (a worker that lost its entry to another must
-- not settle the other's run). The worker sends what became of each task
-- and the keys and commands are built here, and the writes of all held
-- tasks go out together, one command for many tasks where the command
-- takes many: the script runs atomically, so nothing sees the order.
-- ARGV[1]  group            "workers"
-- ARGV[2]  consumer         the worker's id
-- ARGV[3]  key prefix       every key of the queue starts with it
-- ARGV[4]  publish command  PUBLISH, or SPUBLISH on a cluster
-- ARGV[5…] per task: lane, entry id, task id, delivery count, and what
--          became of it, with its words:
--            d                         given up unrun
--            r  due                    retried at `due` (ms)
--            c  ttl score result       completed: the result kept for ttl
--                                      ms (0: not kept, -1: for good),
--                                      listed in the results index at score
--            x  ttl score result now payload
--                                      completed and dead-lettered at now
--            C  ttl score result now step
--                                      completed as a step of a workflow:
--                                      as c, then the workflow moves on
--                                      (flow_step.lua)
--          A kind followed by `l` (`cl`, `rl`, ...) is a job under run
--          limits (limits.lua): one more word after the kind's own, its
--          limits descriptor. The job gives back its slot, and a job that
--          ends takes its descriptor with it.
-- Reply: one element per task, in order: 1 when every write applied,
-- { 1, name, error, … } with a command name and error for each write the
-- server refused (the others applied), 0 when the entry is no longer
-- pending, -1 when another consumer or a later delivery holds it (nothing
-- is written in those two cases), or the error that refused its
-- acknowledgement, which then applied nothing of that task. A plain number
-- rather than a table where it can: the server turns each table of a
-- reply into a reply of its own at a cost.

local call, try = redis.call, redis.pcall
local group, me, prefix, publish = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local task_prefix = prefix .. ':task:'
local words = { d = 0, r = 1, c = 3, x = 5, C = 5 }

local out = {}
-- The batch's tasks by lane, in order of first sight; a task is the index
-- of its first word in ARGV, and `slot` maps it to its element of the
-- reply.
local lanes, by_lane, order, slot = {}, {}, {}, {}
-- The limits descriptor of each task under run limits, by its first word.
local limited = {}

local i = 5
while i <= #ARGV do
  local lane, kind = ARGV[i], ARGV[i + 4]
  local n = words[kind]
  if n == nil and kind:sub(2) == 'l' and words[kind:sub(1, 1)] then
    n = words[kind:sub(1, 1)]
    limited[i] = ARGV[i + 5 + n]
    n = n + 1
  end
  if n == nil then return redis.error_reply('ERR unknown finishing ' .. tostring(kind)) end
  local of_lane = by_lane[lane]
  if of_lane == nil then
    of_lane = { stream = prefix .. ':queues:' .. lane, entries = {}, tasks = {} }
    by_lane[lane] = of_lane
    lanes[#lanes + 1] = lane
  end
  of_lane.entries[#of_lane.entries + 1] = ARGV[i + 1]
  order[#order + 1] = i
  i = i + 5 + n
end

for j = 1, #lanes do
  local lane = lanes[j]
  local of_lane = by_lane[lane]
  of_lane.held, of_lane.taken = fence.held(of_lane.stream, group, me, of_lane.entries)
end
for k = 1, #order do
  local t = order[k]
  local of_lane = by_lane[ARGV[t]]
  local entry = ARGV[t + 1]
  local deliveries = of_lane.held[entry]
  if deliveries == tonumber(ARGV[t + 3]) then
    out[k] = 1
    slot[t] = k
    of_lane.tasks[#of_lane.tasks + 1] = t
  elseif deliveries ~= nil or of_lane.taken[entry] then
    out[k] = -1
  else
    out[k] = 0
  end
end

-- Like the commands of a transaction, a write refused at run time (a key
-- of the wrong type) does not stop the others; each task it was for
-- names it in its reply.
local function refused(tasks, name, err)
  for j = 1, #tasks do
    local t = tasks[j]
    local reply = out[slot[t]]
    if reply == 1 then
      reply = { 1 }
      out[slot[t]] = reply
    end
    reply[#reply + 1] = name
    reply[#reply + 1] = err
  end
end

local function apply(tasks, args)
  local r = try(unpack(args))
  if type(r) == 'table' and r.err then refused(tasks, args[1], r.err) end
  return r
end

local held = {}
for j = 1, #lanes do
  local lane = lanes[j]
  local of_lane = by_lane[lane]
  local tasks = of_lane.tasks
  if #tasks > 0 then
    local ack = { 'XACK', of_lane.stream, group }
    local entries = {}
    for n = 1, #tasks do
      local t = tasks[n]
      ack[n + 3] = ARGV[t + 1]
      entries[n] = ARGV[t + 1]
    end
    local r = try(unpack(ack))
    if type(r) == 'table' and r.err then
      -- Not acknowledged: nothing else of these tasks is written.
      for n = 1, #tasks do
        local t = tasks[n]
        out[slot[t]] = r
      end
    else
      local name, err = fence.clear(of_lane.stream, group, entries)
      if name then refused(tasks, name, err) end
      for n = 1, #tasks do
        held[#held + 1] = tasks[n]
      end
    end
  end
end
if #held == 0 then return out end

local running = { 'SREM', prefix .. ':index:running' }
local gone = { 'DEL' }
local delayed = {}
local completed, results, dead = {}, { 'ZADD', prefix .. ':index:results' }, { 'ZADD', prefix .. ':index:dead' }
local with_result, died, steps = {}, {}, {}
for j = 1, #held do
  local t = held[j]
  local id, kind = ARGV[t + 2], ARGV[t + 4]
  if limited[t] then
    kind = kind:sub(1, 1)
    lim.release(prefix, lim.read(limited[t]), id)
    if kind ~= 'r' then gone[#gone + 1] = task_prefix .. 'limits:' .. id end
  end
  running[#running + 1] = id
  gone[#gone + 1] = task_prefix .. 'pickup:' .. id
  if kind == 'r' then
    local lane = ARGV[t]
    local due = delayed[lane]
    if due == nil then
      due = { tasks = {}, args = { 'ZADD', prefix .. ':queues:delayed:' .. lane } }
      delayed[lane] = due
      delayed[#delayed + 1] = due
    end
    due.tasks[#due.tasks + 1] = t
    due.args[#due.args + 1] = ARGV[t + 5]
    due.args[#due.args + 1] = id
  else
    gone[#gone + 1] = task_prefix .. 'retry:' .. id
    gone[#gone + 1] = task_prefix .. 'abort:' .. id
    if kind ~= 'd' then
      gone[#gone + 1] = task_prefix .. 'data:' .. id
      completed[#completed + 1] = t
      if ARGV[t + 5] ~= '0' then
        with_result[#with_result + 1] = t
        results[#results + 1] = ARGV[t + 6]
        results[#results + 1] = id
      end
      if kind == 'C' then steps[#steps + 1] = t end
      if kind == 'x' then
        -- Whatever the key held before (a record of an earlier death, or
        -- a value of another type that HSET would refuse) gives way.
        gone[#gone + 1] = task_prefix .. 'dead:' .. id
        died[#died + 1] = t
        dead[#dead + 1] = ARGV[t + 8]
        dead[#dead + 1] = id
      end
    end
  end
end

apply(held, running)
apply(held, gone)
for j = 1, #delayed do
  local due = delayed[j]
  apply(due.tasks, due.args)
end
-- The commands of one task each are called as they are, not built as a
-- list first: most tasks go through here.
local function refused_one(t, name, r)
  if type(r) == 'table' and r.err then refused({ t }, name, r.err) end
end
for j = 1, #with_result do
  local t = with_result[j]
  local key, ttl = task_prefix .. 'results:' .. ARGV[t + 2], ARGV[t + 5]
  if ttl == '-1' then
    refused_one(t, 'SET', try('SET', key, ARGV[t + 7]))
  else
    refused_one(t, 'SET', try('SET', key, ARGV[t + 7], 'PX', ttl))
  end
end
if #with_result > 0 then apply(with_result, results) end
for j = 1, #died do
  local t = died[j]
  local id = ARGV[t + 2]
  local record = { 'HSET', task_prefix .. 'dead:' .. id, 'payload', ARGV[t + 9], 'result', ARGV[t + 7],
                   'priority', ARGV[t] }
  -- A replay brings the job's limits back with it.
  if limited[t] then
    record[#record + 1] = 'limits'
    record[#record + 1] = limited[t]
  end
  apply({ t }, record)
end
if #died > 0 then apply(died, dead) end
-- A task's progress lasts as long as its result. Most tasks report none,
-- so one command looks for any before each is given the result's expiry.
local progress = { 'EXISTS' }
for j = 1, #completed do
  local t = completed[j]
  progress[#progress + 1] = task_prefix .. 'progress:' .. ARGV[t + 2]
end
if #progress > 1 and call(unpack(progress)) > 0 then
  for n = 1, #completed do
    local t = completed[n]
    local key, ttl = progress[n + 1], ARGV[t + 5]
    if ttl == '0' then call('DEL', key) elseif ttl == '-1' then call('PERSIST', key) else call('PEXPIRE', key, ttl) end
  end
end
-- Most results have nobody waiting on their channel: one count of the
-- listeners of all of them spares a publish for each. Patterns are not
-- counted by channel, so any pattern subscription means every channel.
if #completed > 0 then
  local channel = prefix .. ':result:channel:'
  local count = { 'PUBSUB', publish == 'SPUBLISH' and 'SHARDNUMSUB' or 'NUMSUB' }
  for j = 1, #completed do count[j + 2] = channel .. ARGV[completed[j] + 2] end
  local every = publish ~= 'SPUBLISH' and call('PUBSUB', 'NUMPAT') > 0
  local listeners = not every and call(unpack(count))
  for j = 1, #completed do
    if every or listeners[2 * j] > 0 then
      local t = completed[j]
      refused_one(t, publish, try(publish, count[j + 2], ARGV[t + 2]))
    end
  end
end
for j = 1, #steps do
  local t = steps[j]
  flow_step(prefix, ARGV[t + 2], ARGV[t + 5], ARGV[t + 7], ARGV[t + 8], ARGV[t + 9])
end
return out
