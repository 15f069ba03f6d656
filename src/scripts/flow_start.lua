-- luacheck: globals redis ARGV KEYS
-- Enqueue a workflow: its record and every job's payload, the first jobs
-- in their lanes. The later jobs wait with their payload stored and no
-- stream entry: the finishing script adds their entries when the jobs
-- they follow end. Nothing is written when any job's id is taken.
-- ARGV[1]  key prefix
-- ARGV[2]  workflow id
-- ARGV[3]  now in ms
-- ARGV[4]  m: how many words of the record follow (field, value, ...)
-- ARGV[5 .. 4+m]  the record
-- then per job: id, payload, lane, score (0: now, else due ms), expire ms
--          (0: none), and 1 to start it now or 0 to leave it waiting
-- Reply: {} when enqueued, { { id } } of a job whose id is taken otherwise.

local call = redis.call
local prefix, now = ARGV[1], ARGV[3]
local task = prefix .. ':task:'
local first = 5 + tonumber(ARGV[4])

for i = first, #ARGV, 6 do
  if call('EXISTS', task .. 'data:' .. ARGV[i]) == 1 then return { { ARGV[i] } } end
end

local record = { 'HSET', prefix .. ':flow:' .. ARGV[2] }
for i = 5, first - 1 do record[#record + 1] = ARGV[i] end
call(unpack(record))

-- Each job's place, "<stage> <member> <workflow id>", outlives its payload:
-- the abort script finds by it the workflow of a waiting job it ends, and
-- the tools that of a job already finished. It lasts as the record does.
for i = 5, first - 2, 2 do
  local stage, member = string.match(ARGV[i], '^id:(%d+):(%d+)$')
  if stage then call('SET', task .. 'flow:' .. ARGV[i + 1], stage .. ' ' .. member .. ' ' .. ARGV[2]) end
end

for i = first, #ARGV, 6 do
  local id, payload, lane, score, expire, start = ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4],
    ARGV[i + 5]
  if start == '1' and expire ~= '0' then
    call('SET', task .. 'data:' .. id, payload, 'PX', expire)
  else
    call('SET', task .. 'data:' .. id, payload)
  end
  call('DEL', task .. 'results:' .. id)
  call('ZREM', prefix .. ':index:results', id)
  if start == '1' then
    if score ~= '0' then
      call('ZADD', prefix .. ':queues:delayed:' .. lane, score, id)
    else
      call('XADD', prefix .. ':queues:' .. lane, '*', 'task_id', id, 'enqueue_time', now)
    end
  end
end
return {}
