-- luacheck: globals redis ARGV KEYS fence
-- The pickups of several delivered entries in one call, each exactly as
-- the pickup script makes it for one: the try counted once per delivery,
-- the task marked running, its payload and abort marker read. The worker
-- sends each entry's lane and ids; the keys are built here.
-- ARGV[1]  group            "workers"
-- ARGV[2]  consumer         the worker's id
-- ARGV[3]  key prefix       every key of the queue starts with it
-- ARGV[4]  pickup key ttl in ms
-- ARGV[5…] per entry, three words: lane, entry id, task id
-- Reply: for each entry in order, the count of its words and then those
-- words, all in one flat list (the server turns each table of a reply
-- into a reply of its own at a cost): none when the entry is not pending
-- under the consumer; else deliveries, tries, payload or false, 1 when
-- aborted else 0, and for a job under run limits (limits.lua) two more:
-- its descriptor and what to wake (below); or -1, wake when it may not
-- start yet: its entry is acknowledged and deleted, no try counted, and
-- it waits in its limit's line. `wake` is false, or { ms, lane }: a job of
-- that lane's delayed set falls due in ms, for the worker to promote it
-- then.

local call = redis.call
local group, me, prefix, ttl = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local task_prefix = prefix .. ':task:'

local out, running = {}, { 'SADD', prefix .. ':index:running' }
-- Which entries the consumer still holds: one read per lane.
local by_lane, lanes = {}, {}
for i = 5, #ARGV, 3 do
  local entries = by_lane[ARGV[i]]
  if entries == nil then
    entries = {}
    by_lane[ARGV[i]] = entries
    lanes[#lanes + 1] = ARGV[i]
  end
  entries[#entries + 1] = ARGV[i + 1]
end
for j = 1, #lanes do
  local lane = lanes[j]
  by_lane[lane] = fence.held(prefix .. ':queues:' .. lane, group, me, by_lane[lane])
end
-- The payload, abort marker and limits descriptor of every held entry's
-- task: strings all, so one read takes them.
local reads = { 'MGET' }
for i = 5, #ARGV, 3 do
  if by_lane[ARGV[i]][ARGV[i + 1]] ~= nil then
    local id = ARGV[i + 2]
    local n = #reads
    reads[n + 1] = task_prefix .. 'data:' .. id
    reads[n + 2] = task_prefix .. 'abort:' .. id
    reads[n + 3] = task_prefix .. 'limits:' .. id
  end
end
local read = #reads > 1 and call(unpack(reads)) or {}
local at = 0
for i = 5, #ARGV, 3 do
  local entry, id = ARGV[i + 1], ARGV[i + 2]
  local deliveries = by_lane[ARGV[i]][entry]
  if deliveries == nil then
    out[#out + 1] = 0
  else
    -- A pickup sent again after its reply was lost finds its own delivery
    -- recorded and does not count the try a second time.
    local delivery = entry .. ' ' .. string.format('%d', deliveries)
    local pickup_key = task_prefix .. 'pickup:' .. id
    local data, abort, descriptor = read[at + 1], read[at + 2], read[at + 3]
    at = at + 3
    local limits, waits, wake = descriptor and lim.read(descriptor) or nil, nil, nil
    if limits ~= nil then
      if not data then
        lim.gone(prefix, limits, id)
      elseif call('GET', pickup_key) ~= delivery then
        waits, wake = lim.admit(prefix, limits, id, ARGV[i], entry)
      end
    end
    if waits then
      local stream = prefix .. ':queues:' .. ARGV[i]
      call('XACK', stream, group, entry)
      call('XDEL', stream, entry)
      local n = #out
      out[n + 1], out[n + 2], out[n + 3] = 2, -1, wake or false
    else
      local retry_key = task_prefix .. 'retry:' .. id
      local tries
      if call('SET', pickup_key, delivery, 'PX', ttl, 'GET') == delivery then
        tries = tonumber(call('GET', retry_key)) or 0
      else
        tries = call('INCR', retry_key)
      end
      running[#running + 1] = id
      local n = #out
      out[n + 1] = limits ~= nil and 6 or 4
      out[n + 2], out[n + 3], out[n + 4], out[n + 5] = deliveries, tries, data, abort and 1 or 0
      if limits ~= nil then out[n + 6], out[n + 7] = descriptor, wake or false end
    end
  end
end
if #running > 2 then call(unpack(running)) end
return out
