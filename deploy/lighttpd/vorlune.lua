-- SPDX-License-Identifier: MIT
-- Per-address limits and the security headers of every answer, for
-- vorlune.conf (mod_magnet; Debian's lighttpd-modules-lua). Run twice for
-- each request: once its head is in, before the password is checked
-- (magnet.attract-raw-url-to), and when its answer starts, whoever made it
-- (magnet.attract-response-start-to).
--
-- Once a request's head is in, it is refused with 429 when its address
-- already has
--   REQUESTS_PER_ADDRESS requests under way (reading a body, running the
--                        program or sending an answer), or
--   PROGRAMS_PER_ADDRESS of them for the program
-- (counted by the exact address, so a neighbour of the same IPv6 /64 never
-- fills another's); and a request with a password is refused with 429,
-- unchecked, while its address has used up its wrong passwords: one every
-- GUESS_EVERY seconds, and GUESS_BURST at once, so at most 2 * GUESS_BURST
-- in any minute.
--
-- The wrong guesses are counted per address, keyed by the address's own
-- bytes (an IPv4 address by its 4, an IPv6 one by its 16; an IPv4-mapped
-- one as its IPv4 address): no two addresses share a budget, so the right
-- password from an address that has not guessed wrong always gets
-- through, whatever its neighbours do. On a LAN every host's IPv6 address
-- usually lies in one /64, and a host can take as many of them as it
-- likes: so each IPv6 /64 has a budget too, of the same figures, spent by
-- every wrong guess from within it, which refuses only an address that
-- itself guessed wrong in the last GUESS_EVERY * GUESS_BURST seconds. A
-- host going round a set of addresses of its /64 so has about one guess
-- checked for each and 2 * GUESS_BURST more in a minute, not that many for
-- each; a fresh address's first guess is always checked, as it must be for
-- a neighbour's right password.
--
-- At most GUESS_ADDRESSES addresses are kept, and as many /64s, in the
-- lighttpd process's Lua state (which lives until the server stops or this
-- file changes), about 280 KiB; a new one takes the place of the one whose
-- last wrong guess is oldest. So a /24 of guessers has at most 254 * 60
-- wrong guesses checked in a minute: a random password of 96 bits or more
-- (../make-password.sh) makes that moot, as it does for a host taking ever
-- new addresses of its /64.

local REQUESTS_PER_ADDRESS = 16
local PROGRAMS_PER_ADDRESS = 8
local PROGRAM = "/cgi-bin/vorlune.cgi"
local GUESS_EVERY = 2
local GUESS_BURST = 30
local GUESS_ADDRESSES = 1024

local r = lighty.r

local function ipv4_bytes(text)
  local a, b, c, d = text:match("^(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)$")
  if not a then
    return nil
  end
  a, b, c, d = tonumber(a), tonumber(b), tonumber(c), tonumber(d)
  if a > 255 or b > 255 or c > 255 or d > 255 then
    return nil
  end
  return string.char(a, b, c, d)
end

-- The 16-bit groups of a part of an IPv6 address between colons (and
-- "::"); the last part may end in an IPv4 address, as two groups.
local function ipv6_groups(part, last, groups)
  if part == "" then
    return groups
  end
  local fields = {}
  for field in (part .. ":"):gmatch("([^:]*):") do
    fields[#fields + 1] = field
  end
  for i, field in ipairs(fields) do
    if last and i == #fields and field:find(".", 1, true) then
      local v4 = ipv4_bytes(field)
      if not v4 then
        return nil
      end
      local a, b, c, d = v4:byte(1, 4)
      groups[#groups + 1] = a * 256 + b
      groups[#groups + 1] = c * 256 + d
    elseif field:match("^%x%x?%x?%x?$") then
      groups[#groups + 1] = tonumber(field, 16)
    else
      return nil
    end
  end
  return groups
end

-- The 16 bytes of an IPv6 address's text (a zone after '%' left out), or
-- nil when the text is none.
local function ipv6_bytes(text)
  text = text:gsub("%%.*$", "")
  local head, tail = text:match("^(.-)::(.*)$")
  local groups
  if head then
    local before = ipv6_groups(head, false, {})
    local after = tail:find("::", 1, true) == nil and ipv6_groups(tail, true, {})
    if not before or not after or #before + #after > 7 then
      return nil
    end
    groups = before
    for _ = 1, 8 - #before - #after do
      groups[#groups + 1] = 0
    end
    for _, group in ipairs(after) do
      groups[#groups + 1] = group
    end
  else
    groups = ipv6_groups(text, true, {})
    if not groups or #groups ~= 8 then
      return nil
    end
  end
  local bytes = {}
  for i, group in ipairs(groups) do
    bytes[2 * i - 1] = group >> 8
    bytes[2 * i] = group & 0xff
  end
  return string.char(table.unpack(bytes))
end

local MAPPED = string.rep("\0", 10) .. "\255\255"

-- The key of an address's counter: a letter for its kind, then its bytes
-- (the text itself for what is no address, which lighttpd does not give);
-- and the key of its /64's, for an IPv6 address not mapped from IPv4.
local function guess_keys(address)
  local v4 = ipv4_bytes(address)
  if v4 then
    return "4" .. v4
  end
  local v6 = ipv6_bytes(address)
  if not v6 then
    return "t" .. address
  end
  if v6:sub(1, 12) == MAPPED then
    return "4" .. v6:sub(13)
  end
  return "6" .. v6, "n" .. v6:sub(1, 8)
end

-- A set of counters: for each key the time its budget is spent up to, and
-- the keys in the order of their last wrong guess, oldest first, as a list
-- linked both ways. One for the addresses, one for the /64s.
local function counters(name)
  local kept = _G[name]
  if not kept then
    kept = { spent = {}, older = {}, newer = {}, oldest = nil, newest = nil, count = 0 }
    _G[name] = kept
  end
  return kept
end

local guesses = counters("vorlune_guesses")
local networks = counters("vorlune_networks")

local function now()
  local seconds, nanoseconds = lighty.c.hrtime()
  return seconds + nanoseconds / 1e9
end

local function forget(kept, key)
  local older, newer = kept.older[key], kept.newer[key]
  if older then kept.newer[older] = newer else kept.oldest = newer end
  if newer then kept.older[newer] = older else kept.newest = older end
  kept.spent[key], kept.older[key], kept.newer[key] = nil, nil, nil
  kept.count = kept.count - 1
end

local function count_wrong_guess(kept, key, time)
  local spent = kept.spent[key]
  if spent then
    forget(kept, key)
  elseif kept.count >= GUESS_ADDRESSES then
    forget(kept, kept.oldest)
  end
  kept.spent[key] = math.max(spent or 0, time) + GUESS_EVERY
  kept.older[key] = kept.newest
  if kept.newest then kept.newer[kept.newest] = key else kept.oldest = key end
  kept.newest = key
  kept.count = kept.count + 1
end

-- Whether a password from the address is refused unchecked: its own budget
-- spent, or its /64's while it guessed wrong itself of late.
local function guessed_out(time, address_key, network_key)
  local spent = guesses.spent[address_key]
  local budget = GUESS_EVERY * GUESS_BURST
  return spent ~= nil and (spent - time >= budget or
      (network_key ~= nil and spent > time - budget and (networks.spent[network_key] or 0) - time >= budget))
end

local address = r.req_attr["request.remote-addr"] or ""
local status = r.req_item.http_status

if status == 0 then
  -- The head is in; nothing is answered yet.
  if r.req_header["Authorization"] and guessed_out(now(), guess_keys(address)) then
    return 429
  end
  local path = r.req_attr["uri.path"] or ""
  local requests, programs = 0, 0
  for other in lighty.server.irequests() do
    if other.req_attr["request.remote-addr"] == address and other.req_attr["request.stage"] ~= "read" then
      requests = requests + 1
      if other.req_attr["uri.path"] == PROGRAM then
        programs = programs + 1
      end
    end
  end
  -- The counts include this request.
  if requests > REQUESTS_PER_ADDRESS or (path == PROGRAM and programs > PROGRAMS_PER_ADDRESS) then
    return 429
  end
  return 0
end

-- The answer starts: the server's own refusals and errors carry the same
-- headers as the page.
local headers = r.resp_header
headers["Content-Security-Policy"] =
  "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"
headers["X-Content-Type-Options"] = "nosniff"
headers["X-Frame-Options"] = "DENY"
headers["Referrer-Policy"] = "no-referrer"
if r.req_attr["uri.scheme"] == "https" then
  headers["Strict-Transport-Security"] = "max-age=31536000"
end
if status == 429 then
  headers["Retry-After"] = tostring(GUESS_EVERY)
end
if status == 401 and r.req_header["Authorization"] then
  local time, address_key, network_key = now(), guess_keys(address)
  count_wrong_guess(guesses, address_key, time)
  if network_key then
    count_wrong_guess(networks, network_key, time)
  end
end
return 0
