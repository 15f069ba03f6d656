-- luacheck: globals redis ARGV KEYS flow_step
-- Mark a task aborted; finish it at once unless a worker runs it.
-- ARGV[1]  result key           {prefix}:task:results:{id}
-- ARGV[2]  task data key        {prefix}:task:data:{id}
-- ARGV[3]  abort key            {prefix}:task:abort:{id}
-- ARGV[4]  retry key            {prefix}:task:retry:{id}
-- ARGV[5]  running set          {prefix}:index:running
-- ARGV[6]  results index        {prefix}:index:results
-- ARGV[7]  task id
-- ARGV[8]  result payload stored for the aborted task, and the marker's value
-- ARGV[9]  marker time to live in ms
-- ARGV[10] result time to live in ms: 0 = do not store, below 0 = no expiry
-- ARGV[11] result channel       {prefix}:result:channel:{id}
-- ARGV[12] abort channel        {prefix}:abort:channel
-- ARGV[13] now in ms
-- ARGV[14..] the delayed key of every lane
-- Reply: 1 accepted, 0 already finished or no such task.

local call = redis.call
local result_key, data_key, abort_key, retry_key = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local id = ARGV[7]

if call('EXISTS', result_key) == 1 then
  return 0
end
if call('EXISTS', data_key) == 0 then
  return 0
end

-- The marker carries the result, so that the worker that stops a running
-- task finishes it with what the aborter asked for.
call('SET', abort_key, ARGV[8], 'PX', ARGV[9])
call('PUBLISH', ARGV[12], id)

-- A running task is finished by the worker that runs it, once it hears the
-- announcement; touching its keys here would race with that worker. A
-- worker's pickup adds the id to the running set before it reads the
-- data, so a task is either seen running here or finds its data gone.
if call('SISMEMBER', ARGV[5], id) == 1 then
  return 1
end

-- Waiting, delayed or in a stream: it ends now. A stream entry cannot be
-- taken out here (only the consumer that reads it may drop it); whoever
-- reads it later finds no data and drops it unrun, however late that is.
for i = 14, #ARGV do
  call('ZREM', ARGV[i], id)
end

-- A job under run limits takes its descriptor with it, and a slot it may
-- have been woken for goes to the next in line.
local prefix = string.sub(data_key, 1, #data_key - #id - #':task:data:')
local limits_key = prefix .. ':task:limits:' .. id
local limits = lim.read(call('GET', limits_key))
if limits ~= nil then
  lim.gone(prefix, limits, id)
  call('DEL', limits_key)
end
call('DEL', data_key, abort_key, retry_key)

local ttl = tonumber(ARGV[10])
if ttl ~= 0 then
  local expires_at
  if ttl > 0 then
    call('SET', result_key, ARGV[8], 'PX', ARGV[10])
    expires_at = tonumber(ARGV[13]) + ttl
  else
    call('SET', result_key, ARGV[8])
    -- Results kept for ever still need an index score; park them far out.
    expires_at = tonumber(ARGV[13]) + 100000000000
  end
  -- %d keeps the score exact integer text; the default number conversion
  -- could fall back to exponent notation.
  call('ZADD', ARGV[6], string.format('%d', expires_at), id)
  call('PUBLISH', ARGV[11], id)
end

-- A workflow's job moves its workflow on as if a worker had settled it
-- aborted: what depends on it must not wait for it for ever.
local place = call('GET', prefix .. ':task:flow:' .. id)
if place then flow_step(prefix, id, ARGV[10], ARGV[8], ARGV[13], '0 ' .. place) end
return 1
