#!/bin/sh
# Runs a command in network and process namespaces of its own, with loopback up: the relay's port
# is fixed, so the suites that listen on it run side by side only when each has its own; and when
# the command ends, whatever it started and left behind (a client stuck in its exit, a daemon)
# ends with the namespace, so no suite leaves a process running for the next.
#   isolated.sh COMMAND [ARG...]
#   isolated.sh --network-only COMMAND [ARG...]   for a command that starts what must outlive it
#                                                 (the Wine set-up, which the Wine tests join later)
# The shell stays as the namespace's first process, which reaps orphans and passes on the
# command's status; --kill-child ends the namespace when the suite is killed from outside.
processes="-p -f --mount-proc --kill-child"
if [ "${1:-}" = --network-only ]; then
  processes=""
  shift
fi
run='ip link set lo up || exit 1; "$@"; exit $?'
if unshare -n true 2>/dev/null; then
  # shellcheck disable=SC2086 # one word per option
  exec unshare -n $processes sh -c "$run" isolated.sh "$@"
fi
# Without root, a user namespace of one's own may still give the others.
if unshare -rn true 2>/dev/null; then
  # shellcheck disable=SC2086
  exec unshare -rn $processes sh -c "$run" isolated.sh "$@"
fi
echo "isolated.sh: cannot make a network namespace (unshare -n is not allowed here)." >&2
echo "isolated.sh: each test suite listens on 127.0.0.1:7777 in a namespace of its own: run the tests" >&2
echo "isolated.sh: as root (as CI and scripts/test.sh do), or where unprivileged user namespaces are enabled." >&2
exit 1
