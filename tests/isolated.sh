#!/bin/sh
# Runs a command in a network namespace of its own, with loopback up: the relay's port is fixed,
# so the suites that listen on it run side by side only when each has its own.
#   isolated.sh COMMAND [ARG...]
if unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' isolated.sh "$@"
fi
# Without root, a user namespace of one's own may still give a network namespace.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' isolated.sh "$@"
fi
echo "isolated.sh: cannot make a network namespace (unshare -n is not allowed here)." >&2
echo "isolated.sh: each test suite listens on 127.0.0.1:7777 in a namespace of its own: run the tests" >&2
echo "isolated.sh: as root (as CI and scripts/test.sh do), or where unprivileged user namespaces are enabled." >&2
exit 1
