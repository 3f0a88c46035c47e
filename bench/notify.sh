#!/usr/bin/env bash
# Compares one alert delivery of quorvel's Telegram sender (client build, TLS handshake, request,
# reply head, release) with curl posting the same body to the same stand-in Bot API, both
# trusting the same throw-away CA. Runs in private mount and network namespaces: loopback only,
# api.telegram.org mapped to 127.0.0.1 by a bind-mounted /etc/hosts, the stand-in on port 443.
#   bench/notify.sh [BUILD_DIR] [REPEATS]
# Needs root (namespaces), openssl (certificates) and curl. Set QUORVEL_BENCH_SENDER to a command
# that takes KEY CHAT_ID TEXT to measure another sender than build/bench/notify_bench, or
# QUORVEL_BENCH_BINARY to the quorvel binary to measure whole runs of it that send one alert (a
# watched overlay mount below its threshold, no restart); curl then posts the body it sent.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
repeats=${2:-50}
sender=${QUORVEL_BENCH_SENDER:-$build/bench/notify_bench}
binary=${QUORVEL_BENCH_BINARY:-}
[ -z "$binary" ] || sender=$(realpath "$binary")
stand_in=$build/tests/notify/bot_api_stand_in

if [ "${QUORVEL_BENCH_SCRATCH:-}" = "" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench/notify.sh: needs root for private namespaces" >&2; exit 1; }
  for program in "$stand_in" "${sender%% *}"; do
    [ -x "$program" ] || { echo "bench/notify.sh: build $program first" >&2; exit 1; }
  done
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  QUORVEL_BENCH_SCRATCH=$scratch QUORVEL_BENCH_BINARY=$binary \
    unshare --mount --net --propagation private "$0" "$build" "$repeats"
  exit
fi

scratch=$QUORVEL_BENCH_SCRATCH
cd "$scratch"
ip link set lo up

# A throw-away CA and a server certificate for api.telegram.org.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=bench CA" -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -subj "/CN=api.telegram.org" -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:api.telegram.org\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
  -extfile ext -out server.pem 2>/dev/null
printf '127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n' >hosts
mount --bind hosts /etc/hosts
export SSL_CERT_FILE=$scratch/ca.pem

"$stand_in" --address 127.0.0.1 --port 443 --cert server.pem --key server.key \
  --record requests --reply 200 >stand-in.out &
stand_in_pid=$!
trap 'kill "$stand_in_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening stand-in.out 2>/dev/null && break; sleep 0.05; done

key=123456:bench-key
text='🛑 Only *1.5G* left on `/dev/sde` (threshold 2.0G). Restarting service...'
# The body the sender writes for chat 42, for curl to post as it stands.
body=$(printf '{"chat_id":42,"text":"%s","parse_mode":"markdown"}' "$text")
url=https://api.telegram.org/bot$key/sendMessage

run_sender() { $sender "$key" 42 "$text"; }
if [ -n "$binary" ]; then
  # A watched disk of its own (its free space holds still) whose device is named in the
  # settings; a threshold of -1 wraps to the largest one, so every run sends the alert.
  mkdir disk
  mount -t tmpfs -o size=16m tmpfs disk
  mkdir disk/lower disk/upper disk/work disk/mnt
  mount -t overlay /dev/qvbench-notify -o lowerdir=disk/lower,upperdir=disk/upper,workdir=disk/work disk/mnt
  printf 'device = "/dev/qvbench-notify"\nthreshold = -1\n[systemctl]\ncommand = ""\nunit = ""\n[telegram]\napi_key = "%s"\nchat_id = 42\n' \
    "$key" >settings.toml
  run_sender() { "$sender" --config "$scratch/settings.toml"; }
  # The body of the alert, as the stand-in received it, is what curl posts.
  run_sender
  body=$(awk 'BEGIN { RS = "\r\n\r\n" } NR == 2 { printf "%s", $0 }' requests)
  : >requests
  echo "whole runs of $sender --config settings.toml; the alert's body: $body"
fi
run_curl() {
  curl -sS -o /dev/null --cacert "$SSL_CERT_FILE" -H 'content-type: application/json' --data-binary "$body" "$url"
}

# Each once, checked: the stand-in must have received both requests with the same body.
run_sender
run_curl
[ "$(grep -a -o "POST /bot" requests | wc -l)" = 2 ] || { echo "a request did not arrive" >&2; exit 1; }
[ "$(grep -a -o -F "$body" requests | wc -l)" = 2 ] || { echo "the bodies differ" >&2; exit 1; }

# Wall, user and system seconds of $repeats whole runs of a command, printed per run.
measure() {
  local TIMEFORMAT='%R %U %S' times
  times=$( { time (for ((i = 0; i < repeats; i++)); do "$@"; done) ; } 2>&1 )
  awk -v n="$repeats" -v name="$1" '{ printf "%-12s wall %.4f s  cpu %.4f s (user %.4f, sys %.4f)\n",
    name, $1 / n, ($2 + $3) / n, $2 / n, $3 / n }' <<<"$times"
}

echo "one delivery to the loopback stand-in (TLS handshake included), mean of $repeats runs:"
measure run_sender | sed 's/^run_sender /quorvel     /'
measure run_curl | sed 's/^run_curl   /curl        /'
