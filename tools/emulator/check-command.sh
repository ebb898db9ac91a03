#!/usr/bin/env bash
# The nimbrel-emulator command: it starts on a free loopback port, answers with its key and
# refuses without one, serves the console page it carries, and stops cleanly within 100 ms of
# SIGTERM or SIGINT, also with a kept-alive connection open.
set -u
bin=$1
log=$(mktemp)
db=$(mktemp -u).sqlite
trap 'kill "$pid" 2>/dev/null; rm -f "$log" "$db"*' EXIT
"$bin" --port 0 --db "$db" --api-key test-key-123 > "$log" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$log"; echo "no URL printed"; exit 1; }
grep -q 'test-key-123' "$log" && { cat "$log"; echo "the key was printed in the clear"; exit 1; }
grep -q "console: $url/\$" "$log" || { cat "$log"; echo "no console URL printed"; exit 1; }

python3 - "$url" <<'PY' || exit 1
import json, sys, urllib.request, urllib.error
url = sys.argv[1]
def post(path, body, key):
    headers = {"Content-Type": "application/json"}
    if key is not None:
        headers["X-API-Key"] = key
    req = urllib.request.Request(url + path, json.dumps(body).encode(), headers, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, None
status, made = post("/api/links", {"deeplinkPath": "/p"}, "test-key-123")
assert status == 200 and made["shortUrl"].startswith(url + "/c/"), (status, made)
code = made["shortUrl"].rsplit("/", 1)[1]
status, answer = post("/v1/resolve", {"short_code": code}, "test-key-123")
assert status == 200 and answer["matched"] is True and answer["deeplink_path"] == "/p", answer
status, _ = post("/v1/resolve", {"short_code": code}, None)
assert status == 401, status
# The page and its script come from the binary itself: no data files beside the command.
for path, kind in (("/", "text/html"), ("/_emulator/console.js", "text/javascript")):
    with urllib.request.urlopen(url + path, timeout=10) as r:
        assert r.status == 200 and r.headers["Content-Type"].startswith(kind), (path, r.headers)
        assert len(r.read()) > 1000, path
PY

# A stop signal ends it within 100 ms, also while a client holds an idle kept-alive connection,
# and it exits with status 0.
stops_at_once() {
  python3 - "$url" "$pid" "$1" <<'PY' || exit 1
import os, signal, socket, sys, time
url, pid, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
port = int(url.rsplit(":", 1)[1])
conn = socket.create_connection(("127.0.0.1", port), timeout=5)
conn.sendall(b"GET /_emulator/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n")
assert conn.recv(65536).startswith(b"HTTP/1.1 200"), "no answer on the kept-alive connection"
def ended():
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):  # gone, or going as it is read
        return True
began = time.monotonic()
os.kill(pid, getattr(signal, name))
while not ended() and time.monotonic() - began < 10:
    time.sleep(0.002)
took = time.monotonic() - began
assert took < 0.1, f"stopped {took:.3f} s after {name}"
PY
  wait "$pid"
  status=$?
  [ "$status" -eq 0 ] || { cat "$log"; echo "exit status $status after $1"; exit 1; }
}
stops_at_once SIGTERM

# Again on the same file, stopped with SIGINT (Ctrl-C) this time.
: > "$log"
"$bin" --port 0 --db "$db" --api-key test-key-123 > "$log" 2>&1 &
pid=$!
url=""
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$log"; echo "no URL printed on the second start"; exit 1; }
stops_at_once SIGINT
echo "emulator command: ok"
