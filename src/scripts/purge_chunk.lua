-- luacheck: globals redis ARGV KEYS
-- Drop one bounded chunk of the work waiting in one lane.
-- ARGV[1]  stream key           {prefix}:queues:{lane}
-- ARGV[2]  delayed key          {prefix}:queues:delayed:{lane}
-- ARGV[3]  group name
-- ARGV[4]  task key prefix      {prefix}:task:
-- ARGV[5]  last stream id to drop; empty to leave the stream alone
-- ARGV[6]  stream chunk: at most this many stream entries
-- ARGV[7]  delayed chunk: at most this many delayed tasks
-- Reply: {stream entries dropped, delayed tasks dropped}.

local call = redis.call
local stream, delayed, group, task_prefix = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local last = ARGV[5]
local stream_chunk = tonumber(ARGV[6])
local delayed_chunk = tonumber(ARGV[7])

local data_prefix = task_prefix .. 'data:'
local retry_prefix = task_prefix .. 'retry:'
local abort_prefix = task_prefix .. 'abort:'

local function forget(id)
  call('DEL', data_prefix .. id, retry_prefix .. id, abort_prefix .. id)
end

local scheduled = 0
if delayed_chunk > 0 then
  local ids = call('ZRANGE', delayed, 0, delayed_chunk - 1)
  scheduled = #ids
  for i = 1, scheduled do
    forget(ids[i])
  end
  -- Atomic with the read above, so the lowest ranks are exactly the members
  -- just taken; removing by rank avoids unpacking them onto the Lua stack.
  if scheduled > 0 then
    call('ZREMRANGEBYRANK', delayed, 0, scheduled - 1)
  end
end

local waiting = 0
if last ~= '' and stream_chunk > 0 and call('EXISTS', stream) == 1 then
  -- Entries the group has delivered are running or prefetched by a worker,
  -- so only those after its last delivered id may go. Without the group
  -- nothing counts as delivered.
  local delivered = '0-0'
  local groups = call('XINFO', 'GROUPS', stream)
  for g = 1, #groups do
    local info = groups[g]
    local name, last_delivered
    for f = 1, #info, 2 do
      local field = info[f]
      if field == 'name' then
        name = info[f + 1]
      elseif field == 'last-delivered-id' then
        last_delivered = info[f + 1]
      end
    end
    if name == group then
      delivered = last_delivered or delivered
      break
    end
  end

  local entries = call('XRANGE', stream, '(' .. delivered, last, 'COUNT', stream_chunk)
  local ids = {}
  for e = 1, #entries do
    local entry = entries[e]
    local fields = entry[2]
    for f = 1, #fields, 2 do
      if fields[f] == 'task_id' then
        forget(fields[f + 1])
      end
    end
    ids[e] = entry[1]
  end
  waiting = #ids
  -- XDEL has no range form; send the ids in slices that stay well inside
  -- the limit of values unpack may push.
  local slice = 1000
  for s = 1, waiting, slice do
    call('XDEL', stream, unpack(ids, s, math.min(s + slice - 1, waiting)))
  end
end

return {waiting, scheduled}
