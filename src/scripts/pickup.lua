-- luacheck: globals redis ARGV KEYS
-- The pickup of one delivered entry: counts the try once per delivery,
-- marks the task running, and reads its payload and abort marker.
-- ARGV[1]  stream key       {prefix}:queues:{lane}
-- ARGV[2]  group            "workers"
-- ARGV[3]  entry id
-- ARGV[4]  consumer         the worker's id
-- ARGV[5]  task id
-- ARGV[6]  retry key        {prefix}:task:retry:{id}
-- ARGV[7]  pickup key       {prefix}:task:pickup:{id}
-- ARGV[8]  running set      {prefix}:index:running
-- ARGV[9]  data key         {prefix}:task:data:{id}
-- ARGV[10] abort key        {prefix}:task:abort:{id}
-- ARGV[11] pickup key ttl in ms
-- Reply: {} when the entry is not pending under the consumer; else
-- { deliveries, tries, payload or nil, 1 when aborted else 0 }.

local call = redis.call
local stream, group, entry, me, id = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local retry_key, pickup_key = ARGV[6], ARGV[7]

local pending = call('XPENDING', stream, group, entry, entry, 1)
if #pending == 0 or pending[1][2] ~= me then return {} end
local deliveries = pending[1][4]

-- A delivery is named by its entry and its delivery count, which every
-- takeover raises. A pickup sent again after its reply was lost finds its
-- own name here and does not count the try a second time.
local delivery = entry .. ' ' .. deliveries
local tries
if call('SET', pickup_key, delivery, 'PX', ARGV[11], 'GET') == delivery then
  tries = tonumber(call('GET', retry_key)) or 0
else
  tries = call('INCR', retry_key)
end
call('SADD', ARGV[8], id)
return { deliveries, tries, call('GET', ARGV[9]), call('EXISTS', ARGV[10]) }
