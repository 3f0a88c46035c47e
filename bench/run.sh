#!/usr/bin/env bash
# Compares one whole quiet run of the check (the device is mounted and has enough space, so
# nothing is sent and nothing restarted: the common case) with `df -B1 --output=avail` on the
# same mount point: CPU time, wall time, peak memory, instructions of the whole process (dynamic
# loader and libraries included) and system calls; a third row is the same check linked
# dynamically (build/bench/quorvel-dynamic), as it was before it became a static PIE, which shows
# what binding its imports at start-up costs. Then shows where the check's instructions go, by
# phase, and the dynamic check's and df's by object.
#   bench/run.sh [BUILD_DIR] [RUNS] [ROUNDS]
# RUNS runs of each program per round (200 by default), ROUNDS rounds (5 by default); the
# programs take turns run by run (bench/spawn.c). Needs root, gcc, valgrind, strace and readelf.
#
# The runs happen in a small root of their own, so that the mount table is as short as on a
# database server's container and the same for every program: in a private mount namespace a
# tmpfs becomes the root (pivot_root) holding /proc, the watched overlay mount (device
# /dev/qvbench-run) and a read-only bind of /usr (bin, lib and sbin are links into it), and
# nothing else: a mount table of four lines. Nothing outside the namespace changes. Both
# programs run with the environment PATH=/usr/bin:/bin alone (C locale), as cron starts them.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${1:-$root/build}")
runs=${2:-200}
rounds=${3:-5}
quorvel=$build/bin/quorvel
dynamic=$build/bench/quorvel-dynamic  # the same check linked dynamically

case "${QUORVEL_BENCH_PHASE:-}" in
"")
  source "$root/bench/lib.sh"
  require_root_and_tools bench/run.sh gcc valgrind callgrind_annotate strace readelf
  for program in "$quorvel" "$dynamic"; do
    [ -x "$program" ] || { echo "bench/run.sh: build $program first" >&2; exit 1; }
  done
  scratch=$(mktemp -d /tmp/quorvel-bench-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  QUORVEL_BENCH_PHASE=setup QUORVEL_BENCH_SCRATCH=$scratch \
    unshare --mount --propagation private "$0" "$build" "$runs" "$rounds"
  exit
  ;;
setup)
  # In the private namespace: build the small root, then measure inside it.
  new=$QUORVEL_BENCH_SCRATCH
  source "$root/bench/lib.sh"
  mount -t tmpfs -o size=256m qv-bench "$new"
  mkdir -p "$new"/{proc,usr,mnt,tmp,dev,etc,old,bench,ov/lower,ov/upper,ov/work}
  for link in bin lib lib64 sbin; do
    if [ -e "/usr/$link" ]; then ln -s "usr/$link" "$new/$link"; fi
  done
  mknod -m 666 "$new/dev/null" c 1 3
  cp -a /etc/ld.so.cache /etc/alternatives "$new/etc/"  # awk and others are links through it
  build_spawn "$new/bench"
  cp "$root/bench/run.sh" "$root/bench/lib.sh" "$root/bench/spawn.c" "$new/bench/"
  cp "$quorvel" "$new/bench/quorvel"
  cp "$dynamic" "$new/bench/quorvel-dynamic"
  cat >"$new/bench/settings.toml" <<EOF
device = "/dev/qvbench-run"
threshold = 1

[systemctl]
command = "restart"
unit = "mariadb"

[telegram]
api_key = "123456:bench-key"
chat_id = -1001234567890
EOF
  mount -t overlay /dev/qvbench-run \
    -o lowerdir="$new/ov/lower",upperdir="$new/ov/upper",workdir="$new/ov/work" "$new/mnt"
  mount --bind /usr "$new/usr"
  mount -o remount,bind,ro "$new/usr"
  mount -t proc proc "$new/proc"
  cd "$new"
  pivot_root . old
  umount -l /old
  rmdir /old
  cd /
  exec env -i PATH=/usr/bin:/bin QUORVEL_BENCH_PHASE=measure /usr/bin/bash /bench/run.sh \
    /bench "$runs" "$rounds"
  ;;
measure) ;;
esac

# In the small root.
source /bench/lib.sh
cd /tmp
q_cmd=(/bench/quorvel --config /bench/settings.toml)
d_cmd=(/usr/bin/df -B1 --output=avail /mnt)
y_cmd=(/bench/quorvel-dynamic --config /bench/settings.toml)
for cmd in q_cmd y_cmd; do
  declare -n c=$cmd
  out=$("${c[@]}" 2>&1) || { echo "${c[0]} failed: $out" >&2; exit 1; }
  [ -z "$out" ] || { echo "${c[0]} printed: $out" >&2; exit 1; }
  unset -n c
done
echo "mount table: $(wc -l </proc/mounts) lines:"
sed 's/^/  /' /proc/mounts
echo "/dev/qvbench-run on /mnt: $("${d_cmd[@]}" | tail -1 | tr -d ' ') bytes available"
# A static program has no interpreter; with LD_TRACE_LOADED_OBJECTS it would simply run.
for program in /bench/quorvel /bench/quorvel-dynamic /usr/bin/df; do
  if readelf -l "$program" | grep -q 'Requesting program interpreter'; then
    echo "$program needs: $(LD_TRACE_LOADED_OBJECTS=1 "$program" 2>/dev/null | awk '{ printf "%s ", $1 }')"
  else
    echo "$program needs: nothing (no interpreter: statically linked)"
  fi
done
echo "text + data + bss bytes: quorvel $(size /bench/quorvel | awk 'NR == 2 { print $4 }')," \
  "quorvel linked dynamically $(size /bench/quorvel-dynamic | awk 'NR == 2 { print $4 }')," \
  "df $(size /usr/bin/df | awk 'NR == 2 { print $4 }')"

# Two environments: LANG=C.UTF-8, what systemd gives a service (and so the installed timer's
# runs) on a system with no locale configured, and no LANG at all, as cron may start it. The
# check never sets a locale; df does, and reads the locale's files when LANG names one.
for lang in C.UTF-8 ""; do
  if [ -n "$lang" ]; then export LANG=$lang; tag=utf8; else unset LANG; tag=c; fi
  echo
  echo "== LANG=${LANG-<unset>}"
  time_rounds /bench/spawn "$runs" "$rounds" times "${q_cmd[@]}" :: "${d_cmd[@]}" :: "${y_cmd[@]}"
  echo "$rounds rounds of $runs runs each, taking turns (median and range of the round means):"
  print_rounds times "quorvel" "df -B1 --output=avail" "quorvel linked dynamically"
  q_ins=$(instructions_of "q.$tag" "${q_cmd[@]}")
  d_ins=$(instructions_of "d.$tag" "${d_cmd[@]}")
  y_ins=$(instructions_of "y.$tag" "${y_cmd[@]}")
  q_sys=$(syscalls_of "${q_cmd[@]}")
  d_sys=$(syscalls_of "${d_cmd[@]}")
  y_sys=$(syscalls_of "${y_cmd[@]}")
  echo
  printf '%-34s %14s %9s\n' "one run" instructions syscalls
  printf '%-34s %14s %9s\n' quorvel "$q_ins" "$q_sys"
  printf '%-34s %14s %9s\n' "df -B1 --output=avail" "$d_ins" "$d_sys"
  printf '%-34s %14s %9s\n' "quorvel linked dynamically" "$y_ins" "$y_sys"
  awk -v qc="$(cpu_median times 0)" -v dc="$(cpu_median times 1)" -v yc="$(cpu_median times 2)" \
      -v qr="$(rss_median times 0)" -v dr="$(rss_median times 1)" -v yr="$(rss_median times 2)" \
      -v qi="$q_ins" -v di="$d_ins" -v yi="$y_ins" 'BEGIN {
    printf "\nagainst df (goals: at most 1.2 in cpu and instructions, RSS at most df + 1024 KiB)\n"
    printf "  quorvel                      cpu %.2f, instructions %.2f, RSS %+d KiB\n", qc / dc, qi / di, qr - dr
    printf "  quorvel linked dynamically   cpu %.2f, instructions %.2f, RSS %+d KiB\n", yc / dc, yi / di, yr - dr }'
done

# Where the check's instructions go.
by_object() {  # PROFILE TOTAL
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
    sort -rn | head -6
}
echo
total_of() { awk '/^(summary|totals):/ { print $2; exit }' "$1"; }
echo "Where the instructions go (the profiles of the last runs above):"
echo "quorvel linked dynamically, instructions by object (self cost):"
by_object y.c.* "$(total_of y.c.*)"
for tag in utf8 c; do
  echo "df instructions by object (self cost), LANG=$([ $tag = utf8 ] && echo C.UTF-8 || echo '<unset>'):"
  by_object d.$tag.* "$(total_of d.$tag.*)"
done
echo
# by_phase PROFILE LABEL PATTERN...: for each pair, the inclusive cost of the first function
# whose line in callgrind_annotate's listing matches PATTERN; fails when none does (a function
# renamed or inlined away).
by_phase() {
  local profile=$1 total
  shift
  total=$(total_of "$profile")
  callgrind_annotate --inclusive=yes --threshold=100 "$profile" 2>/dev/null >annotated
  while [ $# -ge 2 ]; do
    awk -v t="$total" -v label="$1" -v pattern="$2" '$0 ~ pattern { v = $1; gsub(",", "", v)
      printf "%12d %5.1f%%  %s\n", v, 100 * v / t, label; found = 1; exit }
      END { if (!found) { print "no function matches " pattern " in " FILENAME > "/dev/stderr"
                          exit 1 } }' annotated
    shift 2
  done
}
# In the static check the C library's start-up is all valgrind's "(below main)": its parts are
# named instead.
echo "quorvel instructions by phase (inclusive cost):"
by_phase q.c.* \
  "self-relocation (_dl_relocate_static_pie)" ':_dl_relocate_static_pie \\[' \
  "tunables (__tunables_init)" ':__tunables_init \\[' \
  "C library set-up (__libc_init_first)" ':__libc_init_first \\[' \
  "main" ':main \\[' \
  "  process start-up (prepare_process)" 'quorvel::prepare_process\\(' \
  "  command line (parse_command_line)" 'quorvel::settings::parse_command_line\\(.*\\[' \
  "  settings (settings_step)" 'quorvel::settings::settings_step\\(.*\\[' \
  "    TOML parse (toml::v3::ex::parse)" 'toml::v3::ex::parse\\(.*\\[' \
  "  mount-table lookup (look_up_device)" 'quorvel::watch::look_up_device\\(.*\\[' \
  "exit (exit)" ':exit \\['
echo "quorvel linked dynamically, instructions by phase (inclusive cost):"
by_phase y.c.* \
  "dynamic loader start-up (_dl_start)" ':_dl_start \\[' \
  "  relocation (_dl_relocate_object)" ':_dl_relocate_object \\[' \
  "main" ':main \\['
echo "df instructions by phase (inclusive cost), LANG=C.UTF-8:"
by_phase d.utf8.* \
  "dynamic loader start-up (_dl_start)" ':_dl_start \\[' \
  "locale (setlocale)" ':setlocale \\[' \
  "exit (exit)" ':exit \\['
echo
echo "system calls of one quorvel run:"
strace -c -S calls "${q_cmd[@]}" 2>&1 >/dev/null | sed -n '3,20p'
