-- luacheck: globals redis ARGV KEYS
-- Move a dead task back into a lane stream.
-- ARGV[1]  dead key             {prefix}:task:dead:{id}
-- ARGV[2]  dead index           {prefix}:index:dead
-- ARGV[3]  task data key        {prefix}:task:data:{id}
-- ARGV[4]  stream key           {prefix}:queues:{lane}
-- ARGV[5]  result key           {prefix}:task:results:{id}
-- ARGV[6]  results index        {prefix}:index:results
-- ARGV[7]  task id
-- ARGV[8]  payload
-- ARGV[9]  now in ms
-- Reply: 1 replayed, 0 no dead task.
--
-- Removal and re-queue happen together so that a replayed task which dies
-- again cannot have its new dead record deleted by this replay.

local call = redis.call
local id = ARGV[7]

-- The run limits the job had (a `limits` field, limits.lua) come back with it.
local limits = redis.pcall('HGET', ARGV[1], 'limits')
if type(limits) ~= 'string' then limits = nil end

-- DEL answers the existence question and does the removal in one command.
if call('DEL', ARGV[1]) == 0 then
  return 0
end
call('ZREM', ARGV[2], id)

-- A task with this id queued meanwhile (a unique task enqueued again) stands
-- in for the replay: no second entry.
if not call('SET', ARGV[3], ARGV[8], 'NX') then
  return 1
end

if limits then
  -- The data key's name with `limits:` for `data:`.
  call('SET', string.sub(ARGV[3], 1, #ARGV[3] - #id - 5) .. 'limits:' .. id, limits)
end
call('DEL', ARGV[5])
call('ZREM', ARGV[6], id)
call('XADD', ARGV[4], '*', 'task_id', id, 'enqueue_time', ARGV[9])
return 1
