// Orvendale's agent runtime: one process per agent task, started by the desktop program with
// `node pi-sdk-runtime.mjs` in the task's workspace. Command lines arrive on stdin; responses and events leave
// on stdout, which carries nothing else.
//
// It runs the bundle dist/ (build.mjs; a few files instead of hundreds of modules) when that is at least as
// new as every file of lib/, else the sources in lib/. The bundle's scripts are compiled with V8's code
// cache, kept in the user's cache folder (lib/bundle-loader.mjs); where Node has a compile cache of its own
// it is used for the rest.

import { readdirSync, statSync } from "node:fs";
import module from "node:module";
import { homedir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { claimStdout } from "./lib/protocol-io.mjs";

claimStdout();

function cacheHome() {
  return process.env.XDG_CACHE_HOME?.startsWith("/") ? process.env.XDG_CACHE_HOME : join(homedir(), ".cache");
}

function enableCompileCache() {
  if (typeof module.enableCompileCache !== "function") return;
  try {
    module.enableCompileCache(join(cacheHome(), "com.drennovar.vimbrelle", "node-compile-cache"));
  } catch {
    // a cache that cannot be used only costs time
  }
}

// The bundle's entry, unless it is missing or older than a source file (a bundle left from before an edit).
function bundleToRun() {
  if (process.env.PI_RUNTIME_NO_BUNDLE === "1") return null;
  const bundle = fileURLToPath(new URL("./dist/runtime.js", import.meta.url));
  const lib = fileURLToPath(new URL("./lib/", import.meta.url));
  try {
    const built = statSync(bundle).mtimeMs;
    for (const name of readdirSync(lib)) {
      if (name.endsWith(".mjs") && statSync(join(lib, name)).mtimeMs > built) {
        process.stderr.write("pi-runtime: the bundle in dist/ is older than lib/; running the sources\n");
        return null;
      }
    }
    return bundle;
  } catch {
    return null;
  }
}

enableCompileCache();
const bundle = bundleToRun();
if (bundle) {
  const { BundleLoader } = await import("./lib/bundle-loader.mjs");
  const cacheFolder = process.env.PI_RUNTIME_NO_CODE_CACHE === "1" ? null : join(cacheHome(), "com.drennovar.vimbrelle", "pi-runtime-code-cache");
  const loader = new BundleLoader(dirname(bundle), cacheFolder);
  loader.require(bundle).run({ onReady: () => setImmediate(() => loader.saveCaches()) });
} else {
  const { run } = await import("./lib/runtime.mjs");
  run();
}
