#!/bin/sh
# private-session.sh COMMAND...: runs COMMAND on a session bus of its own with a runtime folder of its own.
# The accessibility bus keeps its socket in the user's runtime folder (~/.cache without one); tests running at
# the same time would otherwise share that socket, and the first to end would remove it under the others.
set -u
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
dbus-run-session -- "$@"
