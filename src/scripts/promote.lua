-- luacheck: globals redis ARGV KEYS
-- Move the due delayed tasks of one lane into its stream.
-- ARGV[1]  delayed key          {prefix}:queues:delayed:{lane}
-- ARGV[2]  stream key           {prefix}:queues:{lane}
-- ARGV[3]  now in ms
-- Reply: number of tasks moved.

local call = redis.call
local delayed, stream, now = ARGV[1], ARGV[2], ARGV[3]

-- Runs for every lane on every producer pass; usually nothing is due, and
-- then this one range read is all the work done.
local due = call('ZRANGE', delayed, 0, now, 'BYSCORE', 'WITHSCORES')
local n = #due
if n == 0 then
  return 0
end

call('ZREMRANGEBYSCORE', delayed, 0, now)
-- The score is passed on as the server's own text: the entry carries the due
-- time, not the promotion time, and no round trip through a Lua number can
-- turn it into exponent notation.
for i = 1, n, 2 do
  call('XADD', stream, '*', 'task_id', due[i], 'enqueue_time', due[i + 1])
end
return n / 2
