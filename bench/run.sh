#!/usr/bin/env bash
# Compares one whole run of the quorvel binary in the common case (the device is mounted and has
# enough space, so nothing is sent and nothing restarted) with `df -B1 --output=avail` on the
# same mount point: CPU time, wall time, peak memory and instructions of the whole process
# (dynamic loader and libraries included). Then shows where quorvel's instructions go: by
# object, by start-up phase, and what loading each group of shared libraries costs.
#   bench/run.sh [BUILD_DIR] [RUNS] [ROUNDS]
# RUNS runs of each program per round (200 by default), ROUNDS rounds (5 by default); the two
# programs take turns run by run. Needs root (a private mount namespace holds an overlay mount
# whose device field is /dev/qvbench-run; nothing outside it changes), gcc/g++ (two small
# helper programs are built in the scratch folder), valgrind (callgrind) and strace.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runs=${2:-200}
rounds=${3:-5}
quorvel=$build/bin/quorvel

if [ "${QUORVEL_BENCH_SCRATCH:-}" = "" ]; then
  [ "$(id -u)" = 0 ] || { echo "bench/run.sh: needs root for a private mount namespace" >&2; exit 1; }
  [ -x "$quorvel" ] || { echo "bench/run.sh: build $quorvel first" >&2; exit 1; }
  for tool in gcc g++ valgrind callgrind_annotate strace; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh: needs $tool" >&2; exit 1; }
  done
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  QUORVEL_BENCH_SCRATCH=$scratch unshare --mount --propagation private \
    "$0" "$build" "$runs" "$rounds"
  exit
fi

scratch=$QUORVEL_BENCH_SCRATCH
mount -t tmpfs -o size=256m qv-bench "$scratch"
cd "$scratch"
device=/dev/qvbench-run
mkdir lower upper work mnt
mount -t overlay "$device" -o lowerdir=lower,upperdir=upper,workdir=work "$scratch/mnt"
mountpoint=$scratch/mnt
cat >settings.toml <<EOF
device = "$device"
threshold = 1

[systemctl]
command = "restart"
unit = "mariadb"

[telegram]
api_key = "123456:bench-key"
chat_id = -1001234567890
EOF

# spawn: runs the commands separated by "::" in turn, RUNS times each, every run with standard
# output on /dev/null, and prints one line per run: index, wall, user and system microseconds
# (wait4), peak resident set in KiB, minor page faults.
cat >spawn.c <<'EOF'
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static long long us(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }
int main(int argc, char** argv) {
  int runs = atoi(argv[1]), n = 0;
  char** cmds[16];
  cmds[n++] = argv + 2;
  for (int i = 2; i < argc && n < 16; ++i)
    if (strcmp(argv[i], "::") == 0) { argv[i] = NULL; cmds[n++] = argv + i + 1; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (int r = 0; r < runs; ++r)
    for (int c = 0; c < n; ++c) {
      struct timespec t0, t1;
      struct rusage ru;
      int status;
      pid_t pid;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) return 2;
      if (wait4(pid, &status, 0, &ru) != pid || status != 0) return 3;
      clock_gettime(CLOCK_MONOTONIC, &t1);
      printf("%d %lld %lld %lld %ld %ld\n", c,
             (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000,
             us(ru.ru_utime), us(ru.ru_stime), ru.ru_maxrss, ru.ru_minflt);
    }
  return 0;
}
EOF
gcc -O2 -o spawn spawn.c

# silent: the same run as quorvel's with the Telegram sender left out of the program, so that
# the linker (--as-needed) drops the libraries only a delivery needs; it stands for a quorvel
# whose sender is loaded at the first message.
cat >silent.cpp <<'EOF'
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "diskinfo/diskinfo.h"
#include "settings/command_line.h"
#include "watch/restart.h"
#include "core/startup.h"
#include "watch/watch.h"
int main(int argc, char** argv) {
  using namespace quorvel;
  if (!prepare_process()) return EXIT_FAILURE;
  std::vector<std::string> args(argv, argv + argc);
  const std::string config = settings::parse_command_line(settings::build_cli(), args);
  const settings::Settings settings = settings::settings_step(config);
  std::optional<std::uint64_t> available;
  {
    auto snapshot = diskinfo::SystemSnapshot::create();
    diskinfo::refresh_disk_list(snapshot.disks);
    available = diskinfo::find_available_bytes(snapshot.disks, settings.device);
  }
  watch::LookupAnswer answer = watch::not_found_text(settings.device);
  if (available) answer = watch::DiskSpace::from_bytes(*available);
  watch::react(settings, answer, [](const std::string&) { std::abort(); },
               [](const settings::Systemctl& s) { return watch::restart_service(s); });
  std::fflush(stdout);
  return 0;
}
EOF
g++ -std=c++20 -O2 -I"$root/src" -o silent silent.cpp -Wl,--as-needed \
  "$build/src/watch/libquorvel_watch.a" "$build/src/settings/libquorvel_settings.a" \
  "$build/src/diskinfo/libquorvel_diskinfo.a" "$build/src/core/libquorvel_core.a" \
  -ltomlplusplus -lssl -lcrypto -lidn2
# silent-static: the same, with toml++ compiled in (its header-only form) and libstdc++ and
# libgcc linked statically, so that only libc (and libm) are loaded at start-up.
mkdir objects
ls "$root"/src/{core,settings,diskinfo,watch}/*.cpp silent.cpp | grep -v '/watch/watch\.cpp$' |
  xargs -P4 -I{} sh -c 'g++ -std=c++20 -O2 -DNDEBUG -DTOML_HEADER_ONLY=1 -I"$1/src" -c "$2" \
    -o "objects/$(basename "$2" .cpp).o"' sh "$root" {}
g++ -o silent-static objects/*.o -static-libstdc++ -static-libgcc

# Empty programs linked against growing sets of quorvel's shared libraries: what loading each
# set costs before main.
echo 'int main(void) { return 0; }' >empty.c
gcc -O2 -o empty-libc empty.c
g++ -O2 -o empty-stdcxx -x c++ empty.c -Wl,--no-as-needed -lstdc++ -lm -lgcc_s
g++ -O2 -o empty-toml -x c++ empty.c -Wl,--no-as-needed -ltomlplusplus -lstdc++
g++ -O2 -o empty-ssl -x c++ empty.c -Wl,--no-as-needed -ltomlplusplus -lssl -lcrypto -lstdc++
g++ -O2 -o empty-all -x c++ empty.c -Wl,--no-as-needed -ltomlplusplus -lssl -lcrypto -lidn2 -lstdc++

q_cmd=("$quorvel" --config "$scratch/settings.toml")
d_cmd=(/usr/bin/df -B1 --output=avail "$mountpoint")
s_cmd=("$scratch/silent" --config "$scratch/settings.toml")
t_cmd=("$scratch/silent-static" --config "$scratch/settings.toml")

# The common case, checked: quorvel and the stand-in say nothing and end with 0; df lists the
# mount point's space.
for cmd in q_cmd s_cmd t_cmd; do
  declare -n c=$cmd
  out=$("${c[@]}" 2>&1) || { echo "${c[0]} failed: $out" >&2; exit 1; }
  [ -z "$out" ] || { echo "${c[0]} printed: $out" >&2; exit 1; }
  unset -n c
done
avail=$("${d_cmd[@]}" | tail -1 | tr -d ' ')
echo "mount table: $(wc -l </proc/mounts) lines; $device on $mountpoint, $avail bytes available"
echo "quorvel: $(ldd "$quorvel" | grep -c '=>') shared libraries (ldd); silent stand-in:" \
  "$(ldd "$scratch/silent" | grep -c '=>'), static: $(ldd "$scratch/silent-static" | grep -c '=>'); df: $(ldd /usr/bin/df | grep -c '=>')"
echo

# Times: $rounds rounds of $runs runs of each program, taking turns.
: >times
for ((r = 0; r < rounds; r++)); do
  ./spawn "$runs" "${q_cmd[@]}" :: "${d_cmd[@]}" :: "${s_cmd[@]}" :: "${t_cmd[@]}" | sed "s/^/$r /" >>times
done
names=("quorvel" "df -B1 --output=avail" "  sender left out" "  + libstdc++/toml++ static")
echo "one run, $rounds rounds of $runs runs (mean of each round; median, min-max over the rounds;"
echo "user and system are the kernel's sampled split of the exact sum):"
printf '%-28s %-22s %-22s %-22s %-12s %s\n' program "cpu ms (user+sys)" "wall ms" "user / sys ms" "max RSS KiB" "page faults"
for c in 0 1 2 3; do
  awk -v c="$c" '$2 == c { n[$1]++; w[$1] += $3; u[$1] += $4; s[$1] += $5; m[$1] = m[$1] > $6 ? m[$1] : $6; f[$1] += $7 }
    END { for (r in n) printf "%s %s %s %s %s %s\n", (u[r] + s[r]) / n[r] / 1000, w[r] / n[r] / 1000,
          u[r] / n[r] / 1000, s[r] / n[r] / 1000, m[r], f[r] / n[r] }' times >"round.$c"
  stat() { sort -g -k"$1" "round.$c" | awk -v k="$1" '{ v[NR] = $k } END {
      printf "%.3f (%.3f-%.3f)", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[1], v[NR] }'; }
  printf '%-28s %-22s %-22s %-22s %-12s %s\n' "${names[$c]}" "$(stat 1)" "$(stat 2)" \
    "$(sort -g -k3 "round.$c" | awk '{ u[NR] = $3; s[NR] = $4 } END { i = int((NR + 1) / 2); printf "%.3f / %.3f", u[i], s[i] }')" \
    "$(sort -g -k5 "round.$c" | awk '{ v[NR] = $5 } END { print v[int((NR + 1) / 2)] }')" \
    "$(sort -g -k6 "round.$c" | awk '{ v[NR] = $6 } END { printf "%.0f", v[int((NR + 1) / 2)] }')"
done
cpu_median() { sort -g -k1 "round.$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "peak memory as /usr/bin/time -f %M reports it: quorvel $(/usr/bin/time -f %M "${q_cmd[@]}" 2>&1 >/dev/null) KiB," \
  "df $(/usr/bin/time -f %M "${d_cmd[@]}" 2>&1 >/dev/null) KiB"

# Instructions of the whole process (dynamic loader, libraries, constructors, exit), as callgrind
# counts them; system calls as strace counts them.
instructions_of() {
  valgrind --tool=callgrind --callgrind-out-file="$1" "${@:2}" 2>&1 >/dev/null |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
syscalls_of() { strace -f -c "$@" 2>&1 >/dev/null | awk '$NF == "total" { print $(NF - 2) }'; }
q_ins=$(instructions_of q.out "${q_cmd[@]}")
d_ins=$(instructions_of d.out "${d_cmd[@]}")
s_ins=$(instructions_of s.out "${s_cmd[@]}")
t_ins=$(instructions_of t.out "${t_cmd[@]}")
echo
printf '%-28s %14s %9s\n' program instructions syscalls
printf '%-28s %14s %9s\n' quorvel "$q_ins" "$(syscalls_of "${q_cmd[@]}")"
printf '%-28s %14s %9s\n' "df -B1 --output=avail" "$d_ins" "$(syscalls_of "${d_cmd[@]}")"
printf '%-28s %14s %9s\n' "  sender left out" "$s_ins" "$(syscalls_of "${s_cmd[@]}")"
printf '%-28s %14s %9s\n' "  + libstdc++/toml++ static" "$t_ins" "$(syscalls_of "${t_cmd[@]}")"
awk -v qc="$(cpu_median 0)" -v dc="$(cpu_median 1)" -v sc="$(cpu_median 2)" -v tc="$(cpu_median 3)" \
    -v qi="$q_ins" -v di="$d_ins" -v si="$s_ins" -v ti="$t_ins" 'BEGIN {
  printf "\nratio to df (cpu: medians of the round means; goal: at most 1.5)\n"
  printf "  quorvel                     cpu %.2f, instructions %.2f\n", qc / dc, qi / di
  printf "  sender left out             cpu %.2f, instructions %.2f\n", sc / dc, si / di
  printf "  + libstdc++/toml++ static   cpu %.2f, instructions %.2f\n", tc / dc, ti / di }'

# Where quorvel's instructions go.
echo
echo "quorvel instructions by object (self cost):"
by_object() {
  awk -v t="$2" '
    function ob_name(s) {
      if (!match(s, /^\([0-9]+\)/)) return s
      id = substr(s, 2, RLENGTH - 2); rest = substr(s, RLENGTH + 2)
      if (rest != "") name[id] = rest
      return name[id]
    }
    /^ob=/ { ob = ob_name(substr($0, 4)); next }
    /^cob=/ { ob_name(substr($0, 5)); next }
    /^calls=/ { inclusive = 1; next }   # the next cost line is a call'"'"'s inclusive cost
    /^[0-9+*-]/ { if (inclusive) inclusive = 0; else self[ob] += $2; next }
    END { for (o in self) printf "%12d %5.1f%%  %s\n", self[o], 100 * self[o] / t, o }' "$1" |
    sort -rn | head -8
}
by_object q.out "$q_ins"
echo "df instructions by object (self cost):"
by_object d.out "$d_ins"
echo
echo "quorvel instructions by phase (inclusive cost):"
callgrind_annotate --inclusive=yes --threshold=100 q.out 2>/dev/null | awk -v t="$q_ins" '
  function show(label, pattern) { for (i = 1; i <= n; i++) if (line[i] ~ pattern) {
      split(line[i], f, " "); v = f[1]; gsub(",", "", v); printf "%12d %5.1f%%  %s\n", v, 100 * v / t, label; return } }
  { line[++n] = $0 }
  END {
    show("dynamic loader start-up (_dl_start)", ":_dl_start \\[")
    show("  relocation (_dl_relocate_object)", ":_dl_relocate_object \\[")
    show("    symbol lookup (_dl_lookup_symbol_x)", ":_dl_lookup_symbol_x \\[")
    show("  loading objects (_dl_map_object_deps)", ":_dl_map_object_deps \\[")
    show("library constructors (_dl_init)", ":_dl_init \\[")
    show("main", ":main \\[")
    show("  command line (parse_command_line)", "quorvel::settings::parse_command_line\\(.*\\[")
    show("  settings (settings_step)", "quorvel::settings::settings_step\\(.*\\[")
    show("    TOML parse (toml::v3::ex::parse)", "toml::v3::ex::parse\\(.*\\[")
    show("  mount-table lookup (look_up_device)", "quorvel::watch::look_up_device\\(.*\\[")
    show("exit handlers (exit)", ":exit \\[")
  }'

echo
echo "loading shared libraries: instructions of an empty program linked against each set"
prev=0
for e in libc stdcxx toml ssl all; do
  case $e in
    libc) label="libc only (like df)" ;;
    stdcxx) label="+ libstdc++, libm, libgcc_s" ;;
    toml) label="+ libtomlplusplus" ;;
    ssl) label="+ libssl, libcrypto" ;;
    all) label="+ libidn2, libunistring (= quorvel's set)" ;;
  esac
  ins=$(instructions_of /dev/null "./empty-$e")
  printf '%12d  %+10d  %s\n' "$ins" "$((ins - prev))" "$label"
  prev=$ins
done
echo
echo "dynamic loader statistics (LD_DEBUG=statistics):"
for cmd in q_cmd s_cmd d_cmd; do
  declare -n c=$cmd
  printf '%-10s' "${cmd%_cmd}:"
  LD_DEBUG=statistics "${c[@]}" 2>&1 >/dev/null |
    awk '/number of relocations:/ { r = $NF } /relocations from cache/ { k = $NF }
         /relative relocations/ { l = $NF } END { printf " symbol relocations %s (+%s from cache), relative %s\n", r, k, l }'
  unset -n c
done
