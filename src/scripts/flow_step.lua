-- luacheck: globals redis ARGV KEYS
-- luacheck: ignore flow_step
-- The workflow is over: its records, and the place of each of its jobs,
-- go when its results would.
local function flow_over(prefix, record, stages, ttl)
  local pcall_ = redis.pcall
  local keys = { record }
  for k = 0, stages - 1 do
    keys[#keys + 1] = record .. ':results:' .. k
    local n = tonumber(pcall_('HGET', record, 'n:' .. k)) or 0
    for i = 0, n - 1 do
      local id = pcall_('HGET', record, 'id:' .. k .. ':' .. i)
      if type(id) == 'string' then keys[#keys + 1] = prefix .. ':task:flow:' .. id end
    end
  end
  for _, key in ipairs(keys) do
    if ttl == '0' then
      pcall_('DEL', key)
    elseif ttl ~= '-1' then
      pcall_('PEXPIRE', key, ttl)
    end
  end
end

-- How a workflow moves on when one of its jobs ends; the core puts this
-- function in front of the finishing script, which calls it for each job
-- it settled as a workflow step, in the same atomic call that stored the
-- job's result, and in front of the abort script, for a waiting job it
-- ends at once (found by the job's place, `{prefix}:task:flow:{id}`). So a step's end and what it starts happen together or not
-- at all: a crash, a retry, a second settling or a replay cannot start a
-- later step twice or never.
--
-- step: "<ok> <stage> <member> <workflow id>", ok 1 when the job ended
-- done. A done member's result goes into the stage's results hash; HSETNX
-- takes a member once, however often it is settled, so the hash's length
-- is the number of distinct members done. The next stage is started by
-- whoever first finds the stage complete (or a member failed), guarded by
-- HSETNX of `go:<next>`. A job that failed or was aborted records itself
-- as `stopped` and starts the next stage at once: the worker that picks a
-- job of a stopped workflow ends it aborted, without running it, and so
-- the stop runs down the workflow. A dead job starts nothing (the
-- finishing script does not call this for it): its dependents wait for a
-- replay.
local function flow_step(prefix, id, ttl, result, now, step)
  local pcall_ = redis.pcall
  local ok, stage, member, flow = string.match(step, '^(%d) (%d+) (%d+) (.+)$')
  if ok == nil then return end
  local record = prefix .. ':flow:' .. flow
  local head = pcall_('HMGET', record, 'stages', 'n:' .. stage, 'go:' .. stage)
  if type(head) ~= 'table' or not head[1] or not head[2] then return end
  local stages = tonumber(head[1])
  if pcall_('HEXISTS', record, 'go:' .. stages) == 1 then return end  -- over already
  if ok == '1' then
    local results = record .. ':results:' .. stage
    pcall_('HSETNX', results, member, result)
    local done = pcall_('HLEN', results)
    if type(done) ~= 'number' or done < tonumber(head[2]) then return end
  else
    -- A job of a stage not started yet (aborted while it waited) stops
    -- nothing now: the jobs before it still run, and the stage is stopped
    -- when its turn comes and the job is found gone.
    if not head[3] then return end
    pcall_('HSETNX', record, 'stopped', id)
  end
  local next = tonumber(stage) + 1
  while true do
    if pcall_('HSETNX', record, 'go:' .. next, now) ~= 1 then return end
    if next >= stages then
      flow_over(prefix, record, stages, ttl)
      return
    end
    local n = tonumber(pcall_('HGET', record, 'n:' .. next)) or 0
    local started = 0
    for i = 0, n - 1 do
      local job = pcall_('HMGET', record, 'id:' .. next .. ':' .. i, 'lane:' .. next .. ':' .. i)
      if type(job) == 'table' and job[1] and job[2] then
        if pcall_('EXISTS', prefix .. ':task:data:' .. job[1]) == 1 then
          pcall_('XADD', prefix .. ':queues:' .. job[2], '*', 'task_id', job[1], 'enqueue_time', now)
          started = started + 1
        else
          -- Aborted while it waited: it stops the workflow here.
          pcall_('HSETNX', record, 'stopped', job[1])
        end
      end
    end
    -- A stage none of whose jobs is left ends at once: no worker will
    -- settle one of them to move the workflow on.
    if started > 0 then return end
    next = next + 1
  end
end
