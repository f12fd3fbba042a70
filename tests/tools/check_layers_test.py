"""The layering checker on small trees: what it refuses, what it lets pass, and the cycles it names."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parents[2] / "tools" / "check-layers"

TABLE = """# Architecture

## Layers

| folder | may include |
|---|---|
| `support` | |
| `host` | `support` |
| `shell` | `host` `support` |
| `main` | `shell` `host` `support` |

- `host` → `shell`: the dialog implements a shell interface.

## Next
"""


class CheckLayers(unittest.TestCase):
    def run_checker(self, files, table=TABLE):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "architecture.md").write_text(table, encoding="utf-8")
            for name in ("support", "host", "shell"):
                (root / "src" / name).mkdir(parents=True)
            for name, text in files.items():
                (root / "src" / name).write_text(text, encoding="utf-8")
            done = subprocess.run([sys.executable, str(CHECKER), "--src", str(root / "src"), "--table", str(root / "architecture.md")],
                                  capture_output=True, text=True, timeout=60)
            return done.returncode, done.stdout + done.stderr

    def test_allowed_includes_pass(self):
        code, output = self.run_checker({
            "support/a.h": '#include "support/b.h"\n',
            "shell/run.cpp": '#include "host/app.h"\n#include "support/a.h"\n#include <vector>\n',
            "main.cpp": '#include "shell/run.h"\n',
            "host/app.gtk.cpp": "#include <gtk/gtk.h>\n#include <glib-unix.h>\n",
        })
        self.assertEqual(code, 0, output)
        # The exception is not used in this tree, and the checker says so.
        self.assertIn("`host` -> `shell` is no longer needed", output)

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

    def test_cycles_through_exceptions_are_named(self):
        code, output = self.run_checker({
            "host/dialog.h": '#include "shell/message_box.h"\n',
            "shell/message_box.h": '#include "host/app.h"\n',
        })
        self.assertEqual(code, 0, output)
        self.assertIn("include cycle between folders: host -> shell -> host", output)

    def test_a_table_with_a_cycle_is_refused(self):
        code, output = self.run_checker({}, table=TABLE.replace("| `host` | `support` |", "| `host` | `support` `shell` |"))
        self.assertEqual(code, 1, output)
        self.assertIn("the Layers table itself has a cycle", output)

    def test_no_table_is_a_misuse(self):
        code, _ = self.run_checker({}, table="# Architecture\n")
        self.assertEqual(code, 2)


if __name__ == "__main__":
    unittest.main()
