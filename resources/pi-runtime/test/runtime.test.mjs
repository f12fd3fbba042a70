// Drives the real runtime over its stdin and stdout, as the desktop program does, against a loopback model
// gateway: create, a streamed answer with an image, a read-tool call, a host tool answered with tool_result,
// abort, close; then the session file it left, and a second runtime that resumes it.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { GREETING, startGateway } from "./loopback-gateway.mjs";

const RUNTIME_DIR = join(dirname(fileURLToPath(import.meta.url)), "..");
const SCRIPT = join(RUNTIME_DIR, "pi-sdk-runtime.mjs");
const TASK_ID = "task-7";
const API_KEY = "model-key-for-tests";
const HEADERS = { "X-Orvendale-Context-Guard": "1", "X-Orvendale-Engine-Version": "17.3.4", "X-Orvendale-Mode": "task", "X-Orvendale-Version": "0.1.0" };
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");
const PNG_DIGEST = createHash("sha256").update(PNG).digest("hex");
const NOTES = "The launch code is 4711.";

// Compact JSON with sorted keys, to compare with the lines of the session file.
function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(Object.keys(value).sort().map((k) => [k, sorted(value[k])]));
}

// One runtime process and the lines it wrote.
class Runtime {
  static started = [];

  constructor({ cwd, env }) {
    Runtime.started.push(this);
    this.lines = [];
    this.badLines = [];
    this.waiters = [];
    this.stderr = "";
    // Started as the desktop program starts it: the pi-runtime/node shim with the script.
    this.child = spawn(join(RUNTIME_DIR, "node"), [SCRIPT], { cwd, env, stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal, at: Date.now() })));
    let buffered = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
        const line = buffered.slice(0, end);
        buffered = buffered.slice(end + 1);
        this.accept(line);
      }
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
  }

  accept(line) {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      this.badLines.push(line);
      return;
    }
    const isEvent = value && typeof value === "object" && "event" in value;
    const isResponse = value && typeof value === "object" && !isEvent && "id" in value && ("result" in value || "error" in value);
    if (!isEvent && !isResponse) this.badLines.push(line);
    this.lines.push(value);
    for (const waiter of [...this.waiters]) waiter.check();
  }

  // Writes one frame as the core does: command, id, taskId and the payload's members.
  send(command, payload = {}) {
    const requestId = payload.requestId ?? `${command}:${TASK_ID}:${randomUUID()}`;
    const frame = { command, id: requestId, taskId: TASK_ID, ...payload, requestId };
    this.child.stdin.write(JSON.stringify(frame) + "\n");
    return requestId;
  }

  // The first line from `from` on that matches, and its index.
  waitFor(predicate, { from = 0, timeoutMs = 15000, what = "line" } = {}) {
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          const index = this.lines.findIndex((line, i) => i >= from && predicate(line));
          if (index < 0) return;
          clearTimeout(timer);
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          resolve({ line: this.lines[index], index });
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no ${what} within ${timeoutMs} ms; stderr:\n${this.stderr}\nlines:\n${this.lines.map((l) => JSON.stringify(l)).join("\n")}`));
      }, timeoutMs);
      this.waiters.push(waiter);
      waiter.check();
    });
  }

  response(requestId, options) {
    return this.waitFor((l) => l.id === requestId && !("event" in l), { ...options, what: `response to ${requestId}` });
  }

  event(type, options = {}) {
    return this.waitFor((l) => l.event?.type === type && (!options.where || options.where(l.event)), { ...options, what: `event ${type}` });
  }

  eventsBetween(from, to) {
    return this.lines.slice(from, to).filter((l) => "event" in l).map((l) => l.event);
  }
}

describe("agent runtime program", { timeout: 60000 }, () => {
  let gateway;
  let root;
  let workspace;
  let agentDir;
  let logPath;
  let env;
  let sessionFile;
  let sessionId;

  before(async () => {
    gateway = await startGateway();
    root = mkdtempSync(join(tmpdir(), "pi-runtime-test-"));
    workspace = join(root, "workspace");
    agentDir = join(root, "omp-home");
    logPath = join(root, "logs", "pi-runtime.log");
    mkdirSync(workspace, { recursive: true });
    mkdirSync(dirname(logPath), { recursive: true });
    mkdirSync(join(root, "home"), { recursive: true });
    writeFileSync(join(workspace, "notes.txt"), NOTES + "\n");
    env = {
      PATH: `${RUNTIME_DIR}:${dirname(process.execPath)}:${process.env.PATH}`,
      HOME: join(root, "home"),
      PI_CODING_AGENT_DIR: agentDir,
      PI_CODING_AGENT_SESSION_DIR: join(agentDir, "sessions"),
      ORVENDALE_OMP_HOME: agentDir,
      PI_RUNTIME_LOG: logPath,
      ORVENDALE_PRIVATE_API_KEY: API_KEY,
      PI_API_KEY: API_KEY,
      PI_MODEL_BASE_URL: gateway.baseUrl,
      PI_REQUEST_HEADERS_JSON: JSON.stringify(HEADERS),
      PI_CU_MANAGED_SOCKET: "1",
    };
  });

  after(async () => {
    for (const runtime of Runtime.started) if (runtime.child.exitCode === null) runtime.child.kill("SIGKILL");
    await gateway?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  function createPayload(extra = {}) {
    return {
      requestId: `create:${TASK_ID}`,
      cwd: workspace,
      model: "test-model",
      modelConfig: { api: "openai-responses", reasoning: false, contextWindow: 100000, maxTokens: 4096 },
      provider: null,
      effort: "medium",
      sessionPath: null,
      agentDir,
      developerInstructions: "Answer briefly.",
      activeSkillNames: null,
      expertReferences: null,
      enabledSkillNames: [],
      skillPaths: [join(agentDir, "skills")],
      expertIds: null,
      collaborationMode: null,
      goalMode: null,
      fastMode: false,
      approvalMode: null,
      imageGenerationEnabled: false,
      allowHostTools: ["approval_request"],
      allowExtensions: false,
      extensionPaths: [],
      extensionRoots: [join(agentDir, "extensions")],
      browserEnabled: true,
      folderEnabled: true,
      userInputEnabled: true,
      planYoloPhase: null,
      planning: null,
      availableModels: null,
      ...extra,
    };
  }

  function promptPayload(text, extra = {}) {
    return {
      text, images: null, streamingBehavior: null, operation: null, model: null, modelConfig: null, provider: null,
      effort: null, mode: null, enabled: null, entryId: null, instructions: null, fastMode: null,
      imageGenerationEnabled: null, planYoloPhase: null, planning: null, ...extra,
    };
  }

  it("runs a task from create to close and keeps its session file", async () => {
    const runtime = new Runtime({ cwd: workspace, env });

    // A command before create is refused, and create then makes the session.
    const early = runtime.send("prompt", promptPayload("too early"));
    assert.equal((await runtime.response(early)).line.error.message, "任务会话尚未创建");
    const created = runtime.send("create", createPayload());
    const { line: createResponse } = await runtime.response(created);
    assert.equal(createResponse.error, undefined, JSON.stringify(createResponse));
    const { line: ready } = await runtime.event("runtime_ready");
    sessionId = ready.event.sessionId;
    assert.equal(ready.taskId, TASK_ID);
    assert.equal(ready.event.cwd, workspace);
    assert.deepEqual(ready.event.model, { id: "test-model", provider: "orvendale", api: "openai-responses" });
    assert.ok(ready.event.tools.includes("read") && ready.event.tools.includes("approval_request"));

    // A prompt with an image: the answer streams back as deltas; the image travels to the model inline and
    // into the events as a blob reference.
    let mark = runtime.lines.length;
    const hello = runtime.send("prompt", promptPayload("Say hello", { images: [`data:image/png;base64,${PNG.toString("base64")}`] }));
    assert.deepEqual((await runtime.response(hello, { from: mark })).line.result, { accepted: true, queued: null });
    let { index: settledAt, line: settled } = await runtime.event("agent_settled", { from: mark });
    assert.equal(settled.event.requestId, hello);
    assert.equal(settled.event.stopReason, "stop");
    let events = runtime.eventsBetween(mark, settledAt + 1);
    const types = events.map((e) => e.type);
    for (const type of ["agent_start", "turn_start", "message_start", "message_update", "message_end", "turn_end", "agent_end"])
      assert.ok(types.includes(type), `missing ${type} in ${types}`);
    const deltas = events.filter((e) => e.type === "message_update" && e.update.type === "text_delta").map((e) => e.update.delta);
    assert.ok(deltas.length >= 2);
    assert.equal(deltas.join(""), GREETING);
    const userStart = events.find((e) => e.type === "message_start" && e.message.role === "user");
    assert.deepEqual(userStart.message.content.find((p) => p.type === "image"), { type: "image", data: `blob:sha256:${PNG_DIGEST}`, mimeType: "image/png" });
    assert.deepEqual(readFileSync(join(agentDir, "blobs", PNG_DIGEST)), PNG);
    const first = gateway.requests.at(-1);
    assert.equal(first.headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(first.headers["x-orvendale-mode"], "task");
    assert.equal(first.body.model, "test-model");
    assert.deepEqual(first.body.tools.map((t) => t.name).sort(),
                     ["approval_request", "bash", "edit", "find", "grep", "ls", "read", "request_user_input", "write"]);
    assert.ok(JSON.stringify(first.body.input).includes(`data:image/png;base64,${PNG.toString("base64")}`));
    assert.ok(JSON.stringify(first.body.input[0]).includes("Answer briefly."), "developer instructions reach the system prompt");

    // The agent reads a file of the workspace with its read tool.
    mark = runtime.lines.length;
    runtime.send("prompt", promptPayload("READ_FILE please"));
    ({ index: settledAt } = await runtime.event("agent_settled", { from: mark }));
    events = runtime.eventsBetween(mark, settledAt + 1);
    const toolEnd = events.find((e) => e.type === "tool_execution_end");
    assert.equal(toolEnd.toolName, "read");
    assert.equal(toolEnd.isError, false);
    assert.ok(JSON.stringify(toolEnd.result).includes(NOTES));
    const finalText = events.filter((e) => e.type === "message_update" && e.update.type === "text_delta").map((e) => e.update.delta).join("");
    assert.ok(finalText.startsWith("The tool said: ") && finalText.includes(NOTES), finalText);

    // A host tool waits for the interface's tool_result; an unknown tool call id is refused and, with the agent
    // idle, settles at once.
    mark = runtime.lines.length;
    runtime.send("prompt", promptPayload("APPROVE the cleanup"));
    const { line: call } = await runtime.event("host_tool_call", { from: mark });
    assert.equal(call.event.toolName, "approval_request");
    assert.deepEqual(call.event.arguments, { action: "delete build output" });
    const answered = runtime.send("tool_result", { requestId: `tool-result:${TASK_ID}:${call.event.toolCallId}`, toolCallId: call.event.toolCallId, result: "approved by the user", error: null });
    assert.deepEqual((await runtime.response(answered, { from: mark })).line.result, { accepted: true });
    ({ index: settledAt } = await runtime.event("agent_settled", { from: mark }));
    assert.ok(runtime.eventsBetween(mark, settledAt).some((e) => e.type === "message_update" && e.update.delta === "approved by the user"));
    mark = runtime.lines.length;
    const stray = runtime.send("tool_result", { toolCallId: "no-such-call", result: null, error: null });
    assert.match((await runtime.response(stray, { from: mark })).line.error.message, /no-such-call/);
    const { line: straySettle } = await runtime.event("agent_settled", { from: mark });
    assert.equal(straySettle.event.reason, "no_pending_call");
    assert.equal(straySettle.event.stopReason, null, "no turn ran");

    // Abort stops a streaming answer.
    mark = runtime.lines.length;
    runtime.send("prompt", promptPayload("SLOW story"));
    await runtime.waitFor((l) => l.event?.type === "message_update" && l.event.update.type === "text_delta", { from: mark, what: "first delta" });
    const aborted = runtime.send("abort", { requestId: `abort:${TASK_ID}` });
    assert.deepEqual((await runtime.response(aborted, { from: mark, timeoutMs: 5000 })).line.result, { aborted: true });
    ({ line: settled } = await runtime.event("agent_settled", { from: mark, timeoutMs: 5000 }));
    assert.equal(settled.event.stopReason, "aborted");
    // The core sends every abort with the same request id; one found idle settles at once.
    const idleMark = runtime.lines.length;
    const idleAbort = runtime.send("abort", { requestId: `abort:${TASK_ID}` });
    assert.deepEqual((await runtime.response(idleAbort, { from: idleMark })).line.result, { aborted: false });
    await runtime.event("agent_settled", { from: idleMark });
    const settles = runtime.lines.slice(mark).filter((l) => l.event?.type === "agent_settled");
    assert.deepEqual(settles.map((l) => l.event.reason), ["completed", "idle"], "one settle per abort, none twice");

    // Close: answered, and the process is gone well within the core's 5 s.
    const closeSent = Date.now();
    const closing = runtime.send("close", { requestId: `close:${TASK_ID}` });
    assert.deepEqual((await runtime.response(closing)).line.result, { closing: true });
    const exit = await runtime.exited;
    assert.equal(exit.code, 0);
    assert.ok(exit.at - closeSent < 5000, `exit took ${exit.at - closeSent} ms`);

    // Nothing but protocol lines on stdout, with strictly increasing sequences, all for this task.
    assert.deepEqual(runtime.badLines, []);
    const sequences = runtime.lines.filter((l) => "event" in l).map((l) => l.sequence);
    assert.ok(sequences.every((s, i) => Number.isInteger(s) && (i === 0 ? s >= 1 : s > sequences[i - 1])));
    assert.ok(runtime.lines.filter((l) => "event" in l).every((l) => l.taskId === TASK_ID));

    // The runtime's own records in the shared log, without the key.
    const log = readFileSync(logPath, "utf8");
    assert.ok(log.split("\n").filter(Boolean).every((l) => typeof JSON.parse(l).event === "string"));
    assert.ok(log.includes("create_ok") && log.includes("exit"));
    assert.ok(!log.includes(API_KEY));

    // The session file: header first, compact sorted lines, the task link, the model, a chain of messages
    // with the image as a blob reference.
    const files = readdirSync(join(agentDir, "sessions")).filter((f) => f.endsWith(".jsonl"));
    assert.equal(files.length, 1);
    sessionFile = join(agentDir, "sessions", files[0]);
    assert.equal(ready.event.sessionFile, sessionFile);
    const text = readFileSync(sessionFile, "utf8");
    assert.ok(text.endsWith("\n"));
    const lines = text.slice(0, -1).split("\n");
    const entries = lines.map((l) => JSON.parse(l));
    lines.forEach((line, i) => assert.equal(line, JSON.stringify(sorted(entries[i]))));
    const [header] = entries;
    assert.equal(header.type, "session");
    assert.equal(header.version, 3);
    assert.equal(header.id, sessionId);
    assert.equal(header.cwd, workspace);
    assert.match(header.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const seen = new Set();
    for (const entry of entries.slice(1)) {
      assert.equal(typeof entry.id, "string");
      assert.match(entry.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
      assert.ok(entry.parentId === null || seen.has(entry.parentId), `parent of ${entry.id}`);
      seen.add(entry.id);
    }
    assert.deepEqual(entries.filter((e) => e.type === "custom").map((e) => [e.customType, e.data]), [["orvendale.task", { taskId: TASK_ID }]]);
    assert.equal(entries.find((e) => e.type === "model_change").model, "orvendale/test-model");
    const messages = entries.filter((e) => e.type === "message").map((e) => e.message);
    assert.deepEqual([...new Set(messages.map((m) => m.role))].sort(), ["assistant", "toolResult", "user"]);
    assert.deepEqual(messages[0].content.find((p) => p.type === "image"), { type: "image", data: `blob:sha256:${PNG_DIGEST}`, mimeType: "image/png" });
    assert.ok(!text.includes(PNG.toString("base64")));
    assert.ok(messages.some((m) => m.role === "toolResult" && m.toolName === "read" && JSON.stringify(m.content).includes(NOTES)));
    assert.ok(messages.some((m) => m.role === "assistant" && m.stopReason === "aborted"));
  });

  it("resumes a session file and gives the model its images again", async () => {
    assert.ok(sessionFile && existsSync(sessionFile), "needs the session of the first test");
    const before = readFileSync(sessionFile, "utf8");
    const runtime = new Runtime({ cwd: workspace, env });
    // Resumed in plan mode and without user input: the model is offered only the tools that look.
    runtime.send("create", createPayload({ sessionPath: sessionFile, collaborationMode: "plan", userInputEnabled: false }));
    const { line: ready } = await runtime.event("runtime_ready");
    assert.equal(ready.event.sessionId, sessionId);
    assert.equal(ready.event.sessionFile, sessionFile);
    // Before it is ready, the session's earlier messages, for the interface to show: the prompt with its
    // image as a blob reference, the tool call and its result, the stopped answer.
    const { line: history } = await runtime.event("session_history");
    assert.ok(history.sequence < ready.sequence);
    const earlier = history.event.messages;
    assert.equal(history.event.omitted, 0);
    assert.equal(earlier[0].role, "user");
    assert.ok(!JSON.stringify(earlier).includes(PNG.toString("base64")));
    assert.ok(earlier[0].content.some((part) => part.type === "image" && part.data.startsWith("blob:sha256:")));
    assert.ok(earlier.some((m) => m.role === "assistant" && m.content.some((part) => part.type === "toolCall" && part.name === "read")));
    assert.ok(earlier.some((m) => m.role === "toolResult" && JSON.stringify(m.content).includes(NOTES)));
    assert.ok(earlier.some((m) => m.role === "assistant" && m.stopReason === "aborted"));
    assert.deepEqual([...ready.event.tools].sort(), ["approval_request", "find", "grep", "ls", "read"]);

    const mark = runtime.lines.length;
    const requestsBefore = gateway.requests.length;
    runtime.send("prompt", promptPayload("Say hello again"));
    const { line: settled } = await runtime.event("agent_settled", { from: mark });
    assert.equal(settled.event.stopReason, "stop");
    const request = gateway.requests[requestsBefore];
    assert.deepEqual(request.body.tools.map((t) => t.name).sort(), ["approval_request", "find", "grep", "ls", "read"]);
    assert.ok(JSON.stringify(request.body.input).includes(`data:image/png;base64,${PNG.toString("base64")}`));
    assert.ok(JSON.stringify(request.body.input).includes(NOTES));

    runtime.send("close", { requestId: `close:${TASK_ID}` });
    assert.equal((await runtime.exited).code, 0);
    const after = readFileSync(sessionFile, "utf8");
    assert.ok(after.startsWith(before), "earlier lines are never rewritten");
    const added = after.slice(before.length).split("\n").filter(Boolean).map((l) => JSON.parse(l));
    assert.ok(!added.some((e) => e.type === "custom"), "the task link is not repeated");
    assert.deepEqual(added.filter((e) => e.type === "message").map((e) => e.message.role), ["user", "assistant"]);
  });

  it("offers the computer-use extension's tools, all of them or in plan mode those that observe", async () => {
    const extension = join(RUNTIME_DIR, "node_modules", "@kestrine", "pi-computer-use");
    const fakeLog = join(root, "paneferry.log");
    writeFileSync(fakeLog, "");
    const helper = join(root, "paneferry");
    writeFileSync(helper, `#!/bin/sh\nexec "${process.execPath}" "${join(extension, "test", "fake-paneferry.mjs")}"\n`, { mode: 0o755 });
    const withExtension = { allowExtensions: true, extensionPaths: [extension] };

    // Without the helper's path the extension offers nothing and says so once in the log.
    const bare = new Runtime({ cwd: workspace, env });
    bare.send("create", createPayload(withExtension));
    const { line: bareReady } = await bare.event("runtime_ready");
    assert.ok(!bareReady.event.tools.includes("look"), JSON.stringify(bareReady.event.tools));
    bare.send("close", { requestId: `close:${TASK_ID}` });
    await bare.exited;
    assert.equal(readFileSync(logPath, "utf8").split("\n").filter((l) => l.includes("computer_use_unavailable")).length, 1);

    const runtime = new Runtime({ cwd: workspace, env: { ...env, PI_COMPUTER_USE_WINDOWS_HELPER_PATH: helper, FAKE_PANEFERRY_LOG: fakeLog } });
    runtime.send("create", createPayload(withExtension));
    const { line: ready } = await runtime.event("runtime_ready");
    const computerUse = ["act", "act_batch", "focus_window", "list_windows", "look", "open_browser_location", "read_text", "wait_for"];
    for (const name of computerUse) assert.ok(ready.event.tools.includes(name), `missing ${name}`);
    const sentRequests = () => readFileSync(fakeLog, "utf8").split("\n").filter((l) => l.startsWith("{")).map((l) => JSON.parse(l));

    // A call maps to its command; a look's picture reaches the events as a blob reference.
    let mark = runtime.lines.length;
    runtime.send("prompt", promptPayload('CALL_TOOL look {"rootRef":"@w1"}'));
    let { index: settledAt } = await runtime.event("agent_settled", { from: mark });
    let toolEnd = runtime.eventsBetween(mark, settledAt).find((e) => e.type === "tool_execution_end");
    assert.equal(toolEnd.toolName, "look");
    assert.equal(toolEnd.isError, false);
    assert.deepEqual(toolEnd.result.content[1], { type: "image", data: `blob:sha256:${PNG_DIGEST}`, mimeType: "image/png" });
    assert.deepEqual(sentRequests().map((r) => [r.cmd, r.args]), [["look", { rootRef: "@w1" }]]);

    // Arguments the schema refuses get the runtime's validation text, and paneferry never sees them.
    mark = runtime.lines.length;
    runtime.send("prompt", promptPayload('CALL_TOOL act {"lookId":"look-1"}'));
    ({ index: settledAt } = await runtime.event("agent_settled", { from: mark }));
    toolEnd = runtime.eventsBetween(mark, settledAt).find((e) => e.type === "tool_execution_end");
    assert.equal(toolEnd.isError, true);
    assert.match(JSON.stringify(toolEnd.result), /Validation failed for tool \\"act\\"/);
    assert.equal(sentRequests().length, 1);

    // Plan mode offers only the tools that observe; leaving it gives every tool back.
    const toolsOfNextRequest = async (payload) => {
      const before = gateway.requests.length;
      const at = runtime.lines.length;
      runtime.send("prompt", promptPayload("Say hello", payload));
      await runtime.event("agent_settled", { from: at });
      return gateway.requests[before].body.tools.map((t) => t.name).sort();
    };
    assert.deepEqual(await toolsOfNextRequest({ mode: "plan", enabled: true }),
                     ["approval_request", "find", "grep", "list_windows", "look", "ls", "read", "read_text", "request_user_input", "wait_for"]);
    const all = await toolsOfNextRequest({ mode: "plan", enabled: false });
    for (const name of [...computerUse, "bash", "edit", "write"]) assert.ok(all.includes(name), `missing ${name} after plan mode`);

    // The runtime's end ends paneferry.
    const pid = Number(readFileSync(fakeLog, "utf8").split("\n").find((l) => l.startsWith("start ")).slice(6));
    runtime.send("close", { requestId: `close:${TASK_ID}` });
    assert.equal((await runtime.exited).code, 0);
    const gone = async () => {
      for (let i = 0; i < 50; i++) {
        try {
          process.kill(pid, 0);
        } catch {
          return true;
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return false;
    };
    assert.ok(await gone(), "paneferry still runs after the runtime ended");
  });

  it("loads extensions that Node cannot import itself (TypeScript, CommonJS) through the TypeScript loader", async () => {
    const folder = join(root, "loaded-extensions");
    mkdirSync(folder, { recursive: true });
    const tool = (name) => `{ name: "${name}", label: "${name}", description: "says hello", parameters: { type: "object", properties: {} },
      async execute() { return { content: [{ type: "text", text: "hello" }], details: {} }; } }`;
    const typescript = join(folder, "greet.ts");
    writeFileSync(typescript, `import { SessionManager, type ExtensionAPI } from "@mariozechner/pi-coding-agent";
      interface Named { name: string }
      const named: Named = ${tool("typed_hello")};
      export default function greet(pi: ExtensionAPI): void {
        if (typeof SessionManager !== "function") throw new Error("the SDK cannot be imported");
        pi.registerTool(named as any);
      }\n`);
    const commonjs = join(folder, "greet.js");  // no package.json above it: CommonJS, as Node would take it
    writeFileSync(commonjs, `module.exports = function greet(pi) { pi.registerTool(${tool("common_hello")}); };\n`);

    const runtime = new Runtime({ cwd: workspace, env });
    runtime.send("create", createPayload({ allowExtensions: true, extensionPaths: [typescript, commonjs] }));
    const { line: ready } = await runtime.event("runtime_ready");
    for (const name of ["typed_hello", "common_hello"]) assert.ok(ready.event.tools.includes(name), `missing ${name}: ${ready.event.tools}`);
    runtime.send("close", { requestId: `close:${TASK_ID}` });
    assert.equal((await runtime.exited).code, 0);
  });

  it("ends with a create failure, so the next create starts a fresh process", async () => {
    const runtime = new Runtime({ cwd: workspace, env });
    const created = runtime.send("create", createPayload({ cwd: join(root, "missing") }));
    const { line } = await runtime.response(created);
    assert.match(line.error.message, /^Pi Runtime 创建失败：任务工作区不存在/);
    assert.equal((await runtime.event("runtime_error")).line.event.terminalCandidate, true);
    assert.equal((await runtime.exited).code, 1);
  });
});
