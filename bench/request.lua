-- One fixed request for wrk, described by the environment: BENCH_METHOD, BENCH_BODY,
-- BENCH_CONTENT_TYPE, BENCH_COOKIE and BENCH_BEARER (each optional). wrk builds it
-- once, so the script costs nothing per request on either side of a comparison.
local function env(name)
  local v = os.getenv(name)
  if v == nil or v == "" then
    return nil
  end
  return v
end

wrk.method = env("BENCH_METHOD") or "GET"
wrk.body = env("BENCH_BODY")
if env("BENCH_CONTENT_TYPE") then
  wrk.headers["Content-Type"] = env("BENCH_CONTENT_TYPE")
end
if env("BENCH_COOKIE") then
  wrk.headers["Cookie"] = env("BENCH_COOKIE")
end
if env("BENCH_BEARER") then
  wrk.headers["Authorization"] = "Bearer " .. env("BENCH_BEARER")
end
