-- luacheck: globals redis ARGV KEYS
-- The finishing writes of several tasks that ended at about the same time,
-- in one call: each task's writes are applied only while the worker still
-- holds the delivery it ran, exactly as the settle script decides for one.
-- ARGV[1]  group            "workers"
-- ARGV[2]  consumer         the worker's id
-- ARGV[3…] per task: stream key, entry id, delivery count, the number of
--          words of its writes, then the writes, each as its number of
--          words and then the words
-- Reply: one element per task, in order: what the settle script replies
-- for it ({ 1, name, error, … }, { 0 } or { -1 }), or the error of a first
-- write that the server refused outright, which then applied nothing of
-- that task.

local call = redis.call
local group, me = ARGV[1], ARGV[2]

local function settle(stream, entry, deliveries, from, to)
  local pending = call('XPENDING', stream, group, entry, entry, 1)
  if #pending == 0 then return { 0 } end
  if pending[1][2] ~= me or pending[1][4] ~= deliveries then return { -1 } end
  local reply, i, first = { 1 }, from, true
  while i <= to do
    local n = tonumber(ARGV[i])
    local r = redis.pcall(unpack(ARGV, i + 1, i + n))
    if type(r) == 'table' and r.err then
      if first then return r end
      reply[#reply + 1] = ARGV[i + 1]
      reply[#reply + 1] = r.err
    end
    first = false
    i = i + n + 1
  end
  return reply
end

local out, i = {}, 3
while i <= #ARGV do
  local size = tonumber(ARGV[i + 3])
  out[#out + 1] = settle(ARGV[i], ARGV[i + 1], tonumber(ARGV[i + 2]), i + 4, i + 3 + size)
  i = i + 4 + size
end
return out
