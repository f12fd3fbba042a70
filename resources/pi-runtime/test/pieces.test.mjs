// The runtime's own pieces that the end-to-end test cannot steer: line framing, the blob store and the form
// of a session line.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import { BundleLoader } from "../lib/bundle-loader.mjs";
import { BlobStore, MAX_BLOB_IMAGE_BYTES, externalizeImages, inlineImages, parseBlobReference } from "../lib/blob-store.mjs";
import { historyEvent } from "../lib/events.mjs";
import { resultContent } from "../lib/host-tools.mjs";
import { LineSplitter } from "../lib/protocol-io.mjs";
import { sessionLine } from "../lib/session-file.mjs";
import { offeredSkills } from "../lib/skill-filter.mjs";

const PNG = Buffer.from("89504e470d0a1a0a0000000d49484452", "hex");
const RUNTIME_LIB = join(dirname(fileURLToPath(import.meta.url)), "..", "lib");
const root = mkdtempSync(join(tmpdir(), "pi-runtime-pieces-"));
after(() => rmSync(root, { recursive: true, force: true }));

function split(chunks) {
  const lines = [];
  const splitter = new LineSplitter((line) => lines.push(line instanceof Error ? `ERROR ${line.message}` : line));
  for (const chunk of chunks) splitter.push(Buffer.from(chunk));
  splitter.end();
  return lines;
}

describe("line framing", () => {
  it("splits at LF only, drops one CR, joins chunks and keeps a last line without LF", () => {
    const cases = [
      [["a\nb\n"], ["a", "b"]],
      [["a\r\n", "b\r\r\n"], ["a", "b\r"]],
      [["x\u2028y\u2029z\n"], ["x\u2028y\u2029z"]],
      [["{\"te", "xt\":\"中", "文\"}\nlast"], ["{\"text\":\"中文\"}", "last"]],
      [["\n"], [""]],
    ];
    for (const [chunks, expected] of cases) assert.deepEqual(split(chunks), expected, JSON.stringify(chunks));
  });

  it("reports a line that is not UTF-8 and goes on with the next", () => {
    const lines = [];
    const splitter = new LineSplitter((line) => lines.push(line instanceof Error ? "ERROR" : line));
    // A multi-byte character cut across two chunks is fine; a lone continuation byte is not.
    const word = Buffer.from("中");
    splitter.push(word.subarray(0, 1));
    splitter.push(Buffer.concat([word.subarray(1), Buffer.from("\n")]));
    splitter.push(Buffer.from([0x61, 0x80, 0x0a, 0x62, 0x0a]));
    assert.deepEqual(lines, ["中", "ERROR", "b"]);
  });
});

describe("blob store", () => {
  const store = new BlobStore(join(root, "blobs"));

  it("stores by digest once and reads back only matching plain files", () => {
    const reference = store.put(PNG);
    const digest = createHash("sha256").update(PNG).digest("hex");
    assert.equal(reference, `blob:sha256:${digest}`);
    assert.equal(store.put(PNG), reference);
    assert.deepEqual(readdirSync(join(root, "blobs")), [digest]);
    assert.deepEqual(store.get(` blob:sha256:${digest.toUpperCase()} `), PNG);

    writeFileSync(join(root, "blobs", digest), Buffer.from("changed"));
    assert.equal(store.get(reference), null, "content no longer matches its name");
    const other = Buffer.from("other bytes");
    const otherDigest = createHash("sha256").update(other).digest("hex");
    writeFileSync(join(root, "elsewhere"), other);
    symlinkSync(join(root, "elsewhere"), join(root, "blobs", otherDigest));
    assert.equal(store.get(`blob:sha256:${otherDigest}`), null, "a link is not a blob");
    for (const bad of ["blob:sha256:abc", `BLOB:SHA256:${digest}`, `blob:sha256:${digest}.png`, `blob:sha256:../${digest.slice(3)}`])
      assert.equal(parseBlobReference(bad), null, bad);
  });

  it("moves images out of a record and back in", () => {
    const data = PNG.toString("base64");
    const message = { role: "user", content: [{ type: "text", text: "hi" }, { type: "image", data, mimeType: "image/png" }] };
    const stored = externalizeImages(message, store);
    assert.equal(message.content[1].data, data, "the record itself keeps its image");
    assert.match(stored.content[1].data, /^blob:sha256:[0-9a-f]{64}$/);
    assert.deepEqual(inlineImages(structuredClone(stored), store), message);
    const gone = { content: [{ type: "image", data: `blob:sha256:${"0".repeat(64)}`, mimeType: "image/png" }] };
    assert.equal(inlineImages(gone, store).content[0].type, "text");
  });

  it("keeps inline the images the desktop program cannot show from a blob", () => {
    const gif = Buffer.from("GIF89a\x01\x00\x01\x00", "latin1").toString("base64");
    const huge = Buffer.concat([PNG, Buffer.alloc(MAX_BLOB_IMAGE_BYTES)]).toString("base64");
    for (const [data, mimeType] of [[gif, "image/gif"], [huge, "image/png"], ["", "image/png"]]) {
      const part = { type: "image", data, mimeType };
      assert.deepEqual(externalizeImages(part, store), part, mimeType);
    }
  });
});

describe("session lines and tool results", () => {
  it("writes compact lines with sorted keys and names the model of a model change", () => {
    const store = new BlobStore(join(root, "blobs2"));
    const line = sessionLine({ type: "model_change", timestamp: "1970-01-01T00:00:00.000Z", parentId: null, id: "a1", provider: "orvendale", modelId: "m" }, store);
    assert.equal(line, '{"id":"a1","model":"orvendale/m","modelId":"m","parentId":null,"provider":"orvendale","timestamp":"1970-01-01T00:00:00.000Z","type":"model_change"}\n');
    assert.equal(sessionLine({ z: 1, a: { d: undefined, c: [{ y: 1, b: 2 }] } }, store), '{"a":{"c":[{"b":2,"y":1}]},"z":1}\n');
  });

  it("turns what the interface answers into tool result content", () => {
    assert.deepEqual(resultContent("yes"), [{ type: "text", text: "yes" }]);
    const parts = [{ type: "text", text: "t" }, { type: "image", data: "AA==", mimeType: "image/png" }];
    assert.deepEqual(resultContent({ content: parts }), parts);
    assert.deepEqual(resultContent({ content: [{ type: "video" }] }), [{ type: "text", text: '{"content":[{"type":"video"}]}' }]);
    assert.deepEqual(resultContent(null), [{ type: "text", text: "null" }]);
  });
});

describe("skill filter", () => {
  it("offers no skill of a backup or staging folder, though the loader finds them", async () => {
    const { loadSkillsFromDir } = await import("@mariozechner/pi-coding-agent");
    const skills = join(root, "skills");
    for (const folder of ["pdf", "pdf.orvendale-backup", "pdf.orvendale-backup-12-34", "notes"]) {
      mkdirSync(join(skills, folder), { recursive: true });
      const name = folder === "notes" ? "notes" : "pdf";
      writeFileSync(join(skills, folder, "SKILL.md"), `---\nname: ${name}\ndescription: d\n---\nbody\n`);
    }
    const loaded = loadSkillsFromDir({ dir: skills, source: "test" }).skills;
    assert.equal(loaded.filter((s) => s.name === "pdf").length, 3);
    const offered = (enabled) => offeredSkills(loaded, enabled).map((s) => `${s.name}@${s.baseDir.slice(skills.length + 1)}`).sort();
    assert.deepEqual(offered(null), ["notes@notes", "pdf@pdf"]);
    assert.deepEqual(offered(["pdf"]), ["pdf@pdf"]);
    assert.deepEqual(offered([]), []);
  });
});

describe("resumed history", () => {
  it("sends the latest messages within its limits, says how many it left out, and only the shown roles", () => {
    const say = (role, text) => ({ role, content: [{ type: "text", text }] });
    const messages = [say("user", "a"), { role: "bashExecution", command: "ls" }, say("assistant", "b"), say("user", "c".repeat(50)), say("assistant", "d")];
    assert.equal(historyEvent([], null), null);
    assert.deepEqual(historyEvent(messages, null, { messages: 10, bytes: 1 << 20 }).messages.map((m) => m.role), ["user", "assistant", "user", "assistant"]);
    const byCount = historyEvent(messages, null, { messages: 2, bytes: 1 << 20 });
    assert.deepEqual([byCount.messages.map((m) => m.content[0].text), byCount.omitted], [["c".repeat(50), "d"], 2]);
    const bySize = historyEvent(messages, null, { messages: 10, bytes: 80 });
    assert.deepEqual([bySize.messages.map((m) => m.content[0].text), bySize.omitted], [["d"], 3]);
  });

  it("stores the images of the messages it sends, and none of those it leaves out before them", () => {
    const folder = join(root, "history-blobs");
    const image = (tail) => ({ type: "image", mimeType: "image/png", data: Buffer.concat([PNG, Buffer.from(tail)]).toString("base64") });
    const result = (tail) => ({ role: "toolResult", content: [image(tail)] });
    const event = historyEvent([result("left out"), result("kept"), result("latest")], new BlobStore(folder), { messages: 2, bytes: 1 << 20 });
    const digest = (tail) => createHash("sha256").update(Buffer.concat([PNG, Buffer.from(tail)])).digest("hex");
    assert.deepEqual(event.messages.map((m) => parseBlobReference(m.content[0].data)), [digest("kept"), digest("latest")]);
    assert.deepEqual(readdirSync(folder).sort(), [digest("kept"), digest("latest")].sort());
  });
});

// The packages the bundle loads at their first call (build.mjs, lazy-packages): each file must give the
// stand-ins what they call. Without a bundle (packages not installed) there is nothing to check.
describe("packages of the bundle loaded at first use", () => {
  const lazy = new URL("../dist/lazy/", import.meta.url);
  const present = (() => { try { return readdirSync(lazy).length > 0; } catch { return false; } })();
  it("answer the calls the runtime's packages make", { skip: !present && "no bundle" }, () => {
    const load = createRequire(lazy);
    const folder = join(root, "lazy");
    mkdirSync(folder);
    writeFileSync(join(folder, "a.md"), "");
    const cases = [
      ["yaml", (m) => assert.deepEqual(m.parse("name: 检查\ntags: [a]"), { name: "检查", tags: ["a"] })],
      ["glob", (m) => assert.deepEqual(m.globSync("*.md", { cwd: folder }), ["a.md"])],
      ["minimatch", (m) => assert.equal(m.minimatch("openai/gpt-5", "openai/*", { nocase: true }), true)],
      ["ignore", (m) => assert.equal(m().add("*.bak").ignores("x.bak"), true)],
      ["hosted-git-info", (m) => assert.equal(m.fromUrl("https://github.com/owner/repo").project, "repo")],
      ["proper-lockfile", (m) => {
        const release = m.lockSync(join(folder, "a.md"), { realpath: false });
        assert.throws(() => m.lockSync(join(folder, "a.md"), { realpath: false }), /already being held/);
        release();
      }],
    ];
    assert.deepEqual(readdirSync(lazy).sort(), cases.map(([name]) => `${name}.cjs`).sort());
    for (const [name, check] of cases) check(load(`./${name}.cjs`));
  });
});

// The loader of the bundle (lib/bundle-loader.mjs) on a bundle of two files in the form build.mjs writes.
describe("bundle loader and its code cache", () => {
  const SCOPE = "(function (exports, require, module, __orvImportMeta, __orvImport) {\"use strict\";";
  const bundle = join(root, "bundle");
  const cache = join(root, "code-cache");
  mkdirSync(join(bundle, "chunks"), { recursive: true });
  writeFileSync(join(bundle, "runtime.js"), `${SCOPE}
    const dep = require("./chunks/dep.js");
    exports.value = dep.twice(21);
    exports.url = __orvImportMeta.url;
    exports.top = this;
    exports.later = () => __orvImport("./chunks/dep.js");
    exports.node = () => __orvImport("node:path");
    exports.other = (specifier) => __orvImport(specifier);
    exports.failing = () => __orvImport("./chunks/failing.js");\n})`);
  const dep = (factor) => `${SCOPE} let calls = 0; exports.twice = (x) => (calls++, x * ${factor}); exports.calls = () => calls;\n})`;
  writeFileSync(join(bundle, "chunks", "dep.js"), dep(2));
  writeFileSync(join(root, "native.mjs"), "export const native = 'es module';\n");
  writeFileSync(join(bundle, "chunks", "failing.js"), `${SCOPE} globalThis.failingRuns = (globalThis.failingRuns ?? 0) + 1; throw new Error("no wasm");\n})`);
  const caches = () => readdirSync(cache).filter((name) => name.endsWith(".v8cache")).sort();
  const load = () => {
    const loader = new BundleLoader(bundle, cache);
    return { loader, exports: loader.require(join(bundle, "runtime.js")) };
  };

  it("runs the files once each with their scope, and imports files, Node's modules and other modules", async () => {
    const { exports } = load();
    assert.equal(exports.value, 42);
    assert.equal(exports.url, pathToFileURL(join(bundle, "runtime.js")).href);
    assert.equal(exports.top, undefined);
    const again = await exports.later();
    assert.equal(again.calls(), 1, "the file imported again is the one already run");
    const path = await exports.node();
    assert.equal(path.default.join("a", "b"), "a/b");
    assert.equal(path.join, path.default.join);
    assert.equal((await exports.other(pathToFileURL(join(root, "native.mjs")).href)).native, "es module");
    assert.equal((await exports.other("../native.mjs")).native, "es module", "a path is resolved from the file");
    // As an ES module: a file that failed fails again with the same error and is not run again.
    const failures = await Promise.allSettled([exports.failing(), exports.failing()]);
    assert.deepEqual(failures.map((f) => f.reason?.message), ["no wasm", "no wasm"]);
    assert.equal(failures[0].reason, failures[1].reason);
    assert.equal(globalThis.failingRuns, 1);
  });

  // A start in a process of its own: within one process V8 reuses what it compiled of the same source and never
  // looks at the cache. Gives each file's cache state: "none", "used" or "rejected".
  const start = () => {
    const program = `
      import { BundleLoader } from ${JSON.stringify(pathToFileURL(join(RUNTIME_LIB, "bundle-loader.mjs")).href)};
      const loader = new BundleLoader(${JSON.stringify(bundle)}, ${JSON.stringify(cache)});
      const { value } = loader.require(${JSON.stringify(join(bundle, "runtime.js"))});
      const states = loader.scripts.map(({ script, cached }) => cached ? "used" : script.cachedDataRejected ? "rejected" : "none");
      await loader.saveCaches();
      console.log(JSON.stringify({ value, states }));`;
    return JSON.parse(execFileSync(process.execPath, ["--input-type=module", "-e", program], { encoding: "utf8" }));
  };

  it("writes a cache after the first start, uses it at the next and makes a damaged or rejected one again", () => {
    assert.deepEqual(start(), { value: 42, states: ["none", "none"] });
    const written = caches();
    assert.equal(written.length, 2);
    assert.deepEqual(start(), { value: 42, states: ["used", "used"] });

    // A flipped byte fails the file's own digest; another script's cache, given a valid digest, V8 rejects.
    const [depCache, runtimeCache] = written.map((name) => join(cache, name));
    const other = readFileSync(depCache).subarray(32);
    writeFileSync(runtimeCache, Buffer.concat([createHash("sha256").update(other).digest(), other]));
    const damaged = readFileSync(depCache);
    damaged[damaged.length - 1] ^= 1;
    writeFileSync(depCache, damaged);
    assert.deepEqual(start(), { value: 42, states: ["rejected", "none"] });
    assert.deepEqual(start(), { value: 42, states: ["used", "used"] });

    // A changed file has a cache of its own name: the old one is never given to V8.
    writeFileSync(join(bundle, "chunks", "dep.js"), dep(3));
    assert.deepEqual(start(), { value: 63, states: ["used", "none"] });
    assert.equal(caches().length, 3);
  });

  it("keeps the folder to a bounded number of caches and clears what an interrupted write left", async () => {
    const old = new Date(Date.now() - 2 * 3600 * 1000);
    for (let i = 0; i < 60; i++) {
      const path = join(cache, `old${i}-${String(i).padStart(40, "0")}.v8cache`);
      writeFileSync(path, "x");
      utimesSync(path, old, old);
    }
    const staleStaged = join(cache, `.x.v8cache.orvendale-staged-${randomUUID()}`);
    const freshStaged = join(cache, `.y.v8cache.orvendale-staged-${randomUUID()}`);
    writeFileSync(staleStaged, "x");
    utimesSync(staleStaged, old, old);
    writeFileSync(freshStaged, "x");
    writeFileSync(join(bundle, "chunks", "dep.js"), dep(4));
    const { loader } = load();
    await loader.saveCaches();
    const left = caches();
    assert.equal(left.length, 48);
    for (const { cachePath } of loader.scripts) assert.ok(left.includes(cachePath.split("/").pop()), cachePath);
    assert.deepEqual([existsSync(staleStaged), existsSync(freshStaged)], [false, true]);
  });
});
