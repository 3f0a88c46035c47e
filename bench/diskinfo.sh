#!/usr/bin/env bash
# Compares one disk lookup of quorvel (snapshot, look_up_available_bytes, release) with
# `df --output=source,avail` over the same mount table: MOUNTS overlay mounts (10000 by default)
# made in a private mount namespace, so the real system is left untouched.
#   bench/diskinfo.sh [BUILD_DIR] [MOUNTS] [REPEATS]
# Needs root (for the namespace), valgrind (instruction counts) and strace (system calls).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
mounts=${2:-10000}
repeats=${3:-10}
bench=$build/bench/diskinfo_bench

if [ "${QUORVEL_BENCH_SCRATCH:-}" = "" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench/diskinfo.sh: needs root for a private mount namespace" >&2; exit 1; }
  [ -x "$bench" ] || { echo "bench/diskinfo.sh: build $bench first (cmake --build $build --target diskinfo_bench)" >&2; exit 1; }
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  QUORVEL_BENCH_SCRATCH=$scratch unshare --mount --propagation private "$0" "$build" "$mounts" "$repeats"
  exit
fi

scratch=$QUORVEL_BENCH_SCRATCH
mount -t tmpfs -o size=512m qv-bench "$scratch"
mkdir "$scratch/lower"
echo "making $mounts overlay mounts..."
for ((i = 0; i < mounts; i++)); do
  mkdir -p "$scratch/l$i/u" "$scratch/l$i/w" "$scratch/m$i"
  mount -t overlay "/dev/qvbench$i" \
    -o "lowerdir=$scratch/lower,upperdir=$scratch/l$i/u,workdir=$scratch/l$i/w" "$scratch/m$i"
done
device=/dev/qvbench$((mounts - 1))  # the last line: the lookup scans the whole list
cd /

echo "mount table: $(wc -l </proc/mounts) lines, $(wc -c </proc/mounts) bytes; looking up $device"
"$bench" "$device" 1
df --output=source,avail | grep -F "$device" || { echo "df did not list $device" >&2; exit 1; }

# Mean user and system CPU seconds of one run, over $repeats runs of the whole process.
cpu_of() {
  for ((r = 0; r < repeats; r++)); do
    /usr/bin/time -f "%U %S" -o /dev/fd/3 "$@" 3>&1 >/dev/null 2>/dev/null
  done | awk '{u += $1; s += $2} END {printf "%.4f %.4f\n", u / NR, s / NR}'
}

# User-space instructions of one run, as callgrind counts them.
instructions_of() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

# The number of system calls of one run.
syscalls_of() {
  strace -f -c "$@" 2>&1 >/dev/null | awk '$NF == "total" {print $(NF - 2)}'
}

read -r q_user q_sys <<<"$(cpu_of "$bench" "$device" 1)"
read -r d_user d_sys <<<"$(cpu_of df --output=source,avail)"
q_ins=$(instructions_of "$bench" "$device" 1)
d_ins=$(instructions_of df --output=source,avail)
q_calls=$(syscalls_of "$bench" "$device" 1)
d_calls=$(syscalls_of df --output=source,avail)

echo
awk -v n="$repeats" -v qu="$q_user" -v qs="$q_sys" -v qi="$q_ins" -v qc="$q_calls" \
    -v du="$d_user" -v ds="$d_sys" -v di="$d_ins" -v dc="$d_calls" 'BEGIN {
  printf "%-34s %8s %8s %8s %14s %9s\n", "one run (cpu: mean of " n ")", "user s", "sys s", "cpu s", "instructions", "syscalls"
  printf "%-34s %8.4f %8.4f %8.4f %14d %9d\n", "quorvel lookup (diskinfo_bench)", qu, qs, qu + qs, qi, qc
  printf "%-34s %8.4f %8.4f %8.4f %14d %9d\n", "df --output=source,avail", du, ds, du + ds, di, dc
  printf "\nratio quorvel/df: cpu %.2f, instructions %.2f (goal: at most 2)\n", (qu + qs) / (du + ds), qi / di
}'
echo
echo "quorvel system calls by count:"
strace -f -c -S calls "$bench" "$device" 1 2>&1 >/dev/null | sed -n '1,12p'
echo "df system calls by count:"
strace -f -c -S calls df --output=source,avail 2>&1 >/dev/null | sed -n '1,12p'
echo "quorvel user-space instructions by function (callgrind, self cost):"
valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind.out" "$bench" "$device" 1 \
  >/dev/null 2>&1
callgrind_annotate "$scratch/callgrind.out" 2>/dev/null | grep -E '^ *[0-9,]+ ' | sed -n '2,11p'
