-- luacheck: globals redis cjson ARGV KEYS
-- Run limits: the core puts this text in front of every script that starts
-- a run, ends one or gives one back, so that each applies the same rules.
-- A job under limits has a descriptor, JSON written when it is enqueued:
--   {prefix}:task:limits:{id}  {"task": name, "rate": [count, window ms],
--                               "key": concurrency key, "max": n}
-- ("rate", or "key" with "max", may be left out). A job without one pays
-- nothing here. The keys of a limit:
--   {prefix}:limit:rate:{task}       zset  starts within the last window,
--                                          scored by their time in ms
--   {prefix}:limit:rate-wait:{task}  zset  jobs given a start that frees,
--                                          scored by when; at most `count`
--   {prefix}:limit:rate-park:{task}  list  jobs in line behind those
--   {prefix}:limit:slots:{key}       set   jobs that hold a slot of the key
--   {prefix}:limit:slot-wait:{key}   list  jobs waiting for a slot
--   {prefix}:limits                  hash  the limits in use, for the tools:
--                                          "rate:<task>" → "<count>/<window ms>",
--                                          "slots:<key>" → "<max>"
-- A list item is the JSON array [lane, id, enqueue time in ms]. Times are
-- the server's: every worker sees the same window.

local lim = {}

-- A job scheduled for a freeing start and not started this long after it
-- was due has gone (aborted, or lost with a server): it no longer keeps a
-- place from the jobs in line.
local lim_stale_ms = 5000

function lim.read(text)
  if not text then return nil end
  local ok, d = pcall(cjson.decode, text)
  if ok and type(d) == 'table' then return d end
  return nil
end

function lim.now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end

-- The first job of a line that still exists (one aborted or expired while
-- it waited is dropped on the way), taken out of the line; nil when none.
local function lim_first(prefix, line)
  while true do
    local item = redis.call('LPOP', line)
    if not item then return nil end
    local ok, job = pcall(cjson.decode, item)
    if ok and type(job) == 'table' and redis.call('EXISTS', prefix .. ':task:data:' .. job[2]) == 1 then
      return job
    end
  end
end

-- A slot of `key` is free: the first job waiting for one goes back to its
-- lane's stream, where any worker reads it.
function lim.wake_slot(prefix, key)
  local job = lim_first(prefix, prefix .. ':limit:slot-wait:' .. key)
  if job then
    redis.call('XADD', prefix .. ':queues:' .. job[1], '*', 'task_id', job[2], 'enqueue_time', job[3])
  elseif redis.call('SCARD', prefix .. ':limit:slots:' .. key) == 0 then
    redis.call('HDEL', prefix .. ':limits', 'slots:' .. key)
  end
end

-- Gives back the slot the job holds, if it holds one; never twice, since
-- the set holds the job once.
function lim.release(prefix, d, id)
  if d == nil or d.key == nil then return end
  if redis.call('SREM', prefix .. ':limit:slots:' .. d.key, id) == 1 then lim.wake_slot(prefix, d.key) end
end

-- A keyed job that does not start now passes its turn on when a slot is
-- free: it may have been woken for that slot.
local function lim_pass_on(prefix, d, id)
  if d.key == nil then return end
  local slots = prefix .. ':limit:slots:' .. d.key
  redis.call('SREM', slots, id)
  if redis.call('SCARD', slots) < (tonumber(d.max) or 1) then lim.wake_slot(prefix, d.key) end
end

-- Schedules a job of the line for when a start frees: into its lane's
-- delayed set, where the promotion moves it to the stream.
local function lim_schedule(prefix, waiting, lane, id, due)
  redis.call('ZADD', waiting, due, id)
  redis.call('ZADD', prefix .. ':queues:delayed:' .. lane, due, id)
end

-- At pickup, before a try is counted: nil, wake when the job starts now
-- (its slot taken, its start logged); else true, wake when it waits (with
-- no slot: one it held goes to the next in line). A
-- job that waits has left its stream: the caller acknowledges the entry.
-- `wake` is { ms from now, lane } of a job scheduled here, for the worker
-- to promote on time, or nil.
function lim.admit(prefix, d, id, lane, entry)
  local call = redis.call
  local enqueued = entry:match('^%d+') or '0'
  if d.key ~= nil then
    -- The slot is taken first and given back when the job may not start:
    -- the common case, a free slot, costs two calls.
    local slots, most = prefix .. ':limit:slots:' .. d.key, tonumber(d.max) or 1
    if call('SADD', slots, id) == 1 then
      local held = call('SCARD', slots)
      if held > most then
        call('SREM', slots, id)
        call('RPUSH', prefix .. ':limit:slot-wait:' .. d.key, cjson.encode({ lane, id, enqueued }))
        call('HSET', prefix .. ':limits', 'slots:' .. d.key, most)
        return true, nil
      end
      -- The first holder lists the key for the tools; the last one to go
      -- with nobody waiting takes it off (lim.wake_slot).
      if held == 1 then call('HSET', prefix .. ':limits', 'slots:' .. d.key, most) end
    end
  end
  local wake
  if d.rate ~= nil then
    local count, window = tonumber(d.rate[1]), tonumber(d.rate[2])
    local log = prefix .. ':limit:rate:' .. d.task
    local waiting = prefix .. ':limit:rate-wait:' .. d.task
    local park = prefix .. ':limit:rate-park:' .. d.task
    local now = lim.now()
    -- A start counts while it is less than a window old.
    call('ZREMRANGEBYSCORE', log, '-inf', now - window)
    local started = call('ZCARD', log)
    if started == 0 then call('HSET', prefix .. ':limits', 'rate:' .. d.task, count .. '/' .. window) end
    -- Without a line (the limit is seldom reached) one call answers for it.
    local lined = call('EXISTS', waiting, park) > 0
    local was_waiting = lined and call('ZREM', waiting, id) == 1
    if lined then call('ZREMRANGEBYSCORE', waiting, '-inf', now - window - lim_stale_ms) end
    if started >= count then
      local scheduled = call('ZCARD', waiting)
      if scheduled < count then
        -- The starts free in the order they were made; the jobs scheduled
        -- already have the first ones.
        local frees = call('ZRANGE', log, started - count + scheduled, started - count + scheduled, 'WITHSCORES')
        local due = tonumber(frees[2]) + window
        lim_schedule(prefix, waiting, lane, id, due)
        wake = { due - now, lane }
      elseif was_waiting then
        call('LPUSH', park, cjson.encode({ lane, id, enqueued }))
      else
        call('RPUSH', park, cjson.encode({ lane, id, enqueued }))
      end
      lim_pass_on(prefix, d, id)
      return true, wake
    end
    -- The start is unique per delivery: a run taken over by another worker
    -- starts again, and counts again.
    call('ZADD', log, now, entry .. ':' .. id)
    call('PEXPIRE', log, window)
    -- This start frees a window from now: the first job in line gets it.
    if lined and call('ZCARD', waiting) < count then
      local job = lim_first(prefix, park)
      if job then
        lim_schedule(prefix, waiting, job[1], job[2], now + window)
        wake = { window, job[1] }
      end
    end
  end
  return nil, wake
end

-- A job found gone at pickup (aborted or expired) waits for nothing: a slot
-- it was woken for goes to the next in line.
function lim.gone(prefix, d, id)
  lim_pass_on(prefix, d, id)
end
