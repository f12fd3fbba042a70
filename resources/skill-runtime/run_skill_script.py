"""Runs one script of a skill with the interpreter its kind needs and answers its exit code."""
import os
import subprocess
import sys

INTERPRETERS = {
    ".py": lambda: [sys.executable],
    ".sh": lambda: ["/bin/sh"],
    ".js": lambda: ["node"],
    ".mjs": lambda: ["node"],
    ".cjs": lambda: ["node"],
}


def run_skill_script(skill_dir, script, arguments):
    skill_dir = os.path.realpath(skill_dir)
    path = os.path.realpath(os.path.join(skill_dir, script))
    if os.path.commonpath([skill_dir, path]) != skill_dir:
        print(f"script {script} lies outside the skill folder", file=sys.stderr)
        return 2
    if not os.path.isfile(path):
        print(f"script {script} not found in {skill_dir}", file=sys.stderr)
        return 2
    extension = os.path.splitext(path)[1].lower()
    command = INTERPRETERS[extension]() + [path] if extension in INTERPRETERS else [path]
    return subprocess.call(command + list(arguments))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: run_skill_script.py <skill folder> <script> [arguments...]", file=sys.stderr)
        sys.exit(2)
    sys.exit(run_skill_script(sys.argv[1], sys.argv[2], sys.argv[3:]))
