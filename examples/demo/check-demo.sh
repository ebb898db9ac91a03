#!/usr/bin/env bash
# Runs the demo and checks the table of what the service received at its end.
set -u
out=$("$1" 2>&1)
status=$?
fail() { printf '%s\n\ndemo check failed: %s\n' "$out" "$1"; exit 1; }
[ "$status" -eq 0 ] || fail "exit status $status"
table=${out##*== What the service received}
[ "$table" != "$out" ] || fail "no final table"
grep -Eq 'clicks: 2, link resolutions: 2' <<<"$table" || fail "clicks and resolutions"
grep -Eq 'install 1 matched click [0-9]+' <<<"$table" || fail "the deferred match"
grep -Eq '#1 +batch +app\.install, app\.deeplink, add_to_cart, purchase' <<<"$table" ||
  fail "the first delivery"
grep -Eq '#2 +batch +offline_view, offline_share' <<<"$table" || fail "the kept events"
grep -Eq '#3 +batch +last_screen, app\.open' <<<"$table" || fail "the second launch"
grep -q 'Demo finished: every step happened.' <<<"$table" || fail "the closing line"
echo "demo end to end: ok"
