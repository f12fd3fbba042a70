// The agent runtime of one task. It reads command lines ("create", "prompt", "tool_result", "abort", "close")
// in order, answers each with one response line, and reports the agent's progress as event lines. The
// protocol is written down in docs/runtime-protocol.md of the project.

import { appendFileSync, statSync } from "node:fs";
import { join } from "node:path";

import { BlobStore, parseBlobReference, sniffImageType } from "./blob-store.mjs";
import { historyEvent, protocolEvent, readableErrorMessage } from "./events.mjs";
import { HostToolBridge } from "./host-tools.mjs";
import { LineSplitter, writeProtocolLine } from "./protocol-io.mjs";
import { offeredSkills } from "./skill-filter.mjs";
import { adoptSessionManager, linkSessionToTask, sortedJson } from "./session-file.mjs";

// Loading the packages takes about a second: it starts at once and the create command waits for it. A missing
// package is reported by that create.
const sdkLoading = import("@mariozechner/pi-coding-agent");
const aiLoading = import("@mariozechner/pi-ai");
sdkLoading.catch(() => {});
aiLoading.catch(() => {});

// While a tool runs, the last state of each running tool is sent again this often, so that a tool that
// prints nothing for minutes (a long build, `sleep`) still counts as progress for the core's watchdog.
const HEARTBEAT_MS = Number(process.env.PI_RUNTIME_HEARTBEAT_MS) > 0 ? Number(process.env.PI_RUNTIME_HEARTBEAT_MS) : 30000;
// The process ends this long after "close" even if the agent does not wind down; the core waits 5 s.
const CLOSE_GRACE_MS = 3000;
const CODING_TOOLS = ["read", "bash", "edit", "write", "grep", "find", "ls"];
const READ_ONLY_TOOLS = ["read", "grep", "find", "ls"];
const THINKING_LEVELS = new Set(["off", "minimal", "low", "medium", "high", "xhigh"]);
const DEFAULT_PROVIDER = "orvendale";

const state = {
  taskId: null,
  sequence: 0,
  session: null,
  blobs: null,
  hostTools: null,
  toolNames: [],
  extensionTools: [], // { name, readOnly } of each tool the loaded extensions registered
  planMode: false,
  availableModels: [],
  modelConfig: null,
  auth: null,
  turn: null, // the running prompt, while the agent works
  exiting: false,
  runningTools: new Map(), // toolCallId -> the last tool_execution_start/update event sent for it
  heartbeat: null,
};
// Called once, after the first session is ready (the loader of the bundle then writes its code cache).
let onReady = null;

// ---- output -----------------------------------------------------------------------------------------------

function log(event, detail = "") {
  const path = process.env.PI_RUNTIME_LOG;
  if (!path) return;
  try {
    appendFileSync(path, sortedJson({ detail: String(detail), event, taskId: state.taskId ?? "", timestamp: new Date().toISOString() }) + "\n");
  } catch {
    // the log never stops the runtime
  }
}

function emit(event) {
  // After close the core drops our output and may not read it: nothing more is written.
  if (state.taskId === null || state.exiting) return;
  state.sequence += 1;
  writeProtocolLine({ event, sequence: state.sequence, taskId: state.taskId });
}

function respond(frame, result) {
  writeProtocolLine({ command: frame.command ?? null, id: frame.id ?? null, requestId: frame.requestId ?? null, result, taskId: frame.taskId ?? state.taskId });
}

function respondError(frame, message) {
  log("command_failed", `${frame.command}: ${message}`);
  writeProtocolLine({ command: frame.command ?? null, error: { message }, id: frame.id ?? null, requestId: frame.requestId ?? null, taskId: frame.taskId ?? state.taskId });
}

function messageOf(error) {
  return error instanceof Error ? error.message : String(error);
}

// ---- values of the create and prompt commands ----------------------------------------------------------------

function text(value) {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function stringList(value) {
  return Array.isArray(value) ? value.filter((v) => typeof v === "string") : null;
}

function requestHeaders() {
  const raw = process.env.PI_REQUEST_HEADERS_JSON;
  if (!raw) return {};
  try {
    const parsed = JSON.parse(raw);
    if (!isObject(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, v]) => typeof v === "string"));
  } catch {
    log("headers_invalid", "PI_REQUEST_HEADERS_JSON is not a JSON object");
    return {};
  }
}

// The model object of the agent packages for a model id and its configuration (see the protocol document).
function buildModel(modelId, provider, config) {
  const baseUrl = process.env.PI_MODEL_BASE_URL;
  if (!text(baseUrl)) throw new Error("缺少模型网关地址（PI_MODEL_BASE_URL）");
  const cfg = isObject(config) ? config : {};
  const id = text(modelId) ?? text(cfg.id);
  if (!id) throw new Error("缺少模型");
  const api = cfg.api === "anthropic-messages" ? "anthropic-messages" : "openai-responses";
  let base = baseUrl.trim().replace(/\/+$/, "");
  // The Messages client appends "/v1/messages" itself.
  if (api === "anthropic-messages") base = base.replace(/\/v1$/, "");
  const positive = (v, fallback) => (Number.isFinite(v) && v > 0 ? Math.floor(v) : fallback);
  const input = stringList(cfg.input)?.filter((v) => v === "text" || v === "image");
  return {
    id,
    name: text(cfg.name) ?? id,
    api,
    provider: text(provider) ?? text(cfg.provider) ?? DEFAULT_PROVIDER,
    baseUrl: base,
    reasoning: typeof cfg.reasoning === "boolean" ? cfg.reasoning : true,
    input: input && input.length > 0 ? input : ["text", "image"],
    cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
    contextWindow: positive(cfg.contextWindow, 200000),
    maxTokens: positive(cfg.maxTokens, 32000),
    headers: requestHeaders(),
  };
}

function thinkingLevel(effort) {
  if (typeof effort !== "string") return undefined;
  if (effort === "none") return "off";
  return THINKING_LEVELS.has(effort) ? effort : undefined;
}

// The configuration of a model chosen later: the one given, else the entry of `availableModels` with that id,
// else the configuration the task was created with.
function configFor(modelId, given) {
  if (isObject(given)) return given;
  const listed = state.availableModels.find((m) => isObject(m) && (m.id === modelId || m.model === modelId));
  return listed ?? state.modelConfig;
}

// Expert references: a list of {id, name, instructions}; `expertIds` picks some (all when absent).
function expertInstructions(references, ids) {
  if (!Array.isArray(references)) return [];
  const wanted = stringList(ids);
  return references
    .filter((r) => isObject(r) && typeof r.instructions === "string" && r.instructions.trim() !== "")
    .filter((r) => wanted === null || wanted.includes(r.id))
    .map((r) => `## 专家：${text(r.name) ?? text(r.id) ?? "未命名"}\n\n${r.instructions}`);
}

function isPlanMode(frame) {
  return frame.collaborationMode === "plan" || frame.planning === true;
}

// The tools the agent has now. An extension tool marked `readOnly` only observes; in plan mode only those are
// offered.
function activeTools() {
  const extensionTools = state.extensionTools.filter((t) => !state.planMode || t.readOnly).map((t) => t.name);
  return [...(state.planMode ? READ_ONLY_TOOLS : CODING_TOOLS), ...state.toolNames, ...extensionTools];
}

// Every tool the task may ever have: the session only keeps tools named here, so a task that starts in plan
// mode can still be given the coding tools when it leaves it.
function allTools() {
  return [...CODING_TOOLS, ...state.toolNames, ...state.extensionTools.map((t) => t.name)];
}

function registeredExtensionTools(loaded) {
  const tools = [];
  for (const extension of loaded?.extensions ?? []) {
    for (const registered of extension.tools?.values() ?? []) {
      const definition = registered?.definition;
      if (typeof definition?.name === "string") tools.push({ name: definition.name, readOnly: definition.readOnly === true });
    }
  }
  return tools;
}

// Prompt images: data URLs of PNG, JPEG, WebP or GIF images, or blob references of stored images.
function promptImages(images) {
  if (images === null || images === undefined) return undefined;
  if (!Array.isArray(images)) throw new Error("images 必须是字符串数组");
  return images.map((item, index) => {
    if (typeof item !== "string") throw new Error(`第 ${index + 1} 张图片不是字符串`);
    let bytes;
    if (parseBlobReference(item)) {
      bytes = state.blobs.get(item);
      if (!bytes) throw new Error(`第 ${index + 1} 张图片不存在或已被清理`);
    } else {
      const match = /^data:([^;,]*)(;[^,]*)?,(.*)$/s.exec(item);
      if (!match || !(match[2] ?? "").split(";").includes("base64")) throw new Error(`第 ${index + 1} 张图片不是 data URL`);
      bytes = Buffer.from(match[3], "base64");
    }
    const gif = bytes.length >= 6 && (bytes.toString("latin1", 0, 6) === "GIF87a" || bytes.toString("latin1", 0, 6) === "GIF89a");
    const mimeType = sniffImageType(bytes) ?? (gif ? "image/gif" : null);
    if (!mimeType) throw new Error(`第 ${index + 1} 张图片格式不支持`);
    return { type: "image", data: bytes.toString("base64"), mimeType };
  });
}

// ---- commands -----------------------------------------------------------------------------------------------

async function create(frame) {
  if (state.session) return respondError(frame, "任务会话已创建");
  log("create_start", frame.sessionPath ? "resume" : "new");
  try {
    const [sdk, ai] = await Promise.all([sdkLoading, aiLoading]);
    const cwd = text(frame.cwd);
    if (!cwd || !statSync(cwd, { throwIfNoEntry: false })?.isDirectory()) throw new Error(`任务工作区不存在：${frame.cwd}`);
    const agentDir = text(frame.agentDir) ?? text(process.env.PI_CODING_AGENT_DIR);
    if (!agentDir) throw new Error("缺少 Agent 目录");
    const sessionDir = text(process.env.PI_CODING_AGENT_SESSION_DIR) ?? join(agentDir, "sessions");
    state.blobs = new BlobStore(join(agentDir, "blobs"));
    state.availableModels = Array.isArray(frame.availableModels) ? frame.availableModels : [];
    state.modelConfig = isObject(frame.modelConfig) ? frame.modelConfig : null;
    const model = buildModel(frame.model, frame.provider, state.modelConfig);

    const apiKey = process.env.PI_API_KEY ?? "";
    state.auth = sdk.AuthStorage.inMemory();
    state.auth.setRuntimeApiKey(model.provider, apiKey);
    const modelRegistry = sdk.ModelRegistry.inMemory(state.auth);
    // One retry layer: the agent's own (at most 2 retries, reported as auto_retry events); the model
    // clients' retries are off, or each agent attempt would hide several requests.
    const settingsManager = sdk.SettingsManager.inMemory({
      retry: { enabled: true, maxRetries: 2, provider: { maxRetries: 0 } },
      compaction: { enabled: true },
    });

    const enabledSkills = stringList(frame.enabledSkillNames);
    const activeSkills = stringList(frame.activeSkillNames) ?? [];
    const appended = [];
    if (typeof frame.developerInstructions === "string" && frame.developerInstructions.trim() !== "") appended.push(frame.developerInstructions);
    appended.push(...expertInstructions(frame.expertReferences, frame.expertIds));
    if (activeSkills.length > 0) appended.push(`本任务选用的技能：${activeSkills.join("、")}。相关时请先读取并遵循这些技能。`);
    const extensionPaths = frame.allowExtensions === true ? stringList(frame.extensionPaths) ?? [] : [];
    // Only what the core hands over: no context files, settings, prompt files or extensions found on disk.
    const resourceLoader = new sdk.DefaultResourceLoader({
      cwd,
      agentDir,
      settingsManager,
      noExtensions: true,
      additionalExtensionPaths: extensionPaths,
      noSkills: true,
      additionalSkillPaths: stringList(frame.skillPaths) ?? [],
      skillsOverride: (base) => ({
        skills: offeredSkills(base.skills, enabledSkills),
        diagnostics: base.diagnostics,
      }),
      noPromptTemplates: true,
      noThemes: true,
      noContextFiles: true,
      systemPromptOverride: () => undefined,
      appendSystemPromptOverride: () => appended,
    });
    await resourceLoader.reload();
    const loadedExtensions = resourceLoader.getExtensions();
    for (const failure of loadedExtensions.errors ?? []) log("extension_failed", `${failure.path}: ${failure.error}`);
    state.extensionTools = registeredExtensionTools(loadedExtensions);

    const sessionPath = text(frame.sessionPath);
    const sessionManager = sessionPath
      ? sdk.SessionManager.open(sessionPath, sessionDir, cwd)
      : sdk.SessionManager.create(cwd, sessionDir);
    adoptSessionManager(sessionManager, state.blobs);

    state.hostTools = new HostToolBridge(emit);
    const hostNames = [...(stringList(frame.allowHostTools) ?? [])];
    if (frame.userInputEnabled !== false && !hostNames.includes("request_user_input")) hostNames.push("request_user_input");
    const customTools = state.hostTools.definitions(hostNames, ai.Type);
    state.toolNames = customTools.map((t) => t.name);
    for (const name of hostNames) if (!state.toolNames.includes(name)) log("host_tool_unknown", name);
    state.planMode = isPlanMode(frame);

    const { session } = await sdk.createAgentSession({
      cwd,
      agentDir,
      model,
      thinkingLevel: thinkingLevel(frame.effort),
      authStorage: state.auth,
      modelRegistry,
      settingsManager,
      resourceLoader,
      sessionManager,
      tools: allTools(),
      customTools,
    });
    session.setActiveToolsByName(activeTools());
    state.session = session;
    linkSessionToTask(sessionManager, state.taskId);
    session.subscribe((event) => {
      const out = protocolEvent(event, state.blobs);
      if (out) {
        emit(out);
        trackTool(out);
      }
    });

    const ready = {
      sessionId: session.sessionId,
      sessionFile: session.sessionFile ?? null,
      cwd,
      model: { id: model.id, provider: model.provider, api: model.api },
      thinkingLevel: session.thinkingLevel ?? null,
      tools: activeTools(),
      skills: resourceLoader.getSkills().skills.map((s) => s.name),
    };
    log("create_ok", `session ${session.sessionId}`);
    respond(frame, ready);
    // A resumed session shows what it holds before anything of the new run.
    const history = sessionPath ? historyEvent(session.messages, state.blobs) : null;
    if (history) emit(history);
    emit({ type: "runtime_ready", ...ready });
    onReady?.();
    onReady = null;
  } catch (error) {
    // Without a session the process is of no use, and the core would reuse a live one without sending
    // "create" again: report and end, so that the next create starts afresh.
    const message = `Pi Runtime 创建失败：${messageOf(error)}`;
    respondError(frame, message);
    emit({ type: "runtime_error", phase: "create", message, terminalCandidate: true });
    shutdown(1, "create failed");
  }
}

// ---- heartbeat ----------------------------------------------------------------------------------------------

// Keeps the running tools and their last partial result; the heartbeat runs while there is one.
function trackTool(event) {
  if (event.type === "tool_execution_start" || event.type === "tool_execution_update") {
    const previous = state.runningTools.get(event.toolCallId);
    state.runningTools.set(event.toolCallId, {
      toolName: event.toolName,
      partialResult: event.type === "tool_execution_update" ? event.partialResult : previous?.partialResult ?? null,
    });
  } else if (event.type === "tool_execution_end") {
    state.runningTools.delete(event.toolCallId);
  } else {
    return;
  }
  if (state.runningTools.size > 0 && !state.heartbeat) {
    state.heartbeat = setInterval(beat, HEARTBEAT_MS);
    state.heartbeat.unref();
  } else if (state.runningTools.size === 0 && state.heartbeat) {
    clearInterval(state.heartbeat);
    state.heartbeat = null;
  }
}

// One tool_execution_update per running tool, repeating its last partial result (the interface shows the
// same output), marked `heartbeat: true`.
function beat() {
  for (const [toolCallId, tool] of state.runningTools) {
    emit({ type: "tool_execution_update", toolCallId, toolName: tool.toolName, partialResult: tool.partialResult, heartbeat: true });
  }
}

// Switches model, effort or mode when a prompt asks for it.
async function applyPromptSettings(frame) {
  const session = state.session;
  const wantedModel = text(frame.model);
  if (wantedModel || isObject(frame.modelConfig) || text(frame.provider)) {
    const current = session.model;
    const id = wantedModel ?? current?.id;
    const model = buildModel(id, text(frame.provider) ?? current?.provider, configFor(id, frame.modelConfig));
    if (!current || model.id !== current.id || model.provider !== current.provider || model.api !== current.api) {
      state.auth.setRuntimeApiKey(model.provider, process.env.PI_API_KEY ?? "");
      await session.setModel(model);
    }
  }
  const level = thinkingLevel(frame.effort);
  if (level) session.setThinkingLevel(level);
  if (frame.mode === "plan" && typeof frame.enabled === "boolean") state.planMode = frame.enabled;
  else if (typeof frame.planning === "boolean") state.planMode = frame.planning;
  session.setActiveToolsByName(activeTools());
}

// `reason` says why the agent is idle (see the protocol document); only a turn that ran has a stop reason.
function settled(requestId, reason, errorMessage = null) {
  const last = reason === "completed" ? [...state.session.messages].reverse().find((m) => m?.role === "assistant") : null;
  emit({
    type: "agent_settled",
    requestId: requestId ?? null,
    reason,
    stopReason: last?.stopReason ?? (reason === "failed" ? "error" : null),
    errorMessage: readableErrorMessage(last?.errorMessage ?? errorMessage),
    sessionFile: state.session?.sessionFile ?? null,
    sessionId: state.session?.sessionId ?? null,
  });
}

// Every command that gives the core a stage deadline ends in "agent_settled" once the agent is idle; a command
// that leaves it idle at once says so right away.
function settleIfIdle(frame, reason) {
  if (!state.turn) settled(frame.requestId, reason);
}

async function prompt(frame) {
  if (typeof frame.text !== "string") {
    respondError(frame, "text 必须是字符串");
    return settleIfIdle(frame, "rejected");
  }
  let images;
  try {
    images = promptImages(frame.images);
    if (!state.turn) await applyPromptSettings(frame);
  } catch (error) {
    respondError(frame, messageOf(error));
    return settleIfIdle(frame, "rejected");
  }
  const session = state.session;
  const instructions = text(frame.instructions);
  const body = instructions ? `${frame.text}\n\n<instructions>\n${instructions}\n</instructions>` : frame.text;

  if (state.turn) {
    // The agent is at work: the message joins the running turn.
    const behavior = frame.streamingBehavior === "steer" ? "steer" : "followUp";
    try {
      if (behavior === "steer") await session.steer(body, images);
      else await session.followUp(body, images);
      respond(frame, { accepted: true, queued: behavior });
    } catch (error) {
      respondError(frame, messageOf(error));
    }
    return;
  }

  respond(frame, { accepted: true, queued: null });
  log("prompt_start", frame.requestId ?? "");
  const run = (async () => {
    try {
      await session.prompt(body, { images, expandPromptTemplates: false, source: "rpc" });
    } catch (error) {
      const message = messageOf(error);
      log("prompt_failed", message);
      emit({ type: "runtime_error", phase: "prompt", message, requestId: frame.requestId ?? null, terminalCandidate: false });
      return { reason: "failed", errorMessage: message };
    }
    return { reason: "completed", errorMessage: null };
  })();
  state.turn = run;
  // Not awaited: later commands (abort above all) must be read while the turn runs.
  run.then((outcome) => {
    state.turn = null;
    log("prompt_settled", outcome.reason);
    settled(frame.requestId, outcome.reason, outcome.errorMessage);
  });
}

function toolResult(frame) {
  const answered = state.hostTools?.answer(frame.toolCallId, frame.result, frame.error);
  if (!answered) {
    respondError(frame, `没有等待结果的工具调用：${frame.toolCallId}`);
    return settleIfIdle(frame, "no_pending_call");
  }
  respond(frame, { accepted: true });
}

async function abort(frame) {
  const running = Boolean(state.turn);
  log("abort", running ? "running" : "idle");
  await state.session.abort();
  respond(frame, { aborted: running });
  // A running turn settles through its own end.
  if (!running) settled(frame.requestId, "idle");
}

function close(frame) {
  respond(frame, { closing: true });
  shutdown(0, "close command");
}

// Ends the process: stops a running turn (which also ends the processes its tools started), then exits. A turn
// that does not stop in time does not hold the process.
function shutdown(code, reason) {
  if (state.exiting) return;
  state.exiting = true;
  log("exit", reason);
  setTimeout(() => process.exit(code), CLOSE_GRACE_MS).unref();
  (async () => {
    try {
      if (state.session) {
        if (state.turn) await state.session.abort();
        state.session.dispose();
      }
    } catch (error) {
      log("exit_cleanup_failed", messageOf(error));
    }
    process.exit(code);
  })();
}

const HANDLERS = {
  create,
  prompt,
  tool_result: toolResult,
  abort,
  close,
};

async function handleLine(line) {
  if (state.exiting) return;
  if (line instanceof Error) {
    log("protocol_error", line.message);
    process.stderr.write(`pi-runtime: ${line.message}\n`);
    return;
  }
  if (line.trim() === "") return;
  let frame;
  try {
    frame = JSON.parse(line);
  } catch (error) {
    log("protocol_error", `not JSON: ${messageOf(error)}`);
    process.stderr.write(`pi-runtime: 命令行不是有效 JSON：${messageOf(error)}\n`);
    return;
  }
  if (!isObject(frame) || typeof frame.command !== "string") {
    log("protocol_error", "frame without command");
    process.stderr.write("pi-runtime: 命令行缺少 command\n");
    return;
  }
  if (typeof frame.taskId === "string" && state.taskId === null) state.taskId = frame.taskId;
  log("command_received", frame.command);
  const handler = HANDLERS[frame.command];
  if (!handler) return respondError(frame, `未知命令：${frame.command}`);
  if (frame.taskId !== state.taskId) return respondError(frame, `taskId 不匹配：${frame.taskId}`);
  if (frame.command !== "create" && frame.command !== "close" && !state.session) return respondError(frame, "任务会话尚未创建");
  try {
    await handler(frame);
  } catch (error) {
    respondError(frame, messageOf(error));
  }
}

export function run(options = {}) {
  onReady = options.onReady ?? null;
  log("runtime_start", `pid ${process.pid}`);
  process.on("uncaughtException", (error) => {
    log("uncaught_exception", error?.stack ?? messageOf(error));
    emit({ type: "runtime_error", phase: "runtime", message: messageOf(error), terminalCandidate: true });
    shutdown(1, "uncaught exception");
  });
  process.on("unhandledRejection", (error) => {
    log("unhandled_rejection", error?.stack ?? messageOf(error));
  });
  // Commands run one after another in the order they arrive, so a prompt never overtakes its create.
  let queue = Promise.resolve();
  const splitter = new LineSplitter((line) => {
    queue = queue.then(() => handleLine(line));
  });
  process.stdin.on("data", (chunk) => splitter.push(chunk));
  process.stdin.on("end", () => {
    splitter.end();
    // Without input nobody can close us any more: end once the commands read so far are done.
    queue = queue.then(() => shutdown(0, "end of input"));
  });
  process.stdin.on("error", () => shutdown(0, "input error"));
}
