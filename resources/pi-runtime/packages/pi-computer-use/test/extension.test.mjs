// The computer-use extension: its tools against paneferry-sim over a fixture desktop (PANEFERRY_SIM, set by
// the build's test; those cases are skipped without it), and against a scripted stand-in for the commands,
// faults and hangs the simulated desktop cannot show.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { validateToolArguments } from "@mariozechner/pi-ai";

import computerUse, { HelperClient, computerUseTools, helperEnvironment } from "../index.js";

const HERE = dirname(fileURLToPath(import.meta.url));
const FAKE = join(HERE, "fake-paneferry.mjs");
const SIM = process.env.PANEFERRY_SIM;
const FIXTURES = join(HERE, "..", "..", "..", "..", "..", "paneferry", "tests", "fixtures");
const PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

const root = mkdtempSync(join(tmpdir(), "pi-computer-use-test-"));
const clients = [];
after(() => {
  for (const client of clients) client.close();
  rmSync(root, { recursive: true, force: true });
});

let logCount = 0;
// A client of the stand-in; `log` receives its start marks and request lines.
function fakeClient({ mode = "", timeoutMs, maxLineBytes } = {}) {
  logCount += 1;
  const log = join(root, `fake-${logCount}.log`);
  writeFileSync(log, "");
  const events = [];
  const client = new HelperClient({
    program: process.execPath,
    args: [FAKE],
    env: { ...process.env, FAKE_PANEFERRY_LOG: log, FAKE_PANEFERRY_MODE: mode },
    log: (event, detail) => events.push({ event, detail }),
    ...(timeoutMs ? { timeoutMs } : {}),
    ...(maxLineBytes ? { maxLineBytes } : {}),
  });
  clients.push(client);
  const lines = () => readFileSync(log, "utf8").split("\n").filter(Boolean);
  return {
    client,
    events,
    starts: () => lines().filter((l) => l.startsWith("start ")).length,
    requests: () => lines().filter((l) => !l.startsWith("start ")).map((l) => JSON.parse(l)),
  };
}

function simClient(fixture) {
  const client = new HelperClient({ program: SIM, args: [join(FIXTURES, fixture)] });
  clients.push(client);
  return client;
}

// The tools as the runtime registers them, by name.
function toolsOf(client) {
  return Object.fromEntries(computerUseTools(client).map((t) => [t.name, t]));
}

async function failureOf(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the call succeeded");
}

describe("the extension", () => {
  it("offers its tools only when the helper's path is given, and marks the ones that only observe", () => {
    const registered = [];
    const pi = { registerTool: (tool) => registered.push(tool), on: () => {} };
    const saved = process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH;
    try {
      delete process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH;
      computerUse(pi);
      assert.deepEqual(registered, []);
      process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH = "/nonexistent/paneferry";
      computerUse(pi);
    } finally {
      if (saved === undefined) delete process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH;
      else process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH = saved;
    }
    assert.deepEqual(registered.map((t) => t.name),
                     ["list_windows", "look", "wait_for", "read_text", "focus_window", "act", "act_batch", "open_browser_location"]);
    assert.deepEqual(registered.filter((t) => t.readOnly).map((t) => t.name), ["list_windows", "look", "wait_for", "read_text"]);
  });

  it("keeps the runtime's secrets from paneferry", () => {
    const env = helperEnvironment({ DISPLAY: ":5", PI_API_KEY: "k", ORVENDALE_PRIVATE_API_KEY: "k", GH_TOKEN: "t", GITHUB_TOKEN: "t", ORVENDALE_GITHUB_TOKEN: "t" });
    assert.deepEqual(env, { DISPLAY: ":5" });
  });

  it("refuses arguments the schemas do not accept before paneferry sees them", () => {
    const { client, starts } = fakeClient();
    const tools = computerUseTools(client);
    const cases = [
      ["act", {}, /lookId/],
      ["act", { lookId: "l", action: "explode", target: { ref: "@e1" } }, /action/],
      ["act_batch", { actions: [] }, /actions/],
      ["act_batch", { actions: [{ lookId: "l", action: "press", target: { ref: "@e1" } }] }, /pid/],
      ["read_text", { lookId: "l" }, /elementRef/],
      ["wait_for", { text: "OK", timeoutMs: 120000 }, /timeoutMs/],
      ["look", { rootRef: "@w1", includeImage: "no" }, /includeImage/],
      ["focus_window", { rootRef: "@w1", extra: 1 }, /root|extra|additional/i],
    ];
    for (const [name, args, pattern] of cases) {
      const tool = tools.find((t) => t.name === name);
      assert.throws(() => validateToolArguments(tool, { name, arguments: args }), (error) => {
        assert.match(error.message, /^Validation failed for tool/);
        assert.match(error.message, pattern);
        return true;
      }, `${name} ${JSON.stringify(args)}`);
    }
    const look = tools.find((t) => t.name === "look");
    assert.deepEqual(validateToolArguments(look, { name: "look", arguments: { rootRef: "@w1", maxDimension: 800 } }), { rootRef: "@w1", maxDimension: 800 });
    assert.equal(starts(), 0, "nothing was started");
  });
});

describe("against paneferry-sim", { skip: SIM ? false : "PANEFERRY_SIM is not set" }, () => {
  it("lists windows and focuses one", async () => {
    const tools = toolsOf(simClient("two-apps.json"));
    const listed = await tools.list_windows.execute("call-1", {});
    assert.equal(listed.content.length, 1);
    const listing = JSON.parse(listed.content[0].text);
    const titles = listing.roots.map((r) => r.title);
    assert.deepEqual(titles.sort(), ["Notes", "Start"]);
    const start = listing.roots.find((r) => r.title === "Start");

    const focused = await tools.focus_window.execute("call-2", { rootRef: start.rootRef });
    assert.deepEqual(JSON.parse(focused.content[0].text), { alreadyFocused: false, focused: true });
    const again = await tools.focus_window.execute("call-3", { rootRef: start.rootRef });
    assert.equal(JSON.parse(again.content[0].text).alreadyFocused, true);

    // Filtered by process.
    const filtered = JSON.parse((await tools.list_windows.execute("call-4", { pid: start.pid })).content[0].text);
    assert.deepEqual(filtered.roots.map((r) => r.title), ["Start"]);
  });

  it("returns paneferry's error code and message as the tool's error", async () => {
    const tools = toolsOf(simClient("two-apps.json"));
    const unknown = await failureOf(tools.focus_window.execute("call-1", { rootRef: "@w99" }));
    assert.equal(unknown.message, "target_not_found: Window ref '@w99' not found");
    assert.equal(unknown.code, "target_not_found");
    const invalid = await failureOf(tools.focus_window.execute("call-2", { rootRef: "window:7" }));
    assert.equal(invalid.message, "invalid_request: Invalid root ref 'window:7'");

    const faulty = toolsOf(simClient("faulty-listing.json"));
    const fault = await failureOf(faulty.list_windows.execute("call-3", {}));
    assert.equal(fault.code, "internal_error");
    assert.match(fault.message, /^internal_error: .*simulated fault/);
  });

  it("starts paneferry again once after it was killed", async () => {
    const client = simClient("two-apps.json");
    const tools = toolsOf(client);
    await tools.list_windows.execute("call-1", {});
    const first = client.child;
    first.kill("SIGKILL");
    await new Promise((resolve) => first.once("exit", resolve));
    const listed = JSON.parse((await tools.list_windows.execute("call-2", {})).content[0].text);
    assert.equal(listed.roots.length, 2);
    assert.equal(client.startCount, 2);
    assert.notEqual(client.child.pid, first.pid);
  });
});

describe("against a scripted stand-in", () => {
  it("maps each tool to its command and gives a look's picture to the model as an image", async () => {
    const { client, requests } = fakeClient();
    const tools = toolsOf(client);
    const calls = [
      ["list_windows", {}, "listRoots"],
      ["look", { rootRef: "@w1", maxDimension: 800 }, "look"],
      ["wait_for", { text: "Done", windowId: 7, timeoutMs: 500 }, "uiaWaitFor"],
      ["read_text", { lookId: "look-1", elementRef: "@e1", limit: 10 }, "uiaReadText"],
      ["focus_window", { rootRef: "@w1" }, "focusWindow"],
      ["act", { lookId: "look-1", action: "press", target: { ref: "@e1" } }, "act"],
      ["act_batch", { actions: [{ lookId: "look-1", action: "press", target: { x: 3, y: 4 }, pid: 9 }] }, "actBatch"],
      ["open_browser_location", { url: "https://example.org/", appName: "firefox" }, "openBrowserLocation"],
    ];
    const results = {};
    for (const [name, args] of calls) results[name] = await tools[name].execute(`call-${name}`, args);
    const sent = requests();
    assert.deepEqual(sent.map((r) => [r.cmd, r.args]), calls.map(([, args, command]) => [command, args]));
    assert.ok(sent.every((r) => r.protocolVersion === 4));
    assert.equal(new Set(sent.map((r) => r.id)).size, sent.length, "every request has its own id");

    const look = results.look;
    assert.deepEqual(look.content[1], { type: "image", data: PIXEL_PNG, mimeType: "image/png" });
    const text = JSON.parse(look.content[0].text);
    assert.equal(text.lookId, "look-1");
    assert.equal(text.outline.children[0].ref, "@e1");
    assert.deepEqual(text.image, { mimeType: "image/png", width: 1, height: 1 }, "the picture's data is not repeated as text");
    assert.deepEqual(JSON.parse(results.act.content[0].text).outcome, "worked");
    assert.deepEqual(results.act.details, { command: "act" });
  });

  it("fails the call of a program that crashed, starts it again once, and gives up on one that keeps dying", async () => {
    const { client, starts } = fakeClient();
    const crash = await failureOf(client.request("act", { crash: true }));
    assert.match(crash.message, /^paneferry ended \(exit code 3\); act got no answer$/);
    assert.deepEqual(await client.request("listRoots", {}), { echo: { cmd: "listRoots", args: {} } });
    assert.equal(starts(), 2);
    // It answered since, so a second crash is followed by a second start.
    await failureOf(client.request("act", { crash: true }));
    assert.deepEqual(await client.request("listRoots", {}), { echo: { cmd: "listRoots", args: {} } });
    assert.equal(starts(), 3);

    const dying = fakeClient({ mode: "die-at-start" });
    const first = await failureOf(dying.client.request("listRoots", {}));
    assert.match(first.message, /paneferry ended \(exit code 1\)/);
    // The one restart dies too.
    for (let waited = 0; dying.client.child !== null && waited < 20000; waited += 50) await new Promise((resolve) => setTimeout(resolve, 50));
    const later = await failureOf(dying.client.request("listRoots", {}));
    assert.match(later.message, /it is not started again$/);
    assert.equal(dying.starts(), 2);
  });

  it("ends a program that does not answer in time and restarts it", async () => {
    const { client, starts, events } = fakeClient({ timeoutMs: 3000 });
    const begun = Date.now();
    const hang = await failureOf(client.request("uiaWaitFor", { text: "never" }));
    assert.equal(hang.message, "paneferry did not answer within 3 s and was ended; uiaWaitFor got no answer");
    assert.ok(Date.now() - begun < 10000);
    assert.ok(events.some((e) => e.event === "computer_use_timeout"));
    assert.deepEqual(await client.request("listRoots", {}), { echo: { cmd: "listRoots", args: {} } });
    assert.equal(starts(), 2);
  });

  it("gives up a cancelled call and drops paneferry's late answer", async () => {
    const { client } = fakeClient();
    const controller = new AbortController();
    const waiting = client.request("uiaWaitFor", { text: "never" }, controller.signal);
    controller.abort();
    assert.equal((await failureOf(waiting)).message, "uiaWaitFor was cancelled");
    assert.deepEqual(await client.request("listRoots", {}), { echo: { cmd: "listRoots", args: {} } });
    client.close();
    assert.equal((await failureOf(client.request("listRoots", {}))).message, "paneferry has been stopped");
  });

  it("treats a response line beyond its limit as a broken program", async () => {
    const { client, starts } = fakeClient({ maxLineBytes: 256 });
    const failure = await failureOf(client.request("look", { rootRef: "@w1" }));
    assert.match(failure.message, /^paneferry wrote a response longer than 256 bytes; look got no answer$/);
    assert.deepEqual(await client.request("listRoots", {}), { echo: { cmd: "listRoots", args: {} } });
    assert.equal(starts(), 2, "started again after the broken line");
  });
});
