-- luacheck: globals redis ARGV KEYS
-- A debounced enqueue: the job waiting under this id takes the new
-- arguments and starts a window from now; when none waits (never enqueued,
-- finished, or already started), a new job waits a window. The id itself
-- names the new job unless a started job still holds it; then the new job
-- gets the caller's spare id, and `{prefix}:debounce:{id}` points at it so
-- that the next enqueues of the id find it.
-- ARGV[1]  key prefix        every key of the queue starts with it
-- ARGV[2]  id                the job id the caller asked for
-- ARGV[3]  spare id          a fresh id, for a new job while `id` runs
-- ARGV[4]  payload
-- ARGV[5]  lane
-- ARGV[6]  window in ms
-- ARGV[7]  expire ms of the job's data: 0 for none
-- ARGV[8]  run limits descriptor (limits.lua), or empty
-- Reply: { id of the job that will run, 1 when it is new else 0 }.

local call = redis.call
local prefix, id, spare, payload, lane = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local window, expire, limits = tonumber(ARGV[6]), tonumber(ARGV[7]), ARGV[8]
local pointer = prefix .. ':debounce:' .. id
local running = prefix .. ':index:running'
local delayed = prefix .. ':queues:delayed:' .. lane
local t = call('TIME')
local due = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) + window
local function data(job) return prefix .. ':task:data:' .. job end
local function limits_key(job) return prefix .. ':task:limits:' .. job end

local current = call('GET', pointer) or id
if call('EXISTS', data(current)) == 1 and call('SISMEMBER', running, current) == 0 then
  -- Not started: the new arguments replace the old. A job still in its
  -- window starts a window from now; one already moved to its lane's
  -- stream keeps its turn there.
  call('SET', data(current), payload, 'KEEPTTL')
  if limits ~= '' then call('SET', limits_key(current), limits, 'KEEPTTL') end
  call('ZADD', delayed, 'XX', due, current)
  if current ~= id then call('PEXPIRE', pointer, window + 3600000) end
  return { current, 0 }
end

local job = id
if call('EXISTS', data(id)) == 1 then job = spare end
if expire > 0 then
  call('SET', data(job), payload, 'PX', expire)
  if limits ~= '' then call('SET', limits_key(job), limits, 'PX', expire) end
else
  call('SET', data(job), payload)
  if limits ~= '' then call('SET', limits_key(job), limits) end
end
-- A result of an earlier job of the id is not this one's.
call('DEL', prefix .. ':task:results:' .. job)
call('ZREM', prefix .. ':index:results', job)
call('ZADD', delayed, due, job)
if job == id then
  call('DEL', pointer)
else
  call('SET', pointer, job, 'PX', window + 3600000)
end
return { job, 1 }
