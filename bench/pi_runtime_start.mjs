// Spawn -> ready of the agent runtime, against the floor of `node` running an empty script, in one run.
//
//   node bench/pi_runtime_start.mjs [--runs N] [--script PATH]
//
// "Ready" is the runtime_ready event that answers a "create" frame written right after the spawn (the
// runtime's whole start: loading its program and the agent packages, making the session). The floor is a
// spawn of `node` on an empty script until it exits. Prints the median and the spread of each and the ratio.
// The model gateway is never asked during a create, so none is needed.

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const runs = Number(option("--runs", "10"));
const runtimeDir = resolve(here, "..", "resources", "pi-runtime");
const script = resolve(option("--script", join(runtimeDir, "pi-sdk-runtime.mjs")));

const root = mkdtempSync(join(tmpdir(), "pi-start-bench-"));
const workspace = join(root, "workspace");
const agentDir = join(root, "agent");
mkdirSync(workspace);
mkdirSync(agentDir);
const empty = join(root, "empty.mjs");
writeFileSync(empty, "");

function timed(command, argv, env, onStart) {
  return new Promise((resolvePromise, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, argv, { cwd: workspace, env, stdio: ["pipe", "pipe", "ignore"] });
    const done = () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      child.kill("SIGKILL");
      resolvePromise(ms);
    };
    child.on("error", reject);
    onStart(child, done);
  });
}

const floor = () =>
  timed(process.execPath, [empty], process.env, (child, done) => {
    child.stdin.end();
    child.on("exit", done);
  });

const runtime = () =>
  timed(process.execPath, [script], {
    ...process.env,
    PI_MODEL_BASE_URL: "http://127.0.0.1:9",
    PI_API_KEY: "bench",
    PI_CODING_AGENT_DIR: agentDir,
    PI_CODING_AGENT_SESSION_DIR: join(agentDir, "sessions"),
  }, (child, done) => {
    let pending = "";
    child.stdout.on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let newline;
      while ((newline = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        const message = JSON.parse(line);
        if (message.event?.type === "runtime_ready") return done();
        if (message.event?.type === "runtime_error") throw new Error(message.event.message);
      }
    });
    child.stdin.write(JSON.stringify({ id: "create:b", command: "create", taskId: "b", requestId: "create:b", cwd: workspace, agentDir, model: "gpt-5.2" }) + "\n");
  });

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return { median, min: sorted[0], max: sorted[sorted.length - 1] };
}

const floors = [];
const readies = [];
await runtime();  // the first start warms the file cache; it is not counted
for (let i = 0; i < runs; i++) {
  floors.push(await floor());
  readies.push(await runtime());
}
rmSync(root, { recursive: true, force: true });
const f = summary(floors);
const r = summary(readies);
const show = (s) => `median ${s.median.toFixed(0)} ms (min ${s.min.toFixed(0)}, max ${s.max.toFixed(0)})`;
console.log(`script: ${script}`);
console.log(`node, empty script:      ${show(f)}`);
console.log(`runtime spawn -> ready:  ${show(r)}`);
console.log(`ratio of the medians:    ${(r.median / f.median).toFixed(1)}x`);
