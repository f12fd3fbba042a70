// Orvendale's agent runtime: one process per agent task, started by the desktop program with
// `node pi-sdk-runtime.mjs` in the task's workspace. Command lines arrive on stdin; responses and events leave
// on stdout, which carries nothing else.
//
// It runs the bundle dist/runtime.mjs (build.mjs; one file instead of hundreds of modules) when that is at
// least as new as every file of lib/, else the sources in lib/. Where Node has a compile cache it is used.

import { readdirSync, statSync } from "node:fs";
import module from "node:module";
import { homedir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

import { claimStdout } from "./lib/protocol-io.mjs";

claimStdout();

function enableCompileCache() {
  if (typeof module.enableCompileCache !== "function") return;
  const cacheHome = process.env.XDG_CACHE_HOME?.startsWith("/") ? process.env.XDG_CACHE_HOME : join(homedir(), ".cache");
  try {
    module.enableCompileCache(join(cacheHome, "com.drennovar.vimbrelle", "node-compile-cache"));
  } catch {
    // a cache that cannot be used only costs time
  }
}

// The bundle, unless it is missing or older than a source file (a bundle left from before an edit).
function bundleToRun() {
  if (process.env.PI_RUNTIME_NO_BUNDLE === "1") return null;
  const bundle = fileURLToPath(new URL("./dist/runtime.mjs", import.meta.url));
  const lib = fileURLToPath(new URL("./lib/", import.meta.url));
  try {
    const built = statSync(bundle).mtimeMs;
    for (const name of readdirSync(lib)) {
      if (name.endsWith(".mjs") && statSync(join(lib, name)).mtimeMs > built) {
        process.stderr.write("pi-runtime: dist/runtime.mjs is older than lib/; running the sources\n");
        return null;
      }
    }
    return new URL("./dist/runtime.mjs", import.meta.url).href;
  } catch {
    return null;
  }
}

enableCompileCache();
const { run } = await import(bundleToRun() ?? "./lib/runtime.mjs");
run();
