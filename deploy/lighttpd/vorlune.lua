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
--   PROGRAMS_PER_ADDRESS of them for the program;
-- and a request with a password is refused with 429, unchecked, while its
-- address has used up its wrong passwords: one every GUESS_EVERY seconds,
-- and GUESS_BURST at once, so at most 2 * GUESS_BURST in any minute. The
-- guesses are kept in GUESS_BUCKETS counters, IPv6 addresses by their /64:
-- the memory stays bounded whatever the addresses, and an address shares
-- its budget with about one in GUESS_BUCKETS others.

local REQUESTS_PER_ADDRESS = 16
local PROGRAMS_PER_ADDRESS = 8
local PROGRAM = "/cgi-bin/vorlune.cgi"
local GUESS_EVERY = 2
local GUESS_BURST = 30
local GUESS_BUCKETS = 1024

local r = lighty.r

local function guess_key(address)
  if address:find(":", 1, true) then
    address = address:match("^([^:]*:[^:]*:[^:]*:[^:]*)") or address
  end
  local hash = 0
  for i = 1, #address do
    hash = (hash * 31 + address:byte(i)) % GUESS_BUCKETS
  end
  return "vorlune.guesses." .. hash
end

-- A counter's value is the time its address's budget is spent up to (0 when
-- it never guessed wrong), in tenths of a second since the server's first
-- guess was counted: the counters hold 32-bit numbers.
local function spent_until(key)
  return tonumber(lighty.status[key]) or 0
end

local function now()
  local seconds, nanoseconds = lighty.c.hrtime()
  local epoch = tonumber(lighty.status["vorlune.guesses.epoch"]) or 0
  if epoch == 0 then
    epoch = seconds - 1
    lighty.status["vorlune.guesses.epoch"] = epoch
  end
  return (seconds - epoch) * 10 + nanoseconds // 100000000
end

local address = r.req_attr["request.remote-addr"] or ""
local status = r.req_item.http_status

if status == 0 then
  -- The head is in; nothing is answered yet.
  if r.req_header["Authorization"] and
      spent_until(guess_key(address)) - now() >= GUESS_EVERY * GUESS_BURST * 10 then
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
  local key = guess_key(address)
  lighty.status[key] = math.max(spent_until(key), now()) + GUESS_EVERY * 10
end
return 0
