-- luacheck: globals redis ARGV KEYS
-- The pickups of several delivered entries in one call, each exactly as
-- the pickup script makes it for one: the try counted once per delivery,
-- the task marked running, its payload and abort marker read.
-- ARGV[1]  group            "workers"
-- ARGV[2]  consumer         the worker's id
-- ARGV[3]  running set      {prefix}:index:running
-- ARGV[4]  pickup key ttl in ms
-- ARGV[5…] per entry, seven words: stream key, entry id, task id, retry
--          key, pickup key, data key, abort key
-- Reply: one element per entry, in order: {} when the entry is not pending
-- under the consumer; else { deliveries, tries, payload or false, 1 when
-- aborted else 0 }.

local call = redis.call
local group, me, running, ttl = ARGV[1], ARGV[2], ARGV[3], ARGV[4]

local function pickup(stream, entry, id, retry_key, pickup_key, data_key, abort_key)
  local pending = call('XPENDING', stream, group, entry, entry, 1)
  if #pending == 0 or pending[1][2] ~= me then return {} end
  local deliveries = pending[1][4]
  -- A pickup sent again after its reply was lost finds its own delivery
  -- recorded and does not count the try a second time.
  local delivery = entry .. ' ' .. deliveries
  local tries
  if call('SET', pickup_key, delivery, 'PX', ttl, 'GET') == delivery then
    tries = tonumber(call('GET', retry_key)) or 0
  else
    tries = call('INCR', retry_key)
  end
  call('SADD', running, id)
  return { deliveries, tries, call('GET', data_key), call('EXISTS', abort_key) }
end

local out = {}
for i = 5, #ARGV, 7 do
  out[#out + 1] = pickup(ARGV[i], ARGV[i + 1], ARGV[i + 2], ARGV[i + 3], ARGV[i + 4], ARGV[i + 5], ARGV[i + 6])
end
return out
