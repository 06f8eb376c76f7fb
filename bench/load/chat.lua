-- wrk script for bench/load/chat.sh: POSTs the body file CHAT_BODY to the URL's path.
-- CHAT_BYPASS=true adds the bypass header; CHAT_AUTH sets the authorization header (the
-- fake upstream streams its answer when it is "Bearer stream").
local f = assert(io.open(os.getenv("CHAT_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
if os.getenv("CHAT_BYPASS") == "true" then
  wrk.headers["x-quellmir-bypass"] = "true"
end
if os.getenv("CHAT_CACHE") == "use" then
  wrk.headers["x-quellmir-cache"] = "use"
end
local auth = os.getenv("CHAT_AUTH")
if auth and auth ~= "" then
  wrk.headers["Authorization"] = auth
end
-- CHAT_DELAY_MS paces each connection: it waits that long after an answer before the
-- next request (a fixed offered load rather than as fast as the server answers).
local pace = tonumber(os.getenv("CHAT_DELAY_MS") or "")
if pace and pace > 0 then
  function delay()
    return pace
  end
end
