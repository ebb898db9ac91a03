#!/usr/bin/env bash
# The Linux native file that every binding's package carries (build-dist/native/linux-x64/
# libnimbrel.so.1, which make dist wrote), on its own: the C story built against the native
# folder's headers and that file alone, run against the emulator in an environment that holds
# nothing else of the project. The story prints the file the library was loaded from: it must be
# that one. Then HTTPS, trusted and not. (What the file needs of the system, describe-native.sh
# checks as make dist writes it.)
#
#   scripts/dist/test-native.sh <native folder>/linux-x64/libnimbrel.so.1 <nimbrel-emulator>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
usage="usage: test-native.sh <native folder>/linux-x64/libnimbrel.so.1 <nimbrel-emulator>"
library=$(realpath "${1:?$usage}")
native=$(dirname "$(dirname "$library")")
emulator=$(realpath "${2:?$usage}")
echo "test-native: $(basename "$library"): $(stat -c %s "$library") bytes"
work=$(mktemp -d /tmp/nimbrel-native.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/lib"
cp "$library" "$work/lib/libnimbrel.so.1"
clean=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
"${clean[@]}" cc -std=c99 -Wall -Wextra -Werror -I"$native/include" "$top/tests/capi/story.c" \
  -o "$work/story" "$work/lib/libnimbrel.so.1" -Wl,-rpath,'$ORIGIN/lib' -pthread
"${clean[@]}" python3 "$top/tests/capi/run_story.py" "$emulator" "$work/story" | tee "$work/story.log"
loaded=$(sed -n 's/^library //p' "$work/story.log")
if [ "$loaded" != "$work/lib/libnimbrel.so.1" ]; then
  echo "test-native: the story loaded '$loaded', not $work/lib/libnimbrel.so.1" >&2
  exit 1
fi

# HTTPS through the TLS library linked in (mbedTLS): the story's link creation against a loopback
# HTTPS service, by name (mbedTLS 2 checks no IP address in a certificate), whose certificate a
# CA of the test's own signs. In a private mount namespace that CA is the system's bundle
# (/etc/ssl/certs/ca-certificates.crt, curl's default here): the link is created. Without it the
# service is not trusted: the creation fails, as it must.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=nimbrel-test-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$work/service.key" \
  -out "$work/service.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > "$work/san.ext"
openssl x509 -req -in "$work/service.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$work/service.pem" 2>/dev/null
cat > "$work/https-service.py" <<'PY'
import http.server, json, ssl, sys
class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        port = self.server.server_address[1]
        body = {"shortUrl": "https://localhost:%d/c/Tls1234" % port, "shortCode": "Tls1234"}
        data = json.dumps(body if self.path == "/api/links" else {}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/https-service.py" "$work/service.pem" "$work/service.key" > "$work/port" &
service_pid=$!
trap 'kill $service_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
service=https://localhost:$(cat "$work/port")
unshare=(unshare -m)
[ "$(id -u)" -eq 0 ] || unshare=(unshare -rm)
"${unshare[@]}" sh -c 'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"' \
  sh "$work/ca.pem" "${clean[@]}" "$work/story" share "$service" "$work/tls.sqlite" > "$work/tls.log"
grep -q "^short_url $service/c/Tls1234$" "$work/tls.log" ||
  { echo "test-native: no link over HTTPS: $(cat "$work/tls.log")" >&2; exit 1; }
if "${clean[@]}" "$work/story" share "$service" "$work/untrusted.sqlite" > "$work/untrusted.log" 2>&1; then
  echo "test-native: a service that no trusted CA signed was accepted" >&2
  exit 1
fi
grep -q "create_link failed" "$work/untrusted.log" ||
  { echo "test-native: the untrusted service: $(cat "$work/untrusted.log")" >&2; exit 1; }
echo "test-native: ok (the story on the distribution build alone: $loaded; HTTPS with a" \
  "trusted CA, and refused without: $(sed -n 's/^create_link failed: //p' "$work/untrusted.log"))"
