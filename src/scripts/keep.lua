-- luacheck: globals redis ARGV KEYS
-- The heartbeat's hold on the entries a worker runs or has fetched ahead:
-- resets their idle time, so that no other worker takes them over, without
-- counting a delivery. Only entries still pending under the worker: one
-- that another worker took over while this one could not beat stays with
-- its new owner.
-- ARGV[1]  stream key       {prefix}:queues:{lane}
-- ARGV[2]  group            "workers"
-- ARGV[3]  consumer         the worker's id
-- ARGV[4…] entry ids
-- Reply: the number of entries kept.

local call = redis.call
local stream, group, me = ARGV[1], ARGV[2], ARGV[3]
local mine = {}
for i = 4, #ARGV do
  local p = call('XPENDING', stream, group, ARGV[i], ARGV[i], 1)
  if #p == 1 and p[1][2] == me then mine[#mine + 1] = ARGV[i] end
end
-- In chunks that keep the unpack within Lua's stack.
for from = 1, #mine, 500 do
  local args = { stream, group, me, 0 }
  for i = from, math.min(from + 499, #mine) do args[#args + 1] = mine[i] end
  args[#args + 1] = 'JUSTID'
  call('XCLAIM', unpack(args))
end
return #mine
