#!/usr/bin/env bash
# Compares one alert run of quorvel (the check finds the device below its threshold and sends the
# alert: the check and the sender it starts, every process counted) with curl posting the same
# body to the same stand-in Bot API, both trusting the same throw-away CA.
#   bench/notify.sh [BUILD_DIR] [RUNS] [ROUNDS]
# RUNS runs of each program per round (50 by default), ROUNDS rounds (5 by default); the programs
# take turns run by run (bench/spawn.c), and each run's CPU time and peak memory are wait4's for
# the whole tree of processes that it waited for. Needs root (private mount and network
# namespaces: loopback only, api.telegram.org mapped to 127.0.0.1 by a bind-mounted /etc/hosts,
# the stand-in on port 443), gcc, openssl, curl, valgrind, strace and ip; and
# build/tests/notify/bot_api_stand_in and build/bench/quorvel-send-shared-runtime.
#
# Rows: the check and its sender as built; the sender alone, fed the same message on standard
# input (what a delivery costs without the check); and the check with a sender linked against the
# shared C++ runtime (libstdc++.so, as before the sender was linked with -static-libstdc++), laid
# out beside a copy of the check in a scratch tree, which also shows that the pair works
# wherever it is put.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runs=${2:-50}
rounds=${3:-5}
quorvel=$build/bin/quorvel
stand_in=$build/tests/notify/bot_api_stand_in
shared_runtime_sender=$build/bench/quorvel-send-shared-runtime

source "$root/bench/lib.sh"
if [ -z "${QUORVEL_BENCH_SCRATCH:-}" ]; then
  require_root_and_tools bench/notify.sh gcc openssl curl valgrind strace ip
  for program in "$quorvel" "$stand_in" "$shared_runtime_sender"; do
    [ -x "$program" ] || { echo "bench/notify.sh: build $program first" >&2; exit 1; }
  done
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  QUORVEL_BENCH_SCRATCH=$scratch unshare --mount --net --propagation private \
    "$0" "$build" "$runs" "$rounds"
  exit
fi

scratch=$QUORVEL_BENCH_SCRATCH
cd "$scratch"
ip link set lo up
build_spawn "$scratch"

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

# A watched disk of its own (its free space holds still) named in the settings; a threshold of
# -1 wraps to the largest, so every run sends the alert; no restart.
mkdir disk
mount -t tmpfs -o size=16m tmpfs disk
mkdir disk/lower disk/upper disk/work disk/mnt
mount -t overlay /dev/qvbench-notify \
  -o lowerdir=disk/lower,upperdir=disk/upper,workdir=disk/work disk/mnt
key=123456:bench-key
printf 'device = "/dev/qvbench-notify"\nthreshold = -1\n[systemctl]\ncommand = ""\nunit = ""\n[telegram]\napi_key = "%s"\nchat_id = 42\n' \
  "$key" >settings.toml

# The check with a sender linked against the shared C++ runtime (built beside the benchmark
# programs), in a tree of its own.
relative=$(cd "$build/bin" && realpath --relative-to=. "$build/libexec/quorvel/quorvel-send")
mkdir -p tree/bin "tree/bin/$(dirname "$relative")"
cp "$quorvel" tree/bin/quorvel
cp "$shared_runtime_sender" "tree/bin/$relative"

q_cmd=("$quorvel" --config "$scratch/settings.toml")
t_cmd=("$scratch/tree/bin/quorvel" --config "$scratch/settings.toml")
q_cmd_text=$(printf '%q ' "${q_cmd[@]}")

# The body of the alert, as the stand-in received it, is what curl posts; the same message,
# in the sender's input layout, is what the sender alone reads.
"${q_cmd[@]}"
body=$(awk 'BEGIN { RS = "\r\n\r\n" } NR == 2 { printf "%s", $0 }' requests)
[ -n "$body" ] || { echo "the stand-in received no alert" >&2; exit 1; }
text=$(printf '%s' "$body" | sed 's/^{"chat_id":42,"text":"//; s/","parse_mode":"markdown"}$//')
le64() { local v=$1; for _ in 1 2 3 4 5 6 7 8; do printf "\\x$(printf %02x $((v & 255)))"; v=$((v >> 8)); done; }
{ printf 'QVS1'; le64 ${#key}; printf '%s' "$key"; le64 42
  le64 "$(printf '%s' "$text" | wc -c)"; printf '%s' "$text"; } >message
: >requests
url=https://api.telegram.org/bot$key/sendMessage
c_cmd=(/usr/bin/curl -sS -o /dev/null --cacert "$SSL_CERT_FILE" -H 'content-type: application/json'
  --data-binary "$body" "$url")
s_cmd=("<$scratch/message" "$build/libexec/quorvel/quorvel-send")

# Each once, checked: the stand-in must have received every request with the same body.
"${q_cmd[@]}"
"${c_cmd[@]}"
"${s_cmd[@]:1}" <message
"${t_cmd[@]}"
[ "$(grep -a -o "POST /bot" requests | wc -l)" = 4 ] || { echo "a request did not arrive" >&2; exit 1; }
[ "$(grep -a -o -F "$body" requests | wc -l)" = 4 ] || { echo "the bodies differ" >&2; exit 1; }
echo "one alert run: $q_cmd_text"
echo "the alert's body: $body"
echo

time_rounds "$scratch/spawn" "$runs" "$rounds" times "${q_cmd[@]}" :: "${c_cmd[@]}" :: \
  "${s_cmd[@]}" :: "${t_cmd[@]}"
echo "one delivery to the loopback stand-in (TLS handshake included), every process counted;"
echo "$rounds rounds of $runs runs each, taking turns (median and range of the round means):"
print_rounds times "quorvel (check + sender)" "curl" "sender alone (quorvel-send)" \
  "quorvel, sender on libstdc++.so"

q_ins=$(instructions_of q "${q_cmd[@]}")
c_ins=$(instructions_of c "${c_cmd[@]}")
s_ins=$(instructions_of s "$build/libexec/quorvel/quorvel-send" <message)
t_ins=$(instructions_of t "${t_cmd[@]}")
q_sys=$(syscalls_of "${q_cmd[@]}")
c_sys=$(syscalls_of "${c_cmd[@]}")
s_sys=$(syscalls_of "$build/libexec/quorvel/quorvel-send" <message)
t_sys=$(syscalls_of "${t_cmd[@]}")
echo
printf '%-34s %14s %9s\n' "one run" instructions syscalls
printf '%-34s %14s %9s\n' "quorvel (check + sender)" "$q_ins" "$q_sys"
printf '%-34s %14s %9s\n' curl "$c_ins" "$c_sys"
printf '%-34s %14s %9s\n' "sender alone (quorvel-send)" "$s_ins" "$s_sys"
printf '%-34s %14s %9s\n' "quorvel, sender on libstdc++.so" "$t_ins" "$t_sys"
awk -v qc="$(cpu_median times 0)" -v cc="$(cpu_median times 1)" -v tc="$(cpu_median times 3)" \
    -v qi="$q_ins" -v ci="$c_ins" -v ti="$t_ins" 'BEGIN {
  printf "\nagainst curl (goal: at most 1.0 in cpu)\n"
  printf "  quorvel (check + sender)             cpu %.2f, instructions %.2f\n", qc / cc, qi / ci
  printf "  quorvel, sender on libstdc++.so      cpu %.2f, instructions %.2f\n", tc / cc, ti / ci }'
