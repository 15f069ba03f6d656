-- luacheck: globals redis ARGV KEYS
-- Puts a delivered entry back at the tail of its stream, unrun, while the
-- worker still holds it: a task its worker's shutdown stopped, or one that
-- was fetched but never started. A try counted for this delivery is taken
-- back: the task did not run, or did not run to its end.
-- ARGV[1]  stream key       {prefix}:queues:{lane}
-- ARGV[2]  group            "workers"
-- ARGV[3]  entry id
-- ARGV[4]  consumer         the worker's id
-- ARGV[5]  task id
-- ARGV[6]  enqueue time in ms
-- ARGV[7]  retry key        {prefix}:task:retry:{id}
-- ARGV[8]  pickup key       {prefix}:task:pickup:{id}
-- ARGV[9]  running set      {prefix}:index:running
-- ARGV[10] delivery count   of the run that is put back; "" for a task
--                           that never started
-- ARGV[11] key prefix       every key of the queue starts with it; a job
--                           under run limits (limits.lua) that ran gives
--                           back its slot
-- Reply: 1 when put back; 0 when the entry is no longer pending under the
-- consumer, which then changes nothing.

local call = redis.call
local stream, group, entry, me, id = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]

local pending = call('XPENDING', stream, group, entry, entry, 1)
if #pending == 0 or pending[1][2] ~= me then return 0 end
if ARGV[10] ~= '' and pending[1][4] ~= tonumber(ARGV[10]) then return 0 end
if call('GET', ARGV[8]) == entry .. ' ' .. pending[1][4] then
  call('DECR', ARGV[7])
  call('DEL', ARGV[8])
  call('SREM', ARGV[9], id)
  if ARGV[11] then
    lim.release(ARGV[11], lim.read(call('GET', ARGV[11] .. ':task:limits:' .. id)), id)
  end
end
call('XADD', stream, '*', 'task_id', id, 'enqueue_time', ARGV[6])
call('XACK', stream, group, entry)
call('XDEL', stream, entry)
return 1
