#!/usr/bin/env bash
# Runs one check of the quorvel binary inside a private mount and network namespace that this
# script sets up; meant to be started as root through
#   unshare --mount --net --propagation private bash scenario.sh WORKDIR
#
# WORKDIR holds the inputs and receives the outputs:
#   in:  env            sourced first: QUORVEL, STAND_IN, DEVICE, ARGS (array), BOT_REPLY,
#                       SYSTEMCTL_EXIT, SYSTEMCTL_MODE (script|kill|noexec), THRESHOLD_EXPR
#        quorvelrc      optional; becomes /etc/quorvelrc (else /etc/quorvelrc is hidden)
#        settings.toml  optional; @THRESHOLD@ in it is replaced by the evaluated THRESHOLD_EXPR
#        ca.pem, server.pem, server.key   the test CA and the stand-in's certificate
#   out: stdout, stderr, status        the run's streams and exit status
#        available                     the available bytes of the watched mount
#        requests                      what the stand-in Bot API received
#        systemctl.log                 each systemctl call: arguments, environment, descriptors
set -euo pipefail
work=$1
cd "$work"
# shellcheck disable=SC1091
source ./env

# A small file system of its own, so that its free space holds still during the run.
mkdir -p fs
mount -t tmpfs -o size="${FS_SIZE:-64m}" tmpfs fs
mkdir -p fs/lower fs/upper fs/work fs/mnt fs/etc-upper fs/etc-work fs/bin-upper fs/bin-work
if [ -n "${DEVICE:-}" ]; then
  mount -t overlay "$DEVICE" -o lowerdir=fs/lower,upperdir=fs/upper,workdir=fs/work fs/mnt
fi
read -r bsize bavail < <(stat -f -c '%s %a' fs/mnt)
available=$((bsize * bavail))
echo "$available" > available

# /etc: hosts maps the Bot API host to loopback; quorvelrc is the test's or hidden.
cp /etc/hosts fs/etc-upper/hosts 2>/dev/null || true
echo "127.0.0.1 api.telegram.org" > fs/etc-upper/hosts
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
{
  printf 'args:'; for a in "\$@"; do printf ' [%s]' "\$a"; done; echo
  echo "SSL_CERT_FILE=\${SSL_CERT_FILE-<unset>}"
  echo "SSL_CERT_DIR=\${SSL_CERT_DIR-<unset>}"
  printf 'fds:'; for f in /proc/\$\$/fd/*; do printf ' %s' "\${f##*/}"; done; echo
} >> "$work/systemctl.log"
printf '%s' "\${SYSTEMCTL_STDOUT-}"
printf '%s' "\${SYSTEMCTL_STDERR-}" >&2
[ "\${SYSTEMCTL_MODE-script}" = kill ] && kill -KILL \$\$
exit \${SYSTEMCTL_EXIT-0}
SCRIPT
chmod 755 fs/systemctl
[ "${SYSTEMCTL_MODE:-script}" = noexec ] && chmod 644 fs/systemctl
if [ -e /usr/bin/systemctl ]; then
  mount --bind fs/systemctl /usr/bin/systemctl
else
  cp -p fs/systemctl fs/bin-upper/systemctl
  mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=fs/bin-upper,workdir=fs/bin-work /usr/bin
fi

# The settings file named on the command line, with the threshold worked out from the space
# actually available.
if [ -f settings.toml ]; then
  threshold=$((${THRESHOLD_EXPR:-0}))
  sed "s/@THRESHOLD@/$threshold/g; s|@MOUNT@|$work/fs/mnt|g" settings.toml > fs/settings.toml
fi

ip link set lo up
"$STAND_IN" --listen 127.0.0.1 --port 443 --cert server.pem --key server.key \
  --record requests --reply "${BOT_REPLY:-200}" --ready ready &
stand_in=$!
for _ in $(seq 1 200); do [ -e ready ] && break; sleep 0.05; done

set +e
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ${RUN_ENV:-} \
  SYSTEMCTL_MODE="${SYSTEMCTL_MODE:-script}" SYSTEMCTL_EXIT="${SYSTEMCTL_EXIT:-0}" \
  SYSTEMCTL_STDOUT="${SYSTEMCTL_STDOUT:-}" SYSTEMCTL_STDERR="${SYSTEMCTL_STDERR:-}" \
  "$QUORVEL" "${ARGS[@]}" > stdout 2> stderr
echo $? > status
set -e
kill "$stand_in" 2>/dev/null || true
wait "$stand_in" 2>/dev/null || true
