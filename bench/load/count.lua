-- wrk script: each thread stops after its share of a fixed number of requests, so that a run is
-- "N requests" rather than "N seconds". wrk itself waits out its -d duration, so each finished
-- thread appends a line to LOAD_DONE_FILE and load.sh, once every thread is done, interrupts wrk,
-- which then reports at once (its rate covers only the time the requests took). Set by the
-- environment:
--   LOAD_REQUESTS  total requests (default 10000)
--   LOAD_PATHS     space-separated paths to rotate through (default: the URL's own path)
--   LOAD_COOKIE    a cs_session value to send (default none)
--   LOAD_THREADS   the -t given to wrk
--   LOAD_DONE_FILE a fresh file where each finished thread appends a line
local total = tonumber(os.getenv("LOAD_REQUESTS") or "10000")
local threads = {}
local counter = 1

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  share = math.ceil(total / (tonumber(os.getenv("LOAD_THREADS") or "1")))
  done_requests = 0
  failed = 0
  paths = {}
  for p in string.gmatch(os.getenv("LOAD_PATHS") or "", "%S+") do table.insert(paths, p) end
  next_path = 1
  local cookie = os.getenv("LOAD_COOKIE")
  if cookie and cookie ~= "" then wrk.headers["Cookie"] = "cs_session=" .. cookie end
end

function request()
  if #paths == 0 then return wrk.format(nil) end
  local path = paths[next_path]
  next_path = next_path % #paths + 1
  return wrk.format(nil, path)
end

local function finished()
  local name = os.getenv("LOAD_DONE_FILE")
  if not name then return end
  local file = io.open(name, "a")
  file:write("done\n")
  file:close()
end

function response(status, headers, body)
  done_requests = done_requests + 1
  if status >= 400 then failed = failed + 1 end
  if done_requests == share then
    wrk.thread:stop()
    finished()
  end
end

function done(summary, latency, requests)
  local failed_total = 0
  for _, thread in ipairs(threads) do failed_total = failed_total + (thread:get("failed") or 0) end
  io.write(string.format("LOAD requests=%d errors=%d status>=400=%d seconds=%.2f\n",
    summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    failed_total, summary.duration / 1e6))
end
