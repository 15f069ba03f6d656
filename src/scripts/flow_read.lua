-- luacheck: globals redis ARGV KEYS
-- Read a workflow's record and its stages' results at one instant.
-- ARGV[1]  key prefix
-- ARGV[2]  workflow id
-- ARGV[3…] what to read, each answered by one list in the reply:
--            *    the record, as field, value, …
--            r<k> the results of stage k's members that ended done, as
--                 member, result, …
--            n<k> how many of them there are, as { count }
--            j<id> job <id>'s place, as { "<stage> <member> <workflow id>" },
--                 or {} when it is no workflow's (or the place expired)

local call = redis.call
local record = ARGV[1] .. ':flow:' .. ARGV[2]
local out = {}
for i = 3, #ARGV do
  local what = ARGV[i]
  if what == '*' then
    out[#out + 1] = call('HGETALL', record)
  elseif string.sub(what, 1, 1) == 'j' then
    local place = call('GET', ARGV[1] .. ':task:flow:' .. string.sub(what, 2))
    out[#out + 1] = place and { place } or {}
  elseif string.sub(what, 1, 1) == 'r' then
    out[#out + 1] = call('HGETALL', record .. ':results:' .. string.sub(what, 2))
  else
    out[#out + 1] = { tostring(call('HLEN', record .. ':results:' .. string.sub(what, 2))) }
  end
end
return out
