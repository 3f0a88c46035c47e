#!/usr/bin/env bash
# Runs one check of the quorvel binary inside a private mount and network namespace that this
# script sets up; meant to be started as root through
#   unshare --mount --net --propagation private bash scenario.sh WORKDIR
#
# WORKDIR holds the inputs and receives the outputs:
#   in:  env            sourced first: QUORVEL, SENDER, STAND_IN, DEVICE, ARGS (array), BOT_REPLY,
#                       SYSTEMCTL_EXIT, SYSTEMCTL_MODE (script|kill|noexec), THRESHOLD_EXPR,
#                       WATCH_PATH (measure this folder's file system instead of the overlay)
#        quorvelrc      optional; becomes /etc/quorvelrc (else /etc/quorvelrc is hidden)
#        settings.toml  optional; @THRESHOLD@ in it is replaced by the evaluated THRESHOLD_EXPR
#        ca.pem, server.pem, server.key   the test CA and the stand-in's certificate
#        systemctl.sh   optional; replaces the recording stand-in for /usr/bin/systemctl
#        pre_run.sh     optional; sourced just before the binary runs, inside the namespace;
#                       the background jobs it starts are killed after the run
#   SENDER is the sender program that QUORVEL starts (found beside it); a recording wrapper is
#   laid over it, or with SENDER_MODE a stand-in: missing (its folder hidden), noexec (no run
#   bit), kill (ends by SIGKILL), exit3 (reads its input, exits with 3), exit0 (exits with 0
#   without reading its input).
#   env may also set STAND_IN_ARGS (array: extra stand-in options), HOSTS_EXTRA (lines for
#   /etc/hosts), NO_STAND_IN, RUN_ENV, DISK_SIZE, INHERIT_FDS (descriptor numbers that the
#   binary inherits open on /dev/null, without close-on-exec, as a careless caller leaves them)
#   out: stdout, stderr, status        the run's streams and exit status
#        available                     the available bytes of the watched mount
#        requests                      what the stand-in Bot API received
#        systemctl.log                 each systemctl call: arguments, environment, descriptors
#        sender.log                    each sender run: arguments, certificate variables,
#                                      descriptors
#        sender.env                    each sender run's environment, entries ended by NUL
#        elapsed_ms                    how long the binary ran
set -euo pipefail
work=$1
cd "$work"
# shellcheck disable=SC1091
source ./env

# The watched disk: a small file system of its own under the overlay, so that its free space
# holds still during the run; everything else lives on a scratch file system.
mkdir -p disk fs
mount -t tmpfs -o size="${DISK_SIZE:-64m}" tmpfs disk
mount -t tmpfs -o size=16m tmpfs fs
mkdir -p disk/lower disk/upper disk/work disk/mnt fs/etc-upper fs/etc-work fs/bin-upper fs/bin-work
if [ -n "${DEVICE:-}" ]; then
  mount -t overlay "$DEVICE" -o lowerdir=disk/lower,upperdir=disk/upper,workdir=disk/work disk/mnt
fi
read -r bsize bavail < <(stat -f -c '%s %a' "${WATCH_PATH:-disk/mnt}")
available=$((bsize * bavail))
echo "$available" > available

# /etc: hosts maps the Bot API host to loopback; quorvelrc is the test's or hidden.
echo "127.0.0.1 api.telegram.org" > fs/etc-upper/hosts
[ -n "${HOSTS_EXTRA:-}" ] && printf '%s\n' "$HOSTS_EXTRA" >> fs/etc-upper/hosts
if [ -f quorvelrc ]; then
  cp quorvelrc fs/etc-upper/quorvelrc
else
  mknod fs/etc-upper/quorvelrc c 0 0     # an overlay whiteout: no /etc/quorvelrc
fi
mknod fs/etc-upper/quorvelrc.toml c 0 0
mount -t overlay overlay -o lowerdir=/etc,upperdir=fs/etc-upper,workdir=fs/etc-work /etc
# The system's trust store holds only the test CA, where OpenSSL's search finds it.
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mount --bind ca.pem /etc/ssl/certs/ca-certificates.crt
fi

# A stand-in for /usr/bin/systemctl that records how it was called.
cat > fs/systemctl <<SCRIPT
#!/bin/bash
fds=\$(ls /proc/self/fd | tr '\\n' ' ')
{
  printf 'args:'; for a in "\$@"; do printf ' [%s]' "\$a"; done; echo
  echo "SSL_CERT_FILE=\${SSL_CERT_FILE-<unset>}"
  echo "SSL_CERT_DIR=\${SSL_CERT_DIR-<unset>}"
  echo "fds: \$fds"
} >> "$work/systemctl.log"
printf '%s' "\${SYSTEMCTL_STDOUT-}"
printf '%s' "\${SYSTEMCTL_STDERR-}" >&2
[ "\${SYSTEMCTL_MODE-script}" = kill ] && kill -KILL \$\$
exit \${SYSTEMCTL_EXIT-0}
SCRIPT
[ -f systemctl.sh ] && cp systemctl.sh fs/systemctl
chmod 755 fs/systemctl
[ "${SYSTEMCTL_MODE:-script}" = noexec ] && chmod 644 fs/systemctl
if [ -e /usr/bin/systemctl ]; then
  mount --bind fs/systemctl /usr/bin/systemctl
else
  cp -p fs/systemctl fs/bin-upper/systemctl
  mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=fs/bin-upper,workdir=fs/bin-work /usr/bin
fi

# Over the sender: a wrapper that records how it was started and runs the real one (bound
# aside first), or a stand-in for a sender that fails.
if [ -n "${SENDER:-}" ]; then
  : > fs/quorvel-send.real
  mount --bind "$SENDER" fs/quorvel-send.real
  cat > fs/quorvel-send <<SCRIPT
#!/bin/bash
{
  printf 'args:'; for a in "\$0" "\$@"; do printf ' [%s]' "\$a"; done; echo
  echo "SSL_CERT_FILE=\${SSL_CERT_FILE-<unset>}"
  echo "fds: \$(ls /proc/self/fd | tr '\\n' ' ')"
} >> "$work/sender.log"
env -0 >> "$work/sender.env"
exec -a "\$0" "$work/fs/quorvel-send.real"
SCRIPT
  case "${SENDER_MODE:-}" in
    kill) printf '#!/bin/bash\nkill -KILL $$\n' > fs/quorvel-send ;;
    exit3) printf '#!/bin/bash\ncat > /dev/null\nexit 3\n' > fs/quorvel-send ;;
    exit0) printf '#!/bin/bash\nexit 0\n' > fs/quorvel-send ;;
  esac
  chmod 755 fs/quorvel-send
  [ "${SENDER_MODE:-}" = noexec ] && chmod 644 fs/quorvel-send
  if [ "${SENDER_MODE:-}" = missing ]; then
    mount -t tmpfs -o size=1m tmpfs "$(dirname "$SENDER")"
  else
    mount --bind fs/quorvel-send "$SENDER"
  fi
fi

# The settings file named on the command line, with the threshold worked out from the space
# actually available.
if [ -f settings.toml ]; then
  threshold=$((${THRESHOLD_EXPR:-0}))
  sed "s/@THRESHOLD@/$threshold/g; s|@MOUNT@|$work/disk/mnt|g" settings.toml > fs/settings.toml
fi

ip link set lo up
: > requests
stand_in=
if [ -z "${NO_STAND_IN:-}" ]; then
"$STAND_IN" --address 127.0.0.1 --port 443 --cert server.pem --key server.key \
  --record requests --reply "${BOT_REPLY:-200}" ${STAND_IN_ARGS[@]+"${STAND_IN_ARGS[@]}"} > stand_in.out 2>&1 &
stand_in=$!
for _ in $(seq 1 200); do grep -q listening stand_in.out && break; sleep 0.05; done
fi

jobs_before=$(jobs -p | tr '\n' ' ')
# shellcheck disable=SC1091
[ -f pre_run.sh ] && source ./pre_run.sh
extra_jobs=
for job in $(jobs -p); do
  case " $jobs_before " in *" $job "*) ;; *) extra_jobs+=" $job" ;; esac
done

# Descriptors this script inherited are not the binary's to pass on.
for fd in $(ls /proc/$$/fd); do
  if [ "$fd" -gt 2 ] && [ "$fd" != 255 ]; then eval "exec $fd>&-" 2>/dev/null || true; fi
done
for fd in ${INHERIT_FDS:-}; do eval "exec $fd</dev/null"; done
set +e
started=$(date +%s%N)
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ${RUN_ENV:-} \
  SYSTEMCTL_MODE="${SYSTEMCTL_MODE:-script}" SYSTEMCTL_EXIT="${SYSTEMCTL_EXIT:-0}" \
  SYSTEMCTL_STDOUT="${SYSTEMCTL_STDOUT:-}" SYSTEMCTL_STDERR="${SYSTEMCTL_STDERR:-}" \
  "$QUORVEL" "${ARGS[@]}" > stdout 2> stderr
echo $? > status
echo $((($(date +%s%N) - started) / 1000000)) > elapsed_ms
set -e
for job in $extra_jobs; do kill "$job" 2>/dev/null || true; wait "$job" 2>/dev/null || true; done
if [ -n "$stand_in" ]; then
  kill "$stand_in" 2>/dev/null || true
  wait "$stand_in" 2>/dev/null || true
fi
