"""Lua scripts for the steps that must be one: Redis runs each whole, alone.

Lists are Kombu's: a sender pushes on the left and a consumer takes on the
right, so the right end is a queue's head.
"""
import hashlib

# KEYS: the queue lists in the order to try, then the held list of each;
# ARGV: "1" for each queue whose message is held until acknowledged, "0" for
# one consumed without acknowledgement. Replies {position, message} or nil.
TAKE = """
local n = #ARGV
for i = 1, n do
  local message
  if ARGV[i] == '1' then
    message = redis.call('LMOVE', KEYS[i], KEYS[n + i], 'RIGHT', 'LEFT')
  else
    message = redis.call('RPOP', KEYS[i])
  end
  if message then return {i, message} end
end
return false
"""

# KEYS: the held list, its queue, the queue's wake list; ARGV: the message,
# the wake list's length and lifetime. Only a message still held goes back, so a message
# that a sweep returned meanwhile is not returned twice.
RETURN_ONE = """
if redis.call('LREM', KEYS[1], -1, ARGV[1]) == 0 then return 0 end
redis.call('RPUSH', KEYS[2], ARGV[1])
redis.call('LPUSH', KEYS[3], 1)
redis.call('LTRIM', KEYS[3], 0, tonumber(ARGV[2]) - 1)
redis.call('EXPIRE', KEYS[3], ARGV[3])
return 1
"""

# KEYS: the owners set, the owner's lease, its held map; ARGV: the owner, the
# global key prefix, "sweep" (only if the lease is gone) or "release" (the
# owner's own, as it closes), the wake lists' length and lifetime. Puts every held
# message back at the head of its queue, the earliest taken first in line,
# and forgets the owner. Replies the number returned, or -1 if the lease
# lives.
RETURN_OWNER = """
if ARGV[3] == 'sweep' and redis.call('EXISTS', KEYS[2]) == 1 then return -1 end
local returned = 0
local map = redis.call('HGETALL', KEYS[3])
for i = 1, #map, 2 do
  local queue, held = map[i], map[i + 1]
  local moved = 0
  while redis.call('LMOVE', held, queue, 'LEFT', 'RIGHT') do moved = moved + 1 end
  if moved > 0 then
    local wake = ARGV[2] .. '_quop.wake.' .. string.sub(queue, #ARGV[2] + 1)
    redis.call('LPUSH', wake, 1)
    redis.call('LTRIM', wake, 0, tonumber(ARGV[4]) - 1)
    redis.call('EXPIRE', wake, ARGV[5])
  end
  returned = returned + moved
end
redis.call('DEL', KEYS[2], KEYS[3])
redis.call('SREM', KEYS[1], ARGV[1])
return returned
"""

def sha1(script):
    return hashlib.sha1(script.encode()).hexdigest()


TAKE_SHA = sha1(TAKE)
