"""Runs a Python command line as the real interpreter would, inside the document runtime's Python.

The skill bridge's python and python3 shims call this with the arguments they were given, so that
`python script.py`, `python -c code` and `python -m module` behave as usual while the interpreter stays the
bundled one (its user site and bytecode switches come from the environment of the task).
"""
import os
import sys


def main(argv):
    os.execv(sys.executable, [sys.executable, *argv])


if __name__ == "__main__":
    main(sys.argv[1:])
