-- luacheck: globals redis ARGV KEYS
-- Take over the stale entries of one lane: pending entries idle for at
-- least the minimum whose consumer has no live heartbeat key. Entries under
-- the claimer's own name are only listed: the worker alone knows which of
-- them it still holds, and takes over the others itself.
-- ARGV[1]  stream key           {prefix}:queues:{lane}
-- ARGV[2]  group                "workers"
-- ARGV[3]  consumer             the claiming worker's id
-- ARGV[4]  minimum idle in ms
-- ARGV[5]  scan start           "0-0", or "(" and the last entry examined
-- ARGV[6]  count                at most this many entries are taken over
-- ARGV[7]  scan size            at most this many idle entries are examined
-- ARGV[8]  heartbeat key prefix {prefix}:health:
-- Reply: { next scan start, claimed entries as XCLAIM returns them,
--         ids of idle entries under the claimer's own name }.

local call = redis.call
local stream, group, me, min_idle = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local start, count, scan, health = ARGV[5], tonumber(ARGV[6]), tonumber(ARGV[7]), ARGV[8]

local pending = call('XPENDING', stream, group, 'IDLE', min_idle, start, '+', scan)
local ids, mine, alive = {}, {}, {}
-- Where the next call goes on: past the last entry looked at, or from the
-- start once this call reached the end of the list. Without it, entries
-- held by live workers at the front of a long list would fill every scan
-- and a dead worker's entries further on would never be reached.
local next_start = '0-0'
for i = 1, #pending do
  local id, owner = pending[i][1], pending[i][2]
  if owner == me then
    -- Our own name may hold entries of an earlier run or process with the
    -- same id, beside the ones this worker runs: idle time cannot tell
    -- them apart (an outage stops every beat).
    mine[#mine + 1] = id
  else
    -- A consumer whose key is alive still runs what it holds, however late
    -- its beat or however short our own idle timeout.
    if alive[owner] == nil then
      alive[owner] = call('EXISTS', health .. owner) == 1
    end
    if not alive[owner] then
      ids[#ids + 1] = id
    end
  end
  if #ids + #mine == count then
    if i < #pending or #pending == scan then next_start = '(' .. id end
    break
  end
  if i == scan then next_start = '(' .. id end
end

-- XCLAIM checks the idle time again, and drops entries that were deleted
-- from the stream meanwhile; chunks keep the unpack within Lua's stack.
local claimed = {}
for from = 1, #ids, 500 do
  local got = call('XCLAIM', stream, group, me, min_idle, unpack(ids, from, math.min(from + 499, #ids)))
  for _, e in ipairs(got) do claimed[#claimed + 1] = e end
end
return { next_start, claimed, mine }
