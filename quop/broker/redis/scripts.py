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

# KEYS: the held list, its queue, the queue's wake list; ARGV: the message as
# taken, as it goes back (marked redelivered), the wake list's length and
# lifetime. Only a message still held goes back, so a message that a sweep
# returned meanwhile is not returned twice.
RETURN_ONE = """
if redis.call('LREM', KEYS[1], -1, ARGV[1]) == 0 then return 0 end
redis.call('RPUSH', KEYS[2], ARGV[2])
redis.call('LPUSH', KEYS[3], 1)
redis.call('LTRIM', KEYS[3], 0, tonumber(ARGV[3]) - 1)
redis.call('EXPIRE', KEYS[3], ARGV[4])
return 1
"""

# KEYS: the held list, the rejected list of its queue; ARGV: the message.
SET_ASIDE = """
if redis.call('LREM', KEYS[1], -1, ARGV[1]) == 0 then return 0 end
redis.call('LPUSH', KEYS[2], ARGV[1])
return 1
"""

# KEYS: the owners set, the owner's lease, its held map; ARGV: the owner,
# "sweep" (only if the lease is gone) or "release" (the owner's own, as it
# closes), the wake lists' length and lifetime, then for each held list: its
# queue, the list, the queue's wake list, a count n and n pairs (message as
# read from the list, the latest taken first; as it goes back, marked). Puts
# every held message back at the head of its queue, the earliest taken first
# in line, and forgets the owner. Replies the number returned, or -1 if the
# lease lives.
RETURN_OWNER = """
if ARGV[2] == 'sweep' and redis.call('EXISTS', KEYS[2]) == 1 then return -1 end
local returned, i = 0, 5
while i <= #ARGV do
  local queue, held, wake, n = ARGV[i], ARGV[i + 1], ARGV[i + 2], tonumber(ARGV[i + 3])
  local moved = 0
  for j = i + 4, i + 3 + 2 * n, 2 do
    if redis.call('LREM', held, -1, ARGV[j]) == 1 then
      redis.call('RPUSH', queue, ARGV[j + 1])
      moved = moved + 1
    end
  end
  i = i + 4 + 2 * n
  -- Taken after the list was read, by an owner that came back: as it is.
  while redis.call('LMOVE', held, queue, 'LEFT', 'RIGHT') do moved = moved + 1 end
  if moved > 0 then
    redis.call('LPUSH', wake, 1)
    redis.call('LTRIM', wake, 0, tonumber(ARGV[3]) - 1)
    redis.call('EXPIRE', wake, ARGV[4])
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
