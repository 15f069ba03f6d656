-- luacheck: globals redis ARGV KEYS
-- A task's finishing writes, applied only while the worker still holds the
-- delivery it ran: a worker that lost its entry to another must not settle
-- the other's run.
-- ARGV[1]  stream key       {prefix}:queues:{lane}
-- ARGV[2]  group            "workers"
-- ARGV[3]  entry id
-- ARGV[4]  consumer         the worker's id
-- ARGV[5]  delivery count   of the pickup the task ran under
-- ARGV[6…] the writes, each as its number of words and then the words
-- Reply: { 1, name, error, name, error, … } with a command name and error
-- for each write the server refused (the others applied), or { 0 } when
-- the entry is no longer pending, or { -1 } when another consumer or a
-- later delivery holds it; nothing is written in those two cases.

local call = redis.call
local stream, group, entry = ARGV[1], ARGV[2], ARGV[3]

local pending = call('XPENDING', stream, group, entry, entry, 1)
if #pending == 0 then return { 0 } end
if pending[1][2] ~= ARGV[4] or pending[1][4] ~= tonumber(ARGV[5]) then return { -1 } end

-- Like the commands of a transaction, a write refused at run time (a key
-- of the wrong type) does not stop the others. A first write refused
-- outright ends the script with nothing applied.
local reply, i, first = { 1 }, 6, true
while i <= #ARGV do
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
