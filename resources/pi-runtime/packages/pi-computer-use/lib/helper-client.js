// The connection to paneferry, the computer-use helper program: one process per task, started on the first
// request, one JSON request per line on its stdin and one response per line on its stdout (protocol version 4).
// paneferry answers requests concurrently and in any order, so responses are matched by `id`.

import { spawn as spawnProcess } from "node:child_process";

export const PROTOCOL_VERSION = 4;
// The longest wait paneferry itself makes is 60 s (an element wait); a request unanswered after this long
// means the program hangs.
export const REQUEST_TIMEOUT_MS = 90_000;
// A look's picture travels inside its response line; anything longer than this is not a response of ours.
export const MAX_RESPONSE_LINE_BYTES = 64 * 1024 * 1024;
// Kept of the program's stderr, for the message when it ends.
const STDERR_KEPT_BYTES = 4096;

// The clients whose programs are ended when the runtime exits (one listener for all of them).
const liveClients = new Set();
let exitHooked = false;
function endOnExit(client) {
  liveClients.add(client);
  if (exitHooked) return;
  exitHooked = true;
  process.once("exit", () => {
    for (const live of [...liveClients]) live.close();
  });
}

// A failure of a request, with paneferry's error code when paneferry answered one.
export class HelperError extends Error {
  constructor(message, code = null) {
    super(message);
    this.name = "HelperError";
    this.code = code;
  }
}

// Splits a byte stream into LF-ended lines of at most `maxBytes` (a CR before the LF is dropped). A line that
// grows beyond the limit is reported once through `onOverflow` and the stream is of no further use.
class ResponseLines {
  constructor(onLine, onOverflow, maxBytes) {
    this.onLine = onLine;
    this.onOverflow = onOverflow;
    this.maxBytes = maxBytes;
    this.parts = [];
    this.size = 0;
    this.broken = false;
  }

  push(chunk) {
    if (this.broken) return;
    let start = 0;
    for (let end = chunk.indexOf(10, start); end >= 0; end = chunk.indexOf(10, start)) {
      this.parts.push(chunk.subarray(start, end));
      this.size += end - start;
      if (this.size > this.maxBytes) return this.overflow();
      let line = Buffer.concat(this.parts);
      this.parts = [];
      this.size = 0;
      if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
      this.onLine(line.toString("utf8"));
      start = end + 1;
      if (this.broken) return;
    }
    if (start < chunk.length) {
      this.parts.push(chunk.subarray(start));
      this.size += chunk.length - start;
      if (this.size > this.maxBytes) this.overflow();
    }
  }

  overflow() {
    this.broken = true;
    this.parts = [];
    this.size = 0;
    this.onOverflow();
  }
}

// The client. `program` is the path of paneferry; `log(event, detail)` records what happens to the process.
// After paneferry ends unexpectedly (a crash, a hang ended by the time limit, a response too long) it is started
// again once; a program that ends again before it has answered anything is not restarted, and later requests
// fail at once.
export class HelperClient {
  constructor({ program, args = [], env = process.env, log = () => {}, timeoutMs = REQUEST_TIMEOUT_MS, maxLineBytes = MAX_RESPONSE_LINE_BYTES, spawn = spawnProcess }) {
    this.program = program;
    this.args = args;
    this.env = env;
    this.log = log;
    this.timeoutMs = timeoutMs;
    this.maxLineBytes = maxLineBytes;
    this.spawn = spawn;
    this.child = null;
    this.pending = new Map(); // id -> { command, resolve, reject, timer, cleanup }
    this.nextId = 0;
    this.starts = 0;
    this.restartAllowed = true;
    this.answeredSinceStart = false;
    this.failure = null; // set when the program cannot be used any more
    this.closed = false;
    endOnExit(this);
  }

  // How many times the program was started (for tests and the log).
  get startCount() {
    return this.starts;
  }

  start() {
    this.starts += 1;
    this.answeredSinceStart = false;
    let child;
    try {
      child = this.spawn(this.program, this.args, { env: this.env, stdio: ["pipe", "pipe", "pipe"] });
    } catch (error) {
      this.failure = `paneferry could not be started: ${error.message}`;
      this.log("computer_use_start_failed", this.failure);
      return;
    }
    this.child = child;
    this.log("computer_use_started", `${this.program} (start ${this.starts})`);
    let stderr = "";
    const lines = new ResponseLines(
      (line) => this.accept(line),
      () => this.lost(child, `paneferry wrote a response longer than ${this.maxLineBytes} bytes`),
      this.maxLineBytes,
    );
    child.stdout.on("data", (chunk) => lines.push(chunk));
    child.stderr.on("data", (chunk) => {
      stderr = (stderr + chunk.toString("utf8")).slice(-STDERR_KEPT_BYTES);
    });
    // Writes to a program that has gone fail here; its exit is handled below.
    child.stdin.on("error", () => {});
    child.on("error", (error) => this.lost(child, `paneferry could not be started: ${error.message}`));
    child.on("exit", (code, signal) => {
      const how = signal ? `signal ${signal}` : `exit code ${code}`;
      const tail = stderr.trim() ? `; stderr: ${stderr.trim().split("\n").at(-1)}` : "";
      this.lost(child, `paneferry ended (${how})${tail}`);
    });
  }

  // The process `child` is of no further use: its requests fail with `reason`, it is ended, and the next
  // start is allowed only once in a row.
  lost(child, reason) {
    if (this.child !== child) return;
    this.child = null;
    this.log("computer_use_lost", reason);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    for (const [id, request] of this.pending) {
      this.pending.delete(id);
      request.cleanup();
      request.reject(new HelperError(`${reason}; ${request.command} got no answer`));
    }
    if (this.closed) return;
    if (this.restartAllowed || this.answeredSinceStart) {
      this.restartAllowed = false;
      this.start();
    } else {
      this.failure = `${reason}; it is not started again`;
    }
  }

  accept(line) {
    if (line.trim() === "") return;
    let response;
    try {
      response = JSON.parse(line);
    } catch {
      this.log("computer_use_bad_line", line.slice(0, 200));
      return;
    }
    const request = response && typeof response === "object" ? this.pending.get(response.id) : undefined;
    if (!request) {
      // A response to a request given up on, or to a line paneferry could not read ("unknown").
      this.log("computer_use_unmatched", line.slice(0, 200));
      return;
    }
    this.pending.delete(response.id);
    request.cleanup();
    this.answeredSinceStart = true;
    this.restartAllowed = true;
    if (response.ok === true) {
      request.resolve(response.result ?? null);
    } else {
      const error = response.error && typeof response.error === "object" ? response.error : {};
      const code = typeof error.code === "string" ? error.code : "internal_error";
      const message = typeof error.message === "string" ? error.message : "paneferry gave no message";
      request.reject(new HelperError(`${code}: ${message}`, code));
    }
  }

  // Sends one command and resolves with its result; rejects with a HelperError (paneferry's code and message,
  // or what happened to the program). An aborted `signal` gives the call up; paneferry's late answer is dropped.
  request(command, args, signal) {
    if (this.closed) return Promise.reject(new HelperError("paneferry has been stopped"));
    if (signal?.aborted) return Promise.reject(new HelperError(`${command} was cancelled`));
    if (!this.child && !this.failure) this.start();
    if (!this.child) return Promise.reject(new HelperError(this.failure));
    const child = this.child;
    this.nextId += 1;
    const id = `cu-${this.nextId}`;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.log("computer_use_timeout", `${command} ${id}`);
        const limit = this.timeoutMs % 1000 === 0 ? `${this.timeoutMs / 1000} s` : `${this.timeoutMs} ms`;
        this.lost(child, `paneferry did not answer within ${limit} and was ended`);
      }, this.timeoutMs);
      const onAbort = () => {
        if (!this.pending.delete(id)) return;
        cleanup();
        reject(new HelperError(`${command} was cancelled`));
      };
      const cleanup = () => {
        clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.pending.set(id, { command, resolve, reject, timer, cleanup });
      child.stdin.write(JSON.stringify({ protocolVersion: PROTOCOL_VERSION, id, cmd: command, args: args ?? {} }) + "\n");
    });
  }

  // Ends the program: its stdin is closed (paneferry finishes what it runs and exits) and it is killed.
  close() {
    if (this.closed) return;
    this.closed = true;
    liveClients.delete(this);
    const child = this.child;
    this.child = null;
    for (const [id, request] of this.pending) {
      this.pending.delete(id);
      request.cleanup();
      request.reject(new HelperError("paneferry has been stopped"));
    }
    if (child) {
      child.stdin.end();
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    }
  }
}
