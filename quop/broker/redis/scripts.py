"""Lua scripts for the steps that must be one: Redis runs each whole, alone.

Lists are Kombu's: a sender pushes on the left and a consumer takes on the
right, so the right end is a queue's head.
"""
import hashlib

# ARGV: Kombu's global key prefix, the prefix of this owner's held lists, the
# number of priority steps and each step's suffix to a queue's name, then
# each queue's name after "1" (held until acknowledged) or "0" (consumed
# without acknowledgement). Tries every queue at the first step, then at the
# next, and so on: the lists one command scans (LMPOP, Redis 7), or one at a
# time before it. The message taken goes to the held list of its queue list
# in the same script. Replies {position in that order, message} or false.
TAKE = """
local prefix, held, steps = ARGV[1], ARGV[2], tonumber(ARGV[3])
local first = 4 + steps
local keys = {}
for s = 1, steps do
  local suffix = ARGV[3 + s]
  for i = first, #ARGV do keys[#keys + 1] = prefix .. string.sub(ARGV[i], 2) .. suffix end
end
local position, message
for from = 1, #keys, 1000 do
  local to = math.min(from + 999, #keys)
  local command = {'LMPOP', to - from + 1}
  for i = from, to do command[#command + 1] = keys[i] end
  command[#command + 1] = 'RIGHT'
  local reply = redis.pcall(unpack(command))
  if type(reply) == 'table' and reply.err then
    if not string.find(string.lower(reply.err), 'unknown', 1, true) then return redis.error_reply(reply.err) end
    for i = from, to do
      message = redis.call('RPOP', keys[i])
      if message then position = i break end
    end
  elseif reply then
    message = reply[2][1]
    for i = from, to do
      if keys[i] == reply[1] then position = i break end
    end
  end
  if message then break end
end
if not message then return false end
local queue = ARGV[first + (position - 1) % (#ARGV - first + 1)]
if string.sub(queue, 1, 1) == '1' then
  redis.call('LPUSH', held .. string.sub(keys[position], #prefix + 1), message)
end
return {position, message}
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
