#!/bin/sh
# with-xvfb.sh COMMAND...: runs COMMAND under an X server of its own and ends that server afterwards. The
# screen is 1600x1000x24 unless PANEFERRY_XVFB_SCREEN names another (the capture bench needs 1920x1080).
# Every GUI test, the program's and paneferry's, starts its server this way. The display number is drawn at
# random from a high range and checked with a real connection: low numbers (where xvfb-run -a and -displayfd
# start) can be taken by servers this file system cannot see, whose abstract sockets would then answer in
# place of ours, and two `xvfb-run -a` started at once can both pick the same one (the loser's program then
# meets the winner's server without its cookie). -noreset: an X server resets when its last client
# leaves and closes any connection made during the reset, so a window manager started right after a probe's
# connection ended could fail to open the display at random.
set -u
ready=$(mktemp)
trap 'rm -f "$ready"' EXIT
server=
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  number=$(( $(od -An -N2 -tu2 /dev/urandom) % 20000 + 1000 ))
  [ -e "/tmp/.X${number}-lock" ] && continue
  : > "$ready"
  Xvfb ":${number}" -displayfd 3 -screen 0 "${PANEFERRY_XVFB_SCREEN:-1600x1000x24}" -nolisten tcp -noreset 3>"$ready" 2>/dev/null &
  server=$!
  tries=0
  while [ ! -s "$ready" ] && kill -0 "$server" 2>/dev/null && [ "$tries" -lt 400 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  if [ -s "$ready" ] && xdpyinfo -display ":${number}" >/dev/null 2>&1; then
    break
  fi
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  server=
done
if [ -z "$server" ]; then
  echo "with-xvfb: no X server could be started" >&2
  exit 1
fi
DISPLAY=":${number}" "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit "$status"
