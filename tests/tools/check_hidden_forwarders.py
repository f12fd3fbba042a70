"""The functions that forward to a library opened with dlopen stay out of the program's dynamic symbol table:
exported, they would bind the calls of a library loaded later (the opened library itself among them) to the
forwarders instead of to that library's own functions.

Usage: check_hidden_forwarders.py NM PROGRAM SOURCE... (each SOURCE lists its functions as X(name) lines).
"""

import re
import subprocess
import sys
from pathlib import Path


def main() -> int:
    nm, program, *sources = sys.argv[1:]
    forwarded = set()
    for source in sources:
        names = re.findall(r"^\s*X\((\w+)\)", Path(source).read_text(encoding="utf-8"), re.MULTILINE)
        if not names:
            print(f"{source}: no X(name) function list", file=sys.stderr)
            return 1
        forwarded.update(names)
    listing = subprocess.run([nm, "-D", "--defined-only", program], capture_output=True, text=True, check=True,
                             timeout=60).stdout
    exported = {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
    leaked = sorted(forwarded & exported)
    if leaked:
        print(f"{program} exports forwarding functions: {', '.join(leaked)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
