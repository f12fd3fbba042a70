// Spawn -> ready of the agent runtime, against the floor of `node` running an empty script, in one run; then
// the memory of idle tasks.
//
//   node bench/pi_runtime_start.mjs [--runs N] [--script PATH] [--against PATH] [--no-memory]
//
// "Ready" is the runtime_ready event that answers a "create" frame written right after the spawn (the
// runtime's whole start: loading its program and the agent packages, making the session). The floor is a
// spawn of `node` on an empty script until it exits. Floor and runtime alternate; prints the median and the
// spread of each and the median of the pairs' ratios. The model gateway is never asked during a create, so
// none is needed. With --against, a second runtime (say a copy built from an earlier commit) takes its turn
// after the first in every round, against the same floor, so that both see the same load. The runtimes get a
// cache folder of their own, empty at first: the first start of each (not counted) writes the code cache
// that the counted ones read, and the benchmark stops with an error when it did not.
//
// Memory (as root): two tasks are made ready and left idle for two seconds; what the second adds beside the
// first, each physical page counted once (bench/distinct_pages.py), is the memory of one more idle task.
// Beside it the private pages of one task (smaps_rollup), which also count the parts of node that a second
// task shares.

import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
const against = args.includes("--against") ? resolve(option("--against", "")) : null;

const root = mkdtempSync(join(tmpdir(), "pi-start-bench-"));
const workspace = join(root, "workspace");
const agentDir = join(root, "agent");
mkdirSync(workspace);
mkdirSync(agentDir);
const empty = join(root, "empty.mjs");
writeFileSync(empty, "");

function timed(command, argv, env, onStart, { keep = false } = {}) {
  return new Promise((resolvePromise, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, argv, { cwd: workspace, env, stdio: ["pipe", "pipe", "ignore"] });
    const done = () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (!keep) child.kill("SIGKILL");
      resolvePromise(keep ? { ms, child } : ms);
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

const runtime = (options, path = script) =>
  timed(process.execPath, [path], {
    ...process.env,
    PI_MODEL_BASE_URL: "http://127.0.0.1:9",
    PI_API_KEY: "bench",
    PI_CODING_AGENT_DIR: agentDir,
    PI_CODING_AGENT_SESSION_DIR: join(agentDir, "sessions"),
    // The runtime's code cache starts empty in every run of the benchmark.
    XDG_CACHE_HOME: join(root, "cache"),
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
  }, options);

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return { median, min: sorted[0], max: sorted[sorted.length - 1] };
}

const floors = [];
const series = [script, ...(against ? [against] : [])].map((path) => ({ path, readies: [], ratios: [] }));
// The first start of each runtime warms the file cache and writes the runtime's code cache once it is ready;
// it is not counted. It is stopped once the cache folder has held still for a second with no staged file in
// it (on a loaded machine the write takes long), and the benchmark stops when that does not happen in time or
// the cache is missing after it: the counted starts would measure a cold or half-written cache.
const cacheFolder = join(root, "cache", "com.drennovar.vimbrelle", "pi-runtime-code-cache");
const cacheNames = () => {
  try {
    return readdirSync(cacheFolder).sort();
  } catch {
    return [];
  }
};
const isStaged = (name) => name.includes(".orvendale-staged-");
const sleep = (ms) => new Promise((resolveSleep) => setTimeout(resolveSleep, ms));
const WARM_UP_DEADLINE_MS = 60_000;
// Only a runtime that runs its bundle writes a code cache.
const writesCache = (path) => process.env.PI_RUNTIME_NO_BUNDLE !== "1" && process.env.PI_RUNTIME_NO_CODE_CACHE !== "1" &&
  existsSync(join(dirname(path), "lib", "bundle-loader.mjs")) && existsSync(join(dirname(path), "dist", "runtime.js"));
for (const { path } of series) {
  const { child } = await runtime({ keep: true }, path);
  const deadline = performance.now() + WARM_UP_DEADLINE_MS;
  await sleep(1500);
  let names = cacheNames();
  let stillSince = performance.now();
  let settled = false;
  while (!settled && performance.now() < deadline) {
    await sleep(100);
    const now = cacheNames();
    if (now.join("\n") !== names.join("\n")) {
      names = now;
      stillSince = performance.now();
    }
    settled = !names.some(isStaged) && performance.now() - stillSince >= 1000;
  }
  if (child.exitCode === null && child.signalCode === null) {
    await new Promise((resolveExit) => {
      child.once("exit", resolveExit);
      child.kill("SIGKILL");
    });
  }
  const left = cacheNames();
  const problem = !settled ? `its code cache was still being written after ${WARM_UP_DEADLINE_MS / 1000} s`
    : left.some(isStaged) ? `it left a staged file in ${cacheFolder}: ${left.filter(isStaged).join(", ")}`
    : writesCache(path) && !left.some((name) => name.endsWith(".v8cache")) ? `it wrote no code cache to ${cacheFolder}`
    : null;
  if (problem) {
    rmSync(root, { recursive: true, force: true });
    throw new Error(`the first start of ${path} is not a warm-up: ${problem}`);
  }
}
for (let i = 0; i < runs; i++) {
  floors.push(await floor());
  for (const s of series) {
    s.readies.push(await runtime(undefined, s.path));
    s.ratios.push(s.readies[i] / floors[i]);
  }
}
const show = (s) => `median ${s.median.toFixed(0)} ms (min ${s.min.toFixed(0)}, max ${s.max.toFixed(0)})`;
console.log(`node, empty script:      ${show(summary(floors))}`);
for (const s of series) {
  const q = summary(s.ratios);
  console.log(`script: ${s.path}`);
  console.log(`runtime spawn -> ready:  ${show(summary(s.readies))}`);
  console.log(`ratio, median of ${runs} pairs: ${q.median.toFixed(2)}x (min ${q.min.toFixed(2)}, max ${q.max.toFixed(2)})`);
}

if (!args.includes("--no-memory")) {
  const first = await runtime({ keep: true });
  const second = await runtime({ keep: true });
  await new Promise((resolveSleep) => setTimeout(resolveSleep, 2000));
  const pages = (...argv) => JSON.parse(execFileSync("python3", [join(here, "distinct_pages.py"), "--json", ...argv], { encoding: "utf8" }));
  const one = pages(String(first.child.pid));
  const added = pages("--beside", String(first.child.pid), "--", String(second.child.pid));
  const rollup = readFileSync(`/proc/${first.child.pid}/smaps_rollup`, "utf8");
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
  console.log(`idle task, pages of its own: ${one.mib} MiB; a second idle task adds ${added.mib} MiB`);
  console.log(`idle task, private (smaps_rollup): ${((kb("Private_Clean") + kb("Private_Dirty")) / 1024).toFixed(1)} MiB, of it anonymous ${(kb("Anonymous") / 1024).toFixed(1)} MiB`);
  first.child.kill("SIGKILL");
  second.child.kill("SIGKILL");
}
rmSync(root, { recursive: true, force: true });
