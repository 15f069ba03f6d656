-- luacheck: globals redis ARGV KEYS
-- Hand back everything a worker held: each of its pending entries goes back
-- to the tail of its stream, the running marks of its tasks go, and so do
-- its heartbeat key and its consumer in each group. Entries of every other
-- consumer are left alone, whatever their idle time.
-- For a worker that died, the try counters stay (a try spent by a run that
-- never reported is still a try) and each task it was running gets a death
-- record. A worker that is alive hands back what a lost connection left
-- unsettled: its runs did report, so their tries are taken back.
-- KEYS[1]    the worker's heartbeat key  {prefix}:health:{worker_id}
-- KEYS[2]    running set                 {prefix}:index:running
-- KEYS[3..]  the lane streams            {prefix}:queues:{lane}
-- ARGV[1]    group                       "workers"
-- ARGV[2]    the worker's consumer name  its worker id
-- ARGV[3]    task key prefix             {prefix}:task:
-- ARGV[4]    why the worker died ("" when nobody knows)
-- ARGV[5]    time to live of a death record in ms
-- ARGV[6]    now in ms
-- ARGV[7]    "1" when the worker died, "0" when it is alive
-- A job under run limits (limits.lua) that was running gives back its slot.
-- Reply: { entries handed back, of which were running }.

local call = redis.call
local group, consumer, task_prefix = ARGV[1], ARGV[2], ARGV[3]
local reason, record_ttl, now = ARGV[4], ARGV[5], ARGV[6]
local died = ARGV[7] == '1'
local chunk = 500

local handed_back, were_running = 0, 0
for k = 3, #KEYS do
  local stream = KEYS[k]
  -- A lane no worker has read yet has no group, and so nothing to hand back.
  local pending = redis.pcall('XPENDING', stream, group, '-', '+', chunk, consumer)
  if pending.err == nil then
    -- Every listed entry is acknowledged below, so each round starts over.
    repeat
      for _, p in ipairs(pending) do
        local id = p[1]
        local found = call('XRANGE', stream, id, id)
        -- An entry already deleted from the stream has nothing to hand back.
        if #found == 1 then
          local fields = found[1][2]
          local task_id
          for f = 1, #fields, 2 do
            if fields[f] == 'task_id' then task_id = fields[f + 1] end
          end
          call('XADD', stream, '*', unpack(fields))
          handed_back = handed_back + 1
          -- Only a task that was running had its try counted; one that was
          -- merely fetched goes back as if never read.
          if task_id ~= nil and call('SREM', KEYS[2], task_id) == 1 then
            were_running = were_running + 1
            local prefix = task_prefix:sub(1, -7)
            lim.release(prefix, lim.read(call('GET', task_prefix .. 'limits:' .. task_id)), task_id)
            local retry = task_prefix .. 'retry:' .. task_id
            local tries = tonumber(call('GET', retry)) or 0
            if died then
              local record = task_prefix .. 'died:' .. task_id
              call('DEL', record)
              call('HSET', record, 'worker', consumer, 'tries', tries, 'reason', reason, 'at', now)
              call('PEXPIRE', record, record_ttl)
            elseif tries > 0 then
              call('DECR', retry)
            end
          end
        end
        call('XACK', stream, group, id)
        call('XDEL', stream, id)
      end
      local full = #pending == chunk
      if full then pending = call('XPENDING', stream, group, '-', '+', chunk, consumer) end
    until not full
    -- Every process gets a name of its own: without this the group would
    -- gather one consumer per death.
    call('XGROUP', 'DELCONSUMER', stream, group, consumer)
  end
end
call('DEL', KEYS[1])
return { handed_back, were_running }
