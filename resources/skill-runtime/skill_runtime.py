"""The command line of the skill bridge (orvendale-skill)."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from run_skill_script import run_skill_script  # noqa: E402

USAGE = """usage:
  orvendale-skill run <skill folder> <script> [arguments...]
  orvendale-skill paths"""


def main(argv):
    if argv[:1] == ["run"] and len(argv) >= 3:
        return run_skill_script(argv[1], argv[2], argv[3:])
    if argv == ["paths"]:
        print(f"skill runtime: {os.path.dirname(os.path.abspath(__file__))}")
        print(f"python: {sys.executable}")
        return 0
    print(USAGE, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
