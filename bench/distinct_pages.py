#!/usr/bin/env python3
"""Physical memory of process trees, each physical page counted once.

    python3 bench/distinct_pages.py [--json] PID [PID ...]
    python3 bench/distinct_pages.py --beside PID [PID ...] -- PID [PID ...]

Every given process and all its descendants are read from /proc/PID/pagemap (root only: others see no frame
numbers). A page that several processes of the trees map (the shared libraries, a web process's shared
memory with its UI process, the page cache of a file read by two tasks) counts once; pages that only other
programs of the machine share with the trees count too, in full. So unlike PSS the figure does not move when
another WebKit or Node program starts beside the measured one. Swapped-out pages count as distinct pages.

With --beside, the figure is what the trees after "--" add to the trees before it: their pages that none of
the first trees maps (for instance what one more idle task costs beside another one).
"""

import json
import os
import struct
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
SWAPPED = 1 << 62
FRAME_MASK = (1 << 55) - 1


def parents():
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                table[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return table


def tree(roots):
    table = parents()
    members = set(roots)
    grew = True
    while grew:
        grew = False
        for pid, ppid in table.items():
            if ppid in members and pid not in members:
                members.add(pid)
                grew = True
    return members


def resident_ranges(pid):
    """(start, end) of every mapping of the process that has resident or swapped pages."""
    ranges = []
    start = end = None
    used = False
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                if start is not None and used:
                    ranges.append((start, end))
                low, high = head.split("-")
                start, end, used = int(low, 16), int(high, 16), False
            elif head in ("Rss:", "Swap:") and int(line.split()[1]) > 0:
                used = True
    if start is not None and used:
        ranges.append((start, end))
    return ranges


def pages_of(pid, frames):
    """Adds the frame numbers of the process's resident pages to `frames`; returns its swapped-out pages."""
    swapped = 0
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end in resident_ranges(pid):
            pagemap.seek(start // PAGE * 8)
            data = pagemap.read((end - start) // PAGE * 8)
            for (entry,) in struct.iter_unpack("<Q", data):
                if entry & PRESENT:
                    frame = entry & FRAME_MASK
                    if frame == 0:
                        raise PermissionError("pagemap shows no frame numbers: run as root")
                    frames.add(frame)
                elif entry & SWAPPED:
                    swapped += 1
    return swapped


def measure(roots):
    frames = set()
    swapped = 0
    processes = 0
    for pid in sorted(tree(roots)):
        try:
            swapped += pages_of(pid, frames)
            processes += 1
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return frames, swapped, processes


def main(argv):
    as_json = "--json" in argv
    argv = [a for a in argv if a != "--json"]
    beside = []
    if argv and argv[0] == "--beside":
        split = argv.index("--")
        beside, argv = [int(a) for a in argv[1:split]], argv[split + 1:]
    roots = [int(a) for a in argv]
    if not roots:
        sys.exit(__doc__)
    base = measure(beside)[0] if beside else set()
    frames, swapped, processes = measure(roots)
    pages = len(frames - base) + swapped
    result = {"pages": pages, "mib": round(pages * PAGE / 2**20, 1), "processes": processes, "swapped": swapped}
    if as_json:
        print(json.dumps(result))
    else:
        print(f"{result['mib']} MiB in {pages} distinct pages over {processes} processes ({swapped} swapped out)")


if __name__ == "__main__":
    main(sys.argv[1:])
