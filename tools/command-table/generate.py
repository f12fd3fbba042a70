#!/usr/bin/env python3
"""Writes the core's command table and the interface's typed commands from src/command/commands.toml.

    generate.py --declarations src/command/commands.toml --cpp-out BUILD/src/generated
    generate.py --declarations src/command/commands.toml --ts-out ui/src/generated/commands.ts
    generate.py --declarations src/command/commands.toml --check-ts ui/src/generated/commands.ts

C++ (under --cpp-out): command/command_owners.gen.h (the owners), command/command_table.gen.h (the table: name,
kind, owner, start-up flag, byte members), and for each owner <folder>/commands.gen.h: one argument struct per
command with its field list (`XArgs::decode`), the reply shape, and the declaration of the command's body.
shell/command_registration.gen.cpp fills every slot of the table with its body (`register_all_commands`).
A file is rewritten only when its text changes, so an unchanged declaration rebuilds nothing.

--check-ts exits 1 when the committed interface file differs from what the declarations give (the interface
builds before the core is configured, so it keeps its own copy).
"""

import argparse
import re
import sys
import tomllib
from pathlib import Path

SCALARS_CPP = {
    "text": "std::string",
    "bool": "bool",
    "u32": "std::uint32_t",
    "u64": "std::uint64_t",
    "i64": "std::int64_t",
    "number": "double",
    "json": "Json",
    "bytes": "std::vector<std::uint8_t>",
}
SCALARS_TS = {
    "text": "string",
    "bool": "boolean",
    "u32": "number",
    "u64": "number",
    "i64": "number",
    "number": "number",
    "json": "unknown",
    "bytes": "Uint8Array | number[]",
    "null": "null",
}
NAME = re.compile(r"^[a-z][a-z0-9_]*$")
KEY = re.compile(r"^[a-z][A-Za-z0-9]*$")


class DeclarationError(Exception):
    pass


def camel(snake: str) -> str:
    return "".join(part[:1].upper() + part[1:] for part in snake.split("_"))


def snake(key: str) -> str:
    return re.sub(r"(?<=[a-z0-9])([A-Z])", lambda m: "_" + m.group(1).lower(), key)


class Type:
    """A parsed type expression: base name, list depth, optional."""

    def __init__(self, text: str):
        self.text = text
        self.optional = text.endswith("?")
        core = text[:-1] if self.optional else text
        self.lists = 0
        while core.endswith("[]"):
            core = core[:-2]
            self.lists += 1
        self.base = core


class Declarations:
    def __init__(self, data: dict):
        self.owners = data.get("owners", {})
        self.enums = data.get("enums", {})
        self.records = data.get("records", {})
        self.commands = data.get("command", [])
        self.plugin_commands = data.get("plugin_command", [])
        self.check()

    def check(self):
        names = set()
        for command in self.commands:
            name = command.get("name", "")
            if not NAME.match(name):
                raise DeclarationError(f"command name `{name}` is not snake_case")
            if name in names:
                raise DeclarationError(f"command `{name}` is declared twice")
            names.add(name)
            if command.get("kind") not in ("sync", "async"):
                raise DeclarationError(f"command `{name}`: kind must be sync or async")
            if command.get("cheap", False) and command["kind"] != "sync":
                raise DeclarationError(f"command `{name}`: only a sync command can be cheap")
            if command.get("owner") not in self.owners:
                raise DeclarationError(f"command `{name}`: unknown owner `{command.get('owner')}`")
            keys = set()
            for field in command.get("args", []):
                if not KEY.match(field.get("key", "")):
                    raise DeclarationError(f"command `{name}`: argument key `{field.get('key')}` is not camelCase")
                if field["key"] in keys:
                    raise DeclarationError(f"command `{name}`: argument `{field['key']}` twice")
                keys.add(field["key"])
                self.check_type(Type(field["type"]), f"command `{name}` argument `{field['key']}`", argument=True)
            for member in command.get("byte_members", []):
                if member not in self.byte_keys(command):
                    raise DeclarationError(f"command `{name}`: byte member `{member}` is no bytes argument or member")
            reply = command.get("reply")
            if reply is None:
                raise DeclarationError(f"command `{name}` declares no reply")
            self.check_type(Type(reply), f"command `{name}` reply", argument=False)
        for record_name, record in self.records.items():
            seen = set()
            for member in record.get("members", []):
                if member["key"] in seen:
                    raise DeclarationError(f"record `{record_name}`: member `{member['key']}` twice")
                seen.add(member["key"])
                self.check_type(Type(member["type"]), f"record `{record_name}` member `{member['key']}`", argument=False)

    def byte_keys(self, command: dict):
        """The keys of the command's bytes values: its arguments and the members of its record arguments."""
        keys = set()
        pending = [field for field in command.get("args", [])]
        seen = set()
        while pending:
            field = pending.pop()
            t = Type(field["type"])
            if t.base == "bytes":
                keys.add(field["key"])
            elif t.base in self.records and t.base not in seen:
                seen.add(t.base)
                pending.extend(self.records[t.base].get("members", []))
        return keys

    def check_type(self, t: Type, where: str, argument: bool):
        if t.base in SCALARS_TS or t.base in self.enums or t.base in self.records:
            pass
        else:
            raise DeclarationError(f"{where}: unknown type `{t.text}`")
        if argument:
            if t.base == "null":
                raise DeclarationError(f"{where}: an argument cannot be null")
            if t.base in self.records and "cpp" not in self.records[t.base]:
                raise DeclarationError(f"{where}: record `{t.base}` has no C++ type to be read into")
            if t.lists > 1 or (t.lists == 1 and t.base not in ("text", "json") and t.base not in self.records):
                raise DeclarationError(f"{where}: no reader for `{t.text}`")
            if t.base in self.records and self.records[t.base].get("parse") and (t.lists or t.optional):
                raise DeclarationError(f"{where}: a parsed record is read alone")

    # ---- C++ ----------------------------------------------------------------------------------------

    def cpp_type(self, t: Type) -> str:
        if t.base in SCALARS_CPP:
            inner = SCALARS_CPP[t.base]
        elif t.base in self.enums:
            inner = self.enums[t.base]["cpp"]
        else:
            inner = self.records[t.base]["cpp"]
        for _ in range(t.lists):
            inner = f"std::vector<{inner}>"
        return f"std::optional<{inner}>" if t.optional else inner

    def headers_of(self, t: Type):
        if t.base in self.enums:
            return [self.enums[t.base]["header"]]
        if t.base in self.records and "header" in self.records[t.base]:
            return [self.records[t.base]["header"]]
        return []

    def shape_name(self, t: Type) -> str:
        """The C++ reply shape of a type: only records have members to order."""
        if t.base in self.records:
            return f"command_shapes::k{t.base}"
        return "command_shapes::kLeaf"


def owner_folder(decl: Declarations, owner: str) -> str:
    return decl.owners[owner]["folder"]


GENERATED_NOTE = "Generated from src/command/commands.toml by tools/command-table/generate.py; do not edit."


def render_owners(decl: Declarations) -> str:
    enums = ", ".join(o["enum"] for o in decl.owners.values())
    return f"""#pragma once
// {GENERATED_NOTE}

namespace orv {{

// The subsystem whose folder serves a command.
enum class CommandOwner {{ {enums} }};

}}  // namespace orv
"""


def render_table(decl: Declarations) -> str:
    lines = [
        "#pragma once",
        f"// {GENERATED_NOTE}",
        "// Included by command/command_table.h, after CommandSpec.",
        "",
        '#include "command/command_shapes.gen.h"',
        "",
        "namespace orv {",
        "",
        f"inline constexpr std::size_t kCommandCount = {len(decl.commands)};",
        f"inline constexpr std::size_t kLongestCommandName = {max(len(c['name']) for c in decl.commands)};",
        "",
        "namespace command_table_detail {",
    ]
    for command in decl.commands:
        members = command.get("byte_members", [])
        if members:
            quoted = ", ".join(f'"{m}"' for m in members)
            lines.append(
                f"inline constexpr std::array<std::string_view, {len(members)}> k{camel(command['name'])}ByteMembers = {{{quoted}}};")
    lines += [
        "}  // namespace command_table_detail",
        "",
        "inline constexpr std::array<CommandSpec, kCommandCount> kCommandTable = {{",
    ]
    for command in decl.commands:
        kind = "CommandKind::Synchronous" if command["kind"] == "sync" else "CommandKind::Asynchronous"
        owner = f"CommandOwner::{decl.owners[command['owner']]['enum']}"
        startup = "true" if command.get("startup", False) else "false"
        cheap = "true" if command.get("cheap", False) else "false"
        members = f"command_table_detail::k{camel(command['name'])}ByteMembers" if command.get("byte_members") else "{}"
        reply = decl.shape_name(Type(command["reply"]))
        lines.append(f'    {{"{command["name"]}", {kind}, {owner}, {startup}, {cheap}, {members}, &{reply}}},')
    lines += ["}};", "", "}  // namespace orv", ""]
    return "\n".join(lines)


def render_shapes(decl: Declarations) -> str:
    """Every record's reply shape: its members in declared order, each with the shape of its value."""
    lines = [
        "#pragma once",
        f"// {GENERATED_NOTE}",
        "",
        '#include "command/reply_shape.h"',
        "",
        "namespace orv::command_shapes {",
        "",
        "inline constexpr ReplyShape kLeaf{};",
    ]
    # Records refer to each other; declared in dependency order, so each refers only to earlier ones.
    emitted = set()
    order = []

    def visit(name, stack=()):
        if name in emitted:
            return
        if name in stack:
            raise DeclarationError(f"record `{name}` contains itself")
        for member in decl.records[name].get("members", []):
            t = Type(member["type"])
            if t.base in decl.records:
                visit(t.base, stack + (name,))
        emitted.add(name)
        order.append(name)

    for name in decl.records:
        visit(name)
    for name in order:
        members = decl.records[name].get("members", [])
        entries = ", ".join(f'ReplyMember{{"{m["key"]}", &{decl.shape_name(Type(m["type"]))}}}' for m in members)
        lines.append(f"inline constexpr std::array<ReplyMember, {len(members)}> k{name}Members = {{{{{entries}}}}};")
        lines.append(f"inline constexpr ReplyShape k{name}{{k{name}Members}};")
    lines += ["", "}  // namespace orv::command_shapes", ""]
    return "\n".join(lines)


def render_owner_header(decl: Declarations, owner: str) -> str:
    commands = [c for c in decl.commands if c["owner"] == owner]
    headers = set()
    for command in commands:
        for field in command.get("args", []):
            headers.update(decl.headers_of(Type(field["type"])))
    lines = [
        "#pragma once",
        f"// {GENERATED_NOTE}",
        "// The arguments of this folder's commands, decoded in declaration order (the first bad key is reported",
        "// with CommandArgs' text), and the body each command must define.",
        "",
        "#include <cstdint>",
        "#include <optional>",
        "#include <string>",
        "#include <vector>",
        "",
        '#include "command/args_decoder.h"',
        '#include "command/command_call.h"',
        '#include "command/command_shapes.gen.h"',
    ]
    lines += [f'#include "{h}"' for h in sorted(headers)]
    lines += ["", "namespace orv {", ""]
    for command in commands:
        struct = f"{camel(command['name'])}Args"
        fields = command.get("args", [])
        lines.append(f"// {command['name']}")
        lines.append(f"struct {struct} {{")
        for field in fields:
            lines.append(f"  {decl.cpp_type(Type(field['type']))} {snake(field['key'])}{{}};")
        if fields:
            lines.append("")
        lines.append(f"  static Result<{struct}> decode([[maybe_unused]] CommandArgs const& args) {{")
        if not fields:
            lines.append(f"    return {struct}{{}};")
        else:
            readers = []
            for field in fields:
                t = Type(field["type"])
                member = f"&{struct}::{snake(field['key'])}"
                record = decl.records.get(t.base)
                if record and record.get("parse"):
                    readers.append(f'parsed_arg("{field["key"]}", {member}, {record["parse"]})')
                else:
                    readers.append(f'arg("{field["key"]}", {member})')
            joined = (",\n" + " " * 23).join(readers)
            lines.append(f"    return decode_args(args, {joined});")
        lines.append("  }")
        lines.append("};")
        lines.append(f"Result<OrderedJson> {command['name']}_command(CommandCall& call, {struct}& args);")
        lines.append("")
    lines += ["}  // namespace orv", ""]
    return "\n".join(lines)


def render_bindings(decl: Declarations) -> str:
    folders = sorted({owner_folder(decl, c["owner"]) for c in decl.commands})
    lines = [
        f"// {GENERATED_NOTE}",
        "// Every command of the table bound to its body: a declared command without a body fails to link.",
        "",
        '#include "shell/command_registration.h"',
        "",
        "#include <stdexcept>",
        "",
        '#include "command/command_bindings.h"',
    ]
    lines += [f'#include "{folder}/commands.gen.h"' for folder in folders]
    lines += ["", "namespace orv {", "", "void register_all_commands(CommandHandlers& handlers) {"]
    for command in decl.commands:
        struct = f"{camel(command['name'])}Args"
        lines.append(f'  handlers.set("{command["name"]}", bind_command<{struct}, {command["name"]}_command>());')
    lines += [
        "}",
        "",
        "CommandFunction bound_command(std::string_view name) {",
        "  static CommandHandlers const all = [] {",
        "    CommandHandlers handlers;",
        "    register_all_commands(handlers);",
        "    return handlers;",
        "  }();",
        "  auto index = find_command(name);",
        "  if (!index) throw std::logic_error(fmt::format(\"no command named {} in the table\", name));",
        "  return all.at(*index);",
        "}",
        "",
        "}  // namespace orv",
        "",
    ]
    return "\n".join(lines)


# ---- TypeScript ---------------------------------------------------------------------------------------


def ts_base(decl: Declarations, t: Type) -> str:
    text = SCALARS_TS.get(t.base, t.base)
    for _ in range(t.lists):
        text = f"({text})[]" if "|" in text else f"{text}[]"
    return text


def ts_value(decl: Declarations, spec: dict, t: Type) -> str:
    """A value's TS type: `ts` where given, else from the type; a reply's optional is nullable."""
    if "ts" in spec:
        return spec["ts"]
    text = ts_base(decl, t)
    return f"{text} | null" if t.optional and text != "unknown" else text


def ts_args(decl: Declarations, fields) -> str:
    if not fields:
        return "Record<string, never>"
    parts = []
    for field in fields:
        t = Type(field["type"])
        base = field.get("ts", ts_base(decl, t))
        if t.optional:
            parts.append(f"{field['key']}?: {base}" + ("" if base == "unknown" else " | null"))
        else:
            parts.append(f"{field['key']}: {base}")
    return "{ " + "; ".join(parts) + " }"


def render_ts(decl: Declarations) -> str:
    lines = [
        f"// {GENERATED_NOTE}",
        "// The check `lint.command_declarations` fails while this file differs from the declarations.",
        "import { sendCommand } from '../bridge';",
        "",
    ]
    for name, enum in decl.enums.items():
        values = " | ".join(f"'{v}'" for v in enum["values"])
        lines.append(f"export type {name} = {values};")
    lines.append("")
    for name, record in decl.records.items():
        lines.append(f"export interface {name} {{")
        for member in record.get("members", []):
            t = Type(member["type"])
            optional = "?" if member.get("ts_optional") else ""
            lines.append(f"  {member['key']}{optional}: {ts_value(decl, member, t)};")
        lines.append("}")
        lines.append("")
    lines.append("/** Every command of the core and the host's plugin commands that the interface calls. */")
    lines.append("export interface Commands {")
    for command in decl.commands:
        reply = command.get("reply_ts") or ts_value(decl, {}, Type(command["reply"]))
        lines.append(f"  {command['name']}: {{ args: {ts_args(decl, command.get('args', []))}; reply: {reply} }};")
    for command in decl.plugin_commands:
        lines.append(f"  '{command['name']}': {{ args: {command['args_ts']}; reply: {command['reply_ts']} }};")
    lines += [
        "}",
        "",
        "export type CommandName = keyof Commands;",
        "export type CommandArgs<K extends CommandName> = Commands[K]['args'];",
        "export type CommandReply<K extends CommandName> = Commands[K]['reply'];",
        "/** The arguments after the name: they may be left out where none is required. */",
        "export type ArgsParameter<K extends CommandName> = Record<string, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];",
        "/** The shape of `invoke`, for code that is handed it. */",
        "export type Invoke = <K extends CommandName>(name: K, ...args: ArgsParameter<K>) => Promise<CommandReply<K>>;",
        "",
        "/** Calls a command with its declared arguments; answers its declared reply, or rejects with the core's text. */",
        "export function invoke<K extends keyof Commands>(name: K, ...args: ArgsParameter<K>): Promise<Commands[K]['reply']> {",
        "  return sendCommand(name, args[0]) as Promise<Commands[K]['reply']>;",
        "}",
        "",
    ]
    return "\n".join(lines)


def write_if_changed(path: Path, text: str):
    if path.exists() and path.read_text(encoding="utf-8") == text:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    staged = path.with_name(path.name + ".tmp")
    staged.write_text(text, encoding="utf-8")
    staged.replace(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--declarations", required=True, type=Path)
    parser.add_argument("--cpp-out", type=Path)
    parser.add_argument("--ts-out", type=Path)
    parser.add_argument("--check-ts", type=Path)
    options = parser.parse_args()
    try:
        decl = Declarations(tomllib.loads(options.declarations.read_text(encoding="utf-8")))
    except (DeclarationError, tomllib.TOMLDecodeError, KeyError) as error:
        print(f"{options.declarations}: {error}", file=sys.stderr)
        return 2
    if options.cpp_out:
        out = options.cpp_out
        write_if_changed(out / "command" / "command_owners.gen.h", render_owners(decl))
        write_if_changed(out / "command" / "command_table.gen.h", render_table(decl))
        write_if_changed(out / "command" / "command_shapes.gen.h", render_shapes(decl))
        for owner in decl.owners:
            write_if_changed(out / owner_folder(decl, owner) / "commands.gen.h", render_owner_header(decl, owner))
        write_if_changed(out / "shell" / "command_registration.gen.cpp", render_bindings(decl))
    if options.ts_out:
        write_if_changed(options.ts_out, render_ts(decl))
    if options.check_ts:
        expected = render_ts(decl)
        actual = options.check_ts.read_text(encoding="utf-8") if options.check_ts.exists() else ""
        if actual != expected:
            print(f"{options.check_ts} is not what {options.declarations} gives: run\n"
                  f"  python3 tools/command-table/generate.py --declarations {options.declarations} --ts-out {options.check_ts}",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
