-- luacheck: globals redis ARGV KEYS
-- Stage one task, unless a task with this id already exists.
-- ARGV[1]  task data key        {prefix}:task:data:{id}
-- ARGV[2]  stream key           {prefix}:queues:{lane}
-- ARGV[3]  delayed key          {prefix}:queues:delayed:{lane}
-- ARGV[4]  task id
-- ARGV[5]  payload
-- ARGV[6]  score: 0 for immediate, else the due time in ms
-- ARGV[7]  expire ms: 0 for none
-- ARGV[8]  now in ms
-- ARGV[9]  result key           {prefix}:task:results:{id}
-- ARGV[10] results index        {prefix}:index:results
-- ARGV[11] reset: 1 to drop any stored result, else 0
-- Reply: 1 staged, 0 id exists.

local call = redis.call
local id = ARGV[4]

-- The data key doubles as the "this id is live" lock: SET NX both stores the
-- payload and tells whether the id is queued, delayed or running already.
local stored
if tonumber(ARGV[7]) > 0 then
  stored = call('SET', ARGV[1], ARGV[5], 'NX', 'PX', ARGV[7])
else
  stored = call('SET', ARGV[1], ARGV[5], 'NX')
end
if not stored then
  return 0
end

if tonumber(ARGV[11]) == 1 then
  call('DEL', ARGV[9])
  call('ZREM', ARGV[10], id)
end

-- A positive score in the past still goes through the delayed set, so that
-- the next promotion pass stamps it with its due time.
if tonumber(ARGV[6]) > 0 then
  call('ZADD', ARGV[3], ARGV[6], id)
else
  call('XADD', ARGV[2], '*', 'task_id', id, 'enqueue_time', ARGV[8])
end
return 1
