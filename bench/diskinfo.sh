#!/usr/bin/env bash
# Compares one whole quiet run of the check over a large mount table (MOUNTS overlay mounts,
# 10000 by default, made in a private mount namespace; the watched device is the last line, so
# the lookup passes over the whole table) with `df --output=source,avail` over the same table.
# Also shows the lookup alone (build/bench/diskinfo_bench: snapshot, lookup, release) and what
# merely reading the table costs (cat /proc/mounts).
#   bench/diskinfo.sh [BUILD_DIR] [MOUNTS] [RUNS] [ROUNDS]
# RUNS runs of each program per round (10 by default), ROUNDS rounds (5 by default); the
# programs take turns run by run (bench/spawn.c). Needs root, gcc, valgrind and strace. The
# programs run with the environment PATH=/usr/bin:/bin LANG=C.UTF-8.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
mounts=${2:-10000}
runs=${3:-10}
rounds=${4:-5}
quorvel=$build/bin/quorvel
lookup=$build/bench/diskinfo_bench

source "$root/bench/lib.sh"
if [ -z "${QUORVEL_BENCH_SCRATCH:-}" ]; then
  require_root_and_tools bench/diskinfo.sh gcc valgrind callgrind_annotate strace
  for program in "$quorvel" "$lookup"; do
    [ -x "$program" ] || { echo "bench/diskinfo.sh: build $program first" >&2; exit 1; }
  done
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  unshare --mount --propagation private env -i PATH=/usr/bin:/bin LANG=C.UTF-8 QUORVEL_BENCH_SCRATCH="$scratch" \
    "$0" "$build" "$mounts" "$runs" "$rounds"
  exit
fi

scratch=$QUORVEL_BENCH_SCRATCH
mount -t tmpfs -o size=512m qv-bench "$scratch"
build_spawn "$scratch"
mkdir "$scratch/lower"
echo "making $mounts overlay mounts..."
for ((i = 0; i < mounts; i++)); do
  mkdir -p "$scratch/l$i/u" "$scratch/l$i/w" "$scratch/m$i"
  mount -t overlay "/dev/qvbench$i" \
    -o "lowerdir=$scratch/lower,upperdir=$scratch/l$i/u,workdir=$scratch/l$i/w" "$scratch/m$i"
done
device=/dev/qvbench$((mounts - 1))
printf 'device = "%s"\nthreshold = 1\n[systemctl]\ncommand = "restart"\nunit = "mariadb"\n[telegram]\napi_key = "123456:bench-key"\nchat_id = -1001234567890\n' \
  "$device" >"$scratch/settings.toml"
cd /

q_cmd=("$quorvel" --config "$scratch/settings.toml")
d_cmd=(/usr/bin/df --output=source,avail)
l_cmd=("$lookup" "$device" 1)
r_cmd=(/usr/bin/cat /proc/mounts)
out=$("${q_cmd[@]}" 2>&1) || { echo "quorvel failed: $out" >&2; exit 1; }
[ -z "$out" ] || { echo "quorvel printed: $out" >&2; exit 1; }
"${l_cmd[@]}"
"${d_cmd[@]}" | grep -F "$device " >/dev/null || { echo "df did not list $device" >&2; exit 1; }
echo "mount table: $(wc -l </proc/mounts) lines, $(wc -c </proc/mounts) bytes; watching $device"
echo

time_rounds "$scratch/spawn" "$runs" "$rounds" "$scratch/times" "${q_cmd[@]}" :: "${d_cmd[@]}" :: \
  "${l_cmd[@]}" :: "${r_cmd[@]}"
echo "$rounds rounds of $runs runs each, taking turns (median and range of the round means):"
print_rounds "$scratch/times" "quorvel (a whole quiet run)" "df --output=source,avail" \
  "the lookup alone (diskinfo_bench)" "cat /proc/mounts"

q_ins=$(instructions_of "$scratch/q" "${q_cmd[@]}")
d_ins=$(instructions_of "$scratch/d" "${d_cmd[@]}")
l_ins=$(instructions_of "$scratch/l" "${l_cmd[@]}")
r_ins=$(instructions_of "$scratch/r" "${r_cmd[@]}")
q_sys=$(syscalls_of "${q_cmd[@]}")
d_sys=$(syscalls_of "${d_cmd[@]}")
l_sys=$(syscalls_of "${l_cmd[@]}")
r_sys=$(syscalls_of "${r_cmd[@]}")
echo
printf '%-34s %14s %9s\n' "one run" instructions syscalls
printf '%-34s %14s %9s\n' "quorvel (a whole quiet run)" "$q_ins" "$q_sys"
printf '%-34s %14s %9s\n' "df --output=source,avail" "$d_ins" "$d_sys"
printf '%-34s %14s %9s\n' "the lookup alone (diskinfo_bench)" "$l_ins" "$l_sys"
printf '%-34s %14s %9s\n' "cat /proc/mounts" "$r_ins" "$r_sys"
awk -v qc="$(cpu_median "$scratch/times" 0)" -v dc="$(cpu_median "$scratch/times" 1)" \
    -v lc="$(cpu_median "$scratch/times" 2)" -v rc="$(cpu_median "$scratch/times" 3)" \
    -v qi="$q_ins" -v di="$d_ins" 'BEGIN {
  printf "\nagainst df (goal for the whole run: at most 0.5 in cpu)\n"
  printf "  quorvel (a whole quiet run)   cpu %.2f, instructions %.2f\n", qc / dc, qi / di
  printf "  the lookup alone              cpu %.2f\n", lc / dc
  printf "  cat /proc/mounts              cpu %.2f\n", rc / dc }'
echo
echo "quorvel system calls by count:"
strace -f -c -S calls "${q_cmd[@]}" 2>&1 >/dev/null | sed -n '3,10p'
echo "quorvel instructions by function (callgrind, self cost):"
callgrind_annotate "$scratch"/q.* 2>/dev/null | grep -E '^ *[0-9,]+ ' | sed -n '2,9p' | cut -c1-150
