-- luacheck: globals redis ARGV KEYS flow_step
-- A dead job of a workflow waits for a replay and holds what depends on
-- it. Once its dead letter is deleted no replay can come: its stage stops
-- with it, as if it had ended failed, so that the workflow is over and its
-- records go when its results would. The jobs after it are ended first
-- (aborted while they wait), so that nothing is started by this. The core
-- puts flow_step.lua in front of this text.
-- ARGV[1]  key prefix
-- ARGV[2]  workflow id
-- ARGV[3]  the dead job's id
-- ARGV[4]  time to live of the workflow's records in ms (0: deleted,
--          -1: kept)
-- ARGV[5]  now in ms
-- Reply: { { "1" } } when the job had a place in that workflow, else {}.

local prefix, flow, id = ARGV[1], ARGV[2], ARGV[3]
local place = redis.call('GET', prefix .. ':task:flow:' .. id)
if not place then return {} end
local stage, member, of = string.match(place, '^(%d+) (%d+) (.+)$')
if of ~= flow then return {} end
flow_step(prefix, id, ARGV[4], '', ARGV[5], '0 ' .. stage .. ' ' .. member .. ' ' .. flow)
return { { '1' } }
