"""The layering checker and the folder graph on small trees: what they refuse, what they let pass, and the cycles they name."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "tools" / "check-layers"
GRAPH = Path(__file__).resolve().parents[2] / "tools" / "folder-graph"

TABLE = """# Architecture

## Layers

| folder | may include |
|---|---|
| `support` | |
| `host` | `support` |
| `shell` | `host` `support` |
| `main` | `shell` `host` `support` |

- `src/host/dialog.h` → `shell/message_box.h`: the dialog implements a shell interface.

## Next
"""


class CheckLayers(unittest.TestCase):
    def run_tool(self, files, table, tool):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "architecture.md").write_text(table, encoding="utf-8")
            for name in ("support", "host", "shell"):
                (root / "src" / name).mkdir(parents=True)
            for name, text in files.items():
                (root / "src" / name).write_text(text, encoding="utf-8")
            arguments = ["--src", str(root / "src")] + (["--table", str(root / "architecture.md")] if tool == CHECKER else [])
            done = subprocess.run([sys.executable, str(tool)] + arguments, capture_output=True, text=True, timeout=60)
            return done.returncode, done.stdout + done.stderr

    def run_checker(self, files, table=TABLE):
        return self.run_tool(files, table, CHECKER)

    def test_allowed_includes_pass(self):
        code, output = self.run_checker({
            "support/a.h": '#include "support/b.h"\n',
            "shell/run.cpp": '#include "host/app.h"\n#include "support/a.h"\n#include <vector>\n',
            "main.cpp": '#include "shell/run.h"\n',
            "host/app.gtk.cpp": "#include <gtk/gtk.h>\n#include <glib-unix.h>\n",
        })
        self.assertEqual(code, 0, output)
        # The exception is not used in this tree, and the checker says so.
        self.assertIn("`src/host/dialog.h` -> `shell/message_box.h` is no longer needed", output)

    def test_refusals(self):
        cases = [
            ("support/a.cpp", '#include "host/app.h"\n', "`support` may not include `host/app.h`"),
            ("shell/run.cpp", '  #  include "main_helpers/x.h"\n#include "unknown.h"\n', None),
            ("shell/win.cpp", "#include <webkit2/webkit2.h>\n", "toolkit header outside a *.gtk.cpp file"),
            ("shell/ptr.cpp", '#include "host/ptr.gtk.h"\n', "toolkit header outside a *.gtk.cpp file"),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name):
                code, output = self.run_checker({name: text})
                if expected is None:
                    self.assertEqual(code, 0, output)  # a folder that does not exist and a bare name are not layers
                else:
                    self.assertEqual(code, 1, output)
                    self.assertIn(expected, output)
                    self.assertIn(name.split("/")[0] + "/", output)

    def test_folder_without_row_is_refused(self):
        code, output = self.run_checker({"support/a.h": "", "shell/x.cpp": '#include "support/a.h"\n'},
                                        table=TABLE.replace("| `shell` | `host` `support` |\n", ""))
        self.assertEqual(code, 1, output)
        self.assertIn("folder `shell` has no row", output)

    def test_an_exception_lets_one_file_include_one_header(self):
        excepted = {"host/dialog.h": '#include "shell/message_box.h"\n', "shell/message_box.h": '#include "support/a.h"\n'}
        code, output = self.run_checker(excepted)
        self.assertEqual(code, 0, output)
        self.assertNotIn("no longer needed", output)
        # A new include through the same folder pair needs its own line: another file, or another header.
        for name, text in [("host/other.cpp", '#include "shell/message_box.h"\n'),
                           ("host/dialog.h", '#include "shell/message_box.h"\n#include "shell/run.h"\n')]:
            with self.subTest(name=name, text=text):
                code, output = self.run_checker({**excepted, name: text})
                self.assertEqual(code, 1, output)
                self.assertIn(f"src/{name}:", output)
                self.assertIn("`host` may not include", output)

    def test_a_cycle_is_refused_even_through_an_exception(self):
        planted = {"host/dialog.h": '#include "shell/message_box.h"\n', "shell/message_box.h": '#include "host/app.h"\n'}
        code, output = self.run_checker(planted)
        self.assertEqual(code, 1, output)
        self.assertIn("include cycle between folders: host -> shell -> host", output)
        code, output = self.run_tool(planted, TABLE, GRAPH)
        self.assertEqual(code, 1, output)
        self.assertIn("cycle: host -> shell -> host", output)
        code, output = self.run_tool({"shell/message_box.h": '#include "host/app.h"\n'}, TABLE, GRAPH)
        self.assertEqual(code, 0, output)
        self.assertEqual(output.splitlines(), ["host:", "support:", "shell: host(1)", "acyclic"])  # bottom up

    def test_a_folder_pair_exception_is_refused(self):
        code, output = self.run_checker({}, table=TABLE.replace("`src/host/dialog.h` → `shell/message_box.h`", "`host` → `shell`"))
        self.assertEqual(code, 1, output)
        self.assertIn("an exception names one including file and one header", output)

    def test_a_table_with_a_cycle_is_refused(self):
        code, output = self.run_checker({}, table=TABLE.replace("| `host` | `support` |", "| `host` | `support` `shell` |"))
        self.assertEqual(code, 1, output)
        self.assertIn("the Layers table itself has a cycle", output)

    def test_no_table_is_a_misuse(self):
        code, _ = self.run_checker({}, table="# Architecture\n")
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main()
