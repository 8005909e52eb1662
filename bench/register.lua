-- Registrations of distinct e-mails for wrk: each thread numbers its own, so every request
-- creates a new account (BENCH_PASSWORD sets the password).
local threads = 0
local counter = 0

function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
  thread:set("run", os.time())
end

function request()
  counter = counter + 1
  local body = "email=r" .. run .. "-" .. id .. "-" .. counter .. "%40bench.test&password=" ..
    (os.getenv("BENCH_PASSWORD") or "pw")
  return wrk.format("POST", "/register",
    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
