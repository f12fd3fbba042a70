#!/bin/sh
# PSS and unique pages of Debian's Chromium in app mode showing the built interface (ui/dist, served on the
# loopback), summed over Chromium's whole process tree, after it has settled. The interface has no core
# here, so it shows its start-up errors; the page, its script and its first view are what is measured.
# Run from the repository under a display:
#   xvfb-run -a -s "-screen 0 1600x1000x24" sh bench/chromium_app_memory.sh
# VIEW_TOUR=bench/view_tour.js first opens every view with that script (put into a copy of the page), as
# bench_interface_start does with ORV_BENCH_VIEW_TOUR; give SETTLE_SECONDS time for it (about 15 s).
# As root it also counts each physical page of the tree once (bench/distinct_pages.py).
set -eu
settle=${SETTLE_SECONDS:-8}
port=${PORT:-18741}
profile=$(mktemp -d)
site=ui/dist
if [ -n "${VIEW_TOUR:-}" ]; then
  site=$(mktemp -d)
  cp -r ui/dist/. "$site"
  python3 - "$site/index.html" "$VIEW_TOUR" <<'PY'
import sys
page, tour = sys.argv[1], open(sys.argv[2]).read()
text = open(page).read()
text = text.replace("</body>", "<script type=\"module\">(async () => {\n" + tour + "\n})();</script>\n</body>")
open(page, "w").write(text)
PY
fi
# Chromium refuses its sandbox to root (a container's build user).
sandbox=
[ "$(id -u)" = 0 ] && sandbox=--no-sandbox
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >/dev/null 2>&1 &
server=$!
chromium $sandbox --user-data-dir="$profile" --no-first-run --no-default-browser-check --disable-extensions \
  --window-size=1280,800 --app="http://127.0.0.1:$port/" >/dev/null 2>&1 &
browser=$!
sleep "$settle"
python3 - "$browser" <<'PY'
import os, sys
root = int(sys.argv[1])
parents = {}
for entry in os.listdir('/proc'):
    if entry.isdigit():
        try:
            with open(f'/proc/{entry}/stat') as f:
                parents[int(entry)] = int(f.read().rsplit(')', 1)[1].split()[1])
        except OSError:
            pass
tree = {root}
grew = True
while grew:
    grew = False
    for pid, ppid in parents.items():
        if ppid in tree and pid not in tree:
            tree.add(pid)
            grew = True
pss = unique = count = 0
for pid in tree:
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            fields = dict((line.split(':')[0], int(line.split()[1])) for line in f if line.endswith('kB\n'))
    except OSError:
        continue
    pss += fields.get('Pss', 0)
    unique += fields.get('Private_Clean', 0) + fields.get('Private_Dirty', 0)
    count += 1
print(f'memory of Chromium app mode: PSS {pss / 1024:.1f} MB over {count} processes, unique {unique // 4} pages ({unique / 1024:.1f} MB)')
PY
[ "$(id -u)" = 0 ] && python3 "$(dirname "$0")/distinct_pages.py" "$browser" | sed 's/^/memory of Chromium app mode: /'
kill "$browser" "$server" 2>/dev/null || true
wait "$browser" "$server" 2>/dev/null || true
# Chromium's helpers may still be writing their profile for a moment.
for attempt in 1 2 3 4 5; do rm -rf "$profile" 2>/dev/null && break; sleep 1; done
[ "$site" = ui/dist ] || rm -rf "$site"
