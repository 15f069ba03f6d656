-- luacheck: globals redis ARGV KEYS
-- Stores a running task's progress record and announces it. A task that is
-- no longer running (finished, or handed back to wait again) is left as
-- it is: a late write from a thread the task left behind must not bring
-- back a record that its finishing already put to rest.
-- ARGV[1] progress key    ARGV[2] running set      ARGV[3] task id
-- ARGV[4] record          ARGV[5] expiry (ms)      ARGV[6] PUBLISH or SPUBLISH
-- ARGV[7] progress channel
-- Reply: 1 when written, 0 when the task is not running.
if redis.call('SISMEMBER', ARGV[2], ARGV[3]) == 0 then return 0 end
redis.call('SET', ARGV[1], ARGV[4], 'PX', ARGV[5])
redis.call(ARGV[6], ARGV[7], ARGV[4])
return 1
