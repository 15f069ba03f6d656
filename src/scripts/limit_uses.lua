-- luacheck: globals redis ARGV KEYS
-- The run limits in use (limits.lua) and how much of each is taken, read
-- in one call so that the numbers of one limit belong together.
-- ARGV[1]  key prefix
-- ARGV[2]  most limits to read
-- Reply: per limit { name, setting, used, waiting }: a rate limit
-- "rate:<task>" with setting "<count>/<window ms>" and the starts within
-- the last window; a concurrency key "slots:<key>" with setting "<max>"
-- and the slots held.

local call = redis.call
local prefix, most = ARGV[1], tonumber(ARGV[2])
local t = call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local out = {}
local cursor = '0'
repeat
  local page = call('HSCAN', prefix .. ':limits', cursor, 'COUNT', 100)
  cursor = page[1]
  for i = 1, #page[2], 2 do
    if #out >= most then return out end
    local name, setting = page[2][i], page[2][i + 1]
    local kind, what = name:match('^(%a+):(.*)$')
    if kind == 'rate' then
      local window = tonumber(setting:match('/(%d+)$')) or 0
      local used = call('ZCOUNT', prefix .. ':limit:rate:' .. what, '(' .. (now - window), '+inf')
      local waiting = call('ZCARD', prefix .. ':limit:rate-wait:' .. what)
                      + call('LLEN', prefix .. ':limit:rate-park:' .. what)
      out[#out + 1] = { name, setting, used, waiting }
    elseif kind == 'slots' then
      out[#out + 1] = { name, setting, call('SCARD', prefix .. ':limit:slots:' .. what),
                        call('LLEN', prefix .. ':limit:slot-wait:' .. what) }
    end
  end
until cursor == '0'
return out
