"""The command table generator on small declarations: what it refuses, and the check of the interface's copy."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[2] / "tools" / "command-table" / "generate.py"

OWNERS = """
[owners]
shell = { enum = "Shell", folder = "shell" }
"""
SAVE_TEXT_FILE = """
[[command]]
name = "save_text_file"
kind = "sync"
owner = "shell"
args = [{ key = "destination", type = "text" }, { key = "contents", type = "text" }]
reply = "null"
"""
TRANSCRIBE_AUDIO = """
[[command]]
name = "transcribe_audio"
kind = "async"
owner = "shell"
byte_members = ["audio"]
args = [{ key = "audio", type = "bytes" }]
reply = "text"
"""
DECLARATIONS = OWNERS + SAVE_TEXT_FILE + TRANSCRIBE_AUDIO


class CommandTable(unittest.TestCase):
    def generate(self, declarations, *options):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            (root / "commands.toml").write_text(declarations, encoding="utf-8")
            done = subprocess.run([sys.executable, str(GENERATOR), "--declarations", str(root / "commands.toml"),
                                   "--cpp-out", str(root / "out"), *[o.replace("ROOT", folder) for o in options]],
                                  capture_output=True, text=True, timeout=60)
            outputs = {str(p.relative_to(root / "out")): p.read_text() for p in (root / "out").rglob("*") if p.is_file()}
            return done.returncode, done.stderr, outputs

    def test_writes_the_table_and_each_folders_structs(self):
        code, errors, outputs = self.generate(DECLARATIONS)
        self.assertEqual(code, 0, errors)
        self.assertIn('{"transcribe_audio", CommandKind::Asynchronous, CommandOwner::Shell, false, false, '
                      'command_table_detail::kTranscribeAudioByteMembers', outputs["command/command_table.gen.h"])
        code, errors, outputs = self.generate(DECLARATIONS.replace('kind = "sync"', 'kind = "sync"\ncheap = true'))
        self.assertEqual(code, 0, errors)
        self.assertIn('{"save_text_file", CommandKind::Synchronous, CommandOwner::Shell, false, true, {}',
                      outputs["command/command_table.gen.h"])
        header = outputs["shell/commands.gen.h"]
        self.assertIn('arg("destination", &SaveTextFileArgs::destination)', header)
        self.assertLess(header.index('"destination"'), header.index('"contents"'), "fields keep the declared order")
        self.assertIn("Result<OrderedJson> save_text_file_command(CommandCall& call, SaveTextFileArgs& args);", header)

    def test_refuses_what_would_not_hold(self):
        broken = {
            "declared twice": DECLARATIONS + SAVE_TEXT_FILE,
            "unknown type": DECLARATIONS.replace('type = "bytes"', 'type = "blob"'),
            "unknown owner": DECLARATIONS.replace('owner = "shell"', 'owner = "desk"', 1),
            "no bytes argument": DECLARATIONS.replace('byte_members = ["audio"]', 'byte_members = ["clip"]'),
            "not camelCase": DECLARATIONS.replace('key = "contents"', 'key = "file_contents"'),
            "only a sync command can be cheap": DECLARATIONS.replace('kind = "async"', 'kind = "async"\ncheap = true'),
        }
        for reason, declarations in broken.items():
            with self.subTest(reason):
                code, errors, _ = self.generate(declarations)
                self.assertEqual(code, 2, errors)
                self.assertIn(reason, errors)

    def test_check_of_the_interface_copy(self):
        with tempfile.TemporaryDirectory() as folder:
            copy = Path(folder) / "commands.ts"
            code, errors, _ = self.generate(DECLARATIONS, "--ts-out", str(copy))
            self.assertEqual(code, 0, errors)
            fresh = copy.read_text()
            self.assertIn("save_text_file: { args: { destination: string; contents: string }; reply: null };", fresh)
            self.assertEqual(self.generate(DECLARATIONS, "--check-ts", str(copy))[0], 0)
            copy.write_text(fresh.replace("contents: string", "contents: number"))
            code, errors, _ = self.generate(DECLARATIONS, "--check-ts", str(copy))
            self.assertEqual(code, 1)
            self.assertIn("--ts-out", errors)


if __name__ == "__main__":
    unittest.main()
