-- SPDX-License-Identifier: MIT
-- A stand-in for lighttpd's mod_magnet that runs a magnet script (the
-- first argument) as lighttpd does: compiled once, run at a request's head
-- (status 0) and at its answer's start, with one Lua state throughout.
-- Reads requests from standard input, one a line, and writes one line for
-- each:
--   at SECONDS            the clock (lighty.c.hrtime) is now SECONDS
--   wrong ADDRESS         a wrong password: the head's status (429, or 401
--                         when it passes, as the password check answers)
--   right ADDRESS         the right password: 429 or 200
--   kept                  how many addresses the script's counters hold,
--                         and the newest one's key in hex
--   networks              the same for its counters of IPv6 /64s
local script = assert(loadfile(arg[1]))
local clock = 0
-- mod_magnet's server-wide counters
local status_counters = {}

local function request(address, answer)
  local r = {
    req_attr = { ["request.remote-addr"] = address, ["uri.path"] = "/", ["uri.scheme"] = "https" },
    req_item = { http_status = 0 },
    req_header = { Authorization = "Basic x" },
    resp_header = {},
  }
  lighty = {
    r = r,
    c = { hrtime = function() return math.floor(clock), math.floor((clock % 1) * 1e9) end },
    status = status_counters,
    server = { irequests = function() return function() return nil end end },
  }
  local status = script()
  if status ~= 0 then
    return status
  end
  r.req_item.http_status = answer
  script()
  return answer
end

for line in io.lines() do
  local command, value = line:match("^(%S+)%s*(.*)$")
  if command == "at" then
    clock = tonumber(value)
    print("ok")
  elseif command == "wrong" then
    print(request(value, 401))
  elseif command == "right" then
    print(request(value, 200))
  elseif command == "kept" or command == "networks" then
    local kept = _G[command == "kept" and "vorlune_guesses" or "vorlune_networks"]
    local newest = kept and kept.newest or ""
    print((kept and kept.count or 0) .. " " .. newest:gsub(".", function(c)
      return string.format("%02x", c:byte())
    end))
  else
    error("unknown request: " .. line)
  end
  io.stdout:flush()
end
