-- luacheck: globals redis ARGV KEYS
-- Move the due delayed tasks of one lane into its stream.
-- ARGV[1]  delayed key          {prefix}:queues:delayed:{lane}
-- ARGV[2]  stream key           {prefix}:queues:{lane}
-- ARGV[3]  now in ms; empty for the server's own time (a job a run limit
--          scheduled is due by the server's clock)
-- ARGV[4]  most tasks to move in this call (optional: all due ones when absent)
-- Reply: number of tasks moved.

local call = redis.call
local delayed, stream, now = ARGV[1], ARGV[2], ARGV[3]
if now == '' then
  local t = call('TIME')
  now = tostring(tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
local limit = tonumber(ARGV[4])

-- Runs for every lane on every producer pass; usually nothing is due, and
-- then this one range read is all the work done. A bound keeps one call
-- short, and its reply small, when a large backlog falls due at once; the
-- rest moves on the following passes.
local due
if limit then
  due = call('ZRANGE', delayed, 0, now, 'BYSCORE', 'LIMIT', 0, limit, 'WITHSCORES')
else
  due = call('ZRANGE', delayed, 0, now, 'BYSCORE', 'WITHSCORES')
end
local n = #due
if n == 0 then
  return 0
end

if limit then
  -- Only the members taken: others due at the same score stay for the next
  -- call.
  local members = {}
  for i = 1, n, 2 do
    members[#members + 1] = due[i]
    if #members == 500 then
      call('ZREM', delayed, unpack(members))
      members = {}
    end
  end
  if #members > 0 then
    call('ZREM', delayed, unpack(members))
  end
else
  call('ZREMRANGEBYSCORE', delayed, 0, now)
end
-- The score is passed on as the server's own text: the entry carries the due
-- time, not the promotion time, and no round trip through a Lua number can
-- turn it into exponent notation.
for i = 1, n, 2 do
  call('XADD', stream, '*', 'task_id', due[i], 'enqueue_time', due[i + 1])
end
return n / 2
