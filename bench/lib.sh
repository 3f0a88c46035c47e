# Shared by the benchmark scripts (sourced, not run): paired timing of whole processes,
# instruction and system-call counts. Needs gcc, valgrind and strace.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# require_root_and_tools SCRIPT TOOL...: when not run as root, or when a TOOL is not on PATH,
# says so in one line and exits with 77: the script cannot run here, which is not a failure of
# what it measures (scripts/dev test reports it and goes on).
require_root_and_tools() {
  local script=$1 tool
  shift
  [ "$(id -u)" = 0 ] || { echo "$script: needs root for private namespaces" >&2; exit 77; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script: needs $tool" >&2; exit 77; }
  done
}

# build_spawn DIR: compiles bench/spawn.c into DIR/spawn.
build_spawn() {
  gcc -O2 -o "$1/spawn" "$bench_dir/spawn.c"
}

# time_rounds SPAWN RUNS ROUNDS OUT CMD... [:: CMD...]...: ROUNDS rounds of RUNS runs of each
# command, taking turns run by run; appends "round index wall user sys maxrss minflt" lines
# (microseconds, KiB) to OUT.
time_rounds() {
  local spawn=$1 runs=$2 rounds=$3 out=$4
  shift 4
  : >"$out"
  for ((r = 0; r < rounds; r++)); do
    "$spawn" "$runs" "$@" | sed "s/^/$r /" >>"$out" || return 1
  done
}

# round_means TIMES INDEX: one line per round for command INDEX: mean cpu ms (user + system),
# mean wall ms, mean user ms, mean system ms, peak RSS KiB, mean minor faults. Fails when TIMES
# holds no run of that command.
round_means() {
  awk -v c="$2" '$2 == c { runs++; n[$1]++; w[$1] += $3; u[$1] += $4; s[$1] += $5
      m[$1] = m[$1] > $6 ? m[$1] : $6; f[$1] += $7 }
    END { if (!runs) { print "no timed run of command " c > "/dev/stderr"; exit 1 }
          for (r in n) printf "%.4f %.4f %.4f %.4f %d %.1f\n", (u[r] + s[r]) / n[r] / 1000,
          w[r] / n[r] / 1000, u[r] / n[r] / 1000, s[r] / n[r] / 1000, m[r], f[r] / n[r] }' "$1"
}

# median_range FILE COLUMN: "median (min-max)" of a column.
median_range() {
  sort -g -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END {
    printf "%.3f (%.3f-%.3f)", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'
}

# median FILE COLUMN: the median of a column.
median() {
  sort -g -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END {
    printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# print_rounds TIMES NAME...: a table row per command (the names in index order): cpu and wall
# ms (median and range of the round means), user / system ms, peak RSS KiB, page faults.
print_rounds() {
  local times=$1 c=0 means
  shift
  means=$(mktemp)
  printf '%-34s %-22s %-22s %-16s %-10s %s\n' "one run" "cpu ms (rounds)" "wall ms (rounds)" \
    "user / sys ms" "RSS KiB" "minor faults"
  for name in "$@"; do
    round_means "$times" "$c" >"$means" || { rm -f "$means"; return 1; }
    printf '%-34s %-22s %-22s %-16s %-10s %s\n' "$name" "$(median_range "$means" 1)" \
      "$(median_range "$means" 2)" "$(median "$means" 3) / $(median "$means" 4)" \
      "$(sort -g -k5 "$means" | awk '{ v[NR] = $5 } END { print v[int((NR + 1) / 2)] }')" \
      "$(median "$means" 6)"
    c=$((c + 1))
  done
  rm -f "$means"
}

# cpu_median TIMES INDEX: the median over the rounds of command INDEX's mean cpu ms.
cpu_median() {
  local means
  means=$(mktemp)
  round_means "$1" "$2" >"$means"
  median "$means" 1
  rm -f "$means"
}

# rss_median TIMES INDEX: the median over the rounds of command INDEX's peak RSS KiB.
rss_median() {
  local means
  means=$(mktemp)
  round_means "$1" "$2" >"$means"
  median "$means" 5
  rm -f "$means"
}

# instructions_of OUT CMD...: user-space instructions of one whole run (dynamic loader,
# libraries, constructors and exit included) as callgrind counts them, children followed;
# the profile goes to OUT (OUT.PID for each process). Fails, saying so, without a count.
instructions_of() {
  local out=$1 count
  shift
  if ! count=$(valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$out.%p" "$@" \
    2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' |
    awk '{ s += $1 } END { if (NR) print s }') || [ -z "$count" ]; then
    echo "no instruction count from callgrind for: $*" >&2
    return 1
  fi
  echo "$count"
}

# syscalls_of CMD...: the system calls of one run, children included, as strace counts them.
# Fails, saying so, without a count.
syscalls_of() {
  local count
  if ! count=$(strace -f -c "$@" 2>&1 >/dev/null | awk '$NF == "total" { print $(NF - 2) }') ||
    [ -z "$count" ]; then
    echo "no system call count from strace for: $*" >&2
    return 1
  fi
  echo "$count"
}
