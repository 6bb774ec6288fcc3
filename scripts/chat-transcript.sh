#!/usr/bin/env bash
# Remakes the README's quick-start transcript: builds the native server and client, starts
# the server, lets Alice and Bob chat through quillmoot-chat in two tmux sessions and prints
# both terminals. Uses port 7777 on 127.0.0.1, which must be free.
set -euo pipefail
cd "$(dirname "$0")/.."
{
  scripts/install-deps.sh native
  cmake --preset native >/dev/null
  cmake --build --preset native --target quillmoot quillmoot-chat
} >&2
work=$(mktemp -d)
tmux="tmux -S $work/tmux.sock"
build/native/src/platform/posix/quillmoot >"$work/server.log" &
server=$!
trap '$tmux kill-server 2>/dev/null || true; kill $server; rm -rf "$work"' EXIT
export PATH=$PWD/build/native/src/chat/posix:$PATH LC_ALL=C.UTF-8 TERM=xterm

# The session's screen without its empty lines at the bottom.
screen() { $tmux capture-pane -p -t "$1" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
# Waits until the session's screen shows the text, or with "last" ends in that line (at most 10 s).
wait_for() {
  for _ in $(seq 200); do
    if [ "${3:-}" = last ]; then
      [ "$(screen "$1" | tail -n 1)" = "$2" ] && return 0
    else
      screen "$1" | grep -qF -- "$2" && return 0
    fi
    sleep 0.05
  done
  echo "chat-transcript: '$2' did not appear for $1" >&2
  exit 1
}
type_in() { $tmux send-keys -t "$1" -l "$2"; $tmux send-keys -t "$1" Enter; }

wait_for_server() {
  for _ in $(seq 200); do
    grep -q 'Server listening' "$work/server.log" && return 0
    sleep 0.05
  done
  echo "chat-transcript: the server did not start" >&2
  exit 1
}
wait_for_server
for who in alice bob; do
  $tmux new-session -d -s $who -x 64 -y 10 "env PS1='$who\$ ' bash --norc --noprofile"
  wait_for $who "$who\$" last
  type_in $who "quillmoot-chat --name $who 127.0.0.1"
  wait_for $who "$who>"
done
type_in alice 'hi, anyone here?'
wait_for bob 'alice: hi, anyone here?'
type_in bob 'yes, Bob here. Lunch at noon?'
wait_for alice 'bob: yes, Bob here. Lunch at noon?'
$tmux send-keys -t alice -l 'sure, see yo'
wait_for alice 'alice> sure, see yo'
type_in bob 'I will book a table'
wait_for alice 'bob: I will book a table'
$tmux send-keys -t alice -l 'u there'
$tmux send-keys -t alice Enter
wait_for bob 'alice: sure, see you there'
$tmux send-keys -t bob C-d
wait_for bob 'bob$' last
for who in alice bob; do
  echo '```'
  screen $who
  echo '```'
done
