-- luacheck: globals redis ARGV KEYS
-- Stage many tasks in one call; each is staged unless its id already exists.
-- ARGV[1]  now in ms
-- ARGV[2]  results index        {prefix}:index:results
-- then ten arguments per task, the first group starting at ARGV[3]:
--   +0 task data key            {prefix}:task:data:{id}
--   +1 stream key               {prefix}:queues:{lane}
--   +2 delayed key              {prefix}:queues:delayed:{lane}
--   +3 task id
--   +4 payload
--   +5 score: 0 for immediate, else the due time in ms
--   +6 expire ms: 0 for none
--   +7 result key               {prefix}:task:results:{id}
--   +8 reset: 1 to drop any stored result, else 0
--   +9 run limits descriptor (limits.lua), stored as {prefix}:task:limits:{id}
--      beside the data and with its expiry; empty for a job without limits
-- Reply: array of 1 (staged) / 0 (id exists), one per task, in order.

local call = redis.call
local tonumber = tonumber
local argv = ARGV
local now = argv[1]
local index = argv[2]
local replies = {}
local n = 0

for i = 3, #argv, 10 do
  local data_key, id, payload = argv[i], argv[i + 3], argv[i + 4]
  local expire = argv[i + 6]
  local stored
  if tonumber(expire) > 0 then
    stored = call('SET', data_key, payload, 'NX', 'PX', expire)
  else
    stored = call('SET', data_key, payload, 'NX')
  end
  n = n + 1
  -- An id repeated within the batch finds the key its first copy created.
  if stored then
    if tonumber(argv[i + 8]) == 1 then
      call('DEL', argv[i + 7])
      call('ZREM', index, id)
    end
    local limits = argv[i + 9]
    if limits ~= '' then
      -- The data key's name with `limits:` for `data:`.
      local key = string.sub(data_key, 1, #data_key - #id - 5) .. 'limits:' .. id
      if tonumber(expire) > 0 then
        call('SET', key, limits, 'PX', expire)
      else
        call('SET', key, limits)
      end
    end
    local score = argv[i + 5]
    if tonumber(score) > 0 then
      call('ZADD', argv[i + 2], score, id)
    else
      call('XADD', argv[i + 1], '*', 'task_id', id, 'enqueue_time', now)
    end
    replies[n] = 1
  else
    replies[n] = 0
  end
end
return replies
