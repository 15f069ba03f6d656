-- luacheck: globals redis
-- Reading which delivered entries a consumer still holds, and clearing
-- entries once acknowledged, for a whole batch at a time: the core puts
-- this text in front of the scripts that take up and settle deliveries.
-- A batch's entries of one stream come oldest first, as the worker sends
-- them: ordering ids here would cost more than all the rest. Should they
-- not, the answers stay exact, and only an entry's deletion may wait.

local fence = {}

-- Whether entry id `a` is older than `b`. Ids are "<ms>-<seq>" in
-- decimal without leading zeros, so a shorter time is an older one, and
-- ids whose parts have the same lengths order as text. Converting the
-- parts to numbers would cost far more than the few ids it orders.
function fence.before(a, b)
  local da, db = a:find('-', 1, true), b:find('-', 1, true)
  if da ~= db then return da < db end
  if #a == #b then return a < b end
  local ma, mb = a:sub(1, da), b:sub(1, db)
  if ma ~= mb then return ma < mb end
  return #a < #b
end

-- Rows read at most in one range read: more than this pending under one
-- consumer between a batch's first and last entry is unusual.
local fence_rows = 4096

-- The delivery count of each of `entries` that `me` holds in `stream`, by
-- entry id, from one read for the batch; and, as a set, those another
-- consumer holds. An entry the read leaves out (not held by `me`, or past
-- a read cut short) is looked up on its own, so the answer is exact.
function fence.held(stream, group, me, entries)
  local rows = redis.call('XPENDING', stream, group, entries[1], entries[#entries], fence_rows, me)
  local held, taken = {}, {}
  for j = 1, #rows do
    local row = rows[j]
    held[row[1]] = row[4]
  end
  for j = 1, #entries do
    local e = entries[j]
    if held[e] == nil then
      local row = redis.call('XPENDING', stream, group, e, e, 1)[1]
      if row and row[2] == me then
        held[e] = row[4]
      elseif row then
        taken[e] = true
      end
    end
  end
  return held, taken
end

-- Deletes `entries`, just acknowledged, from `stream`. Entries are
-- delivered in order, so every entry older than the group's oldest pending
-- one was delivered and acknowledged: those go in one trim from the
-- stream's head, whole nodes at a time, and only the entries from that
-- bound on are deleted one by one, each a walk through its node. Returns
-- the name and error of a command the server refused, if one was.
function fence.clear(stream, group, entries)
  local high = entries[#entries]
  local summary = redis.pcall('XPENDING', stream, group)
  if summary.err then return 'XPENDING', summary.err end
  local bound = high
  if summary[2] and fence.before(summary[2], high) then bound = summary[2] end
  local trimmed = redis.pcall('XTRIM', stream, 'MINID', bound)
  if type(trimmed) == 'table' and trimmed.err then return 'XTRIM', trimmed.err end
  local rest = { 'XDEL', stream }
  for j = #entries, 1, -1 do
    local e = entries[j]
    if fence.before(e, bound) then break end
    rest[#rest + 1] = e
  end
  if #rest == 2 then return end
  local r = redis.pcall(unpack(rest))
  if type(r) == 'table' and r.err then return 'XDEL', r.err end
end
