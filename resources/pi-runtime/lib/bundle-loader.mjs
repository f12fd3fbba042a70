// Runs the bundle (dist/, made by build.mjs) with V8's code cache. Each file of the bundle is one classic
// script, a function expression taking its module's exports, require and import.meta; compiling them was
// most of a task's start, and Node 20 keeps no code cache of ES modules. Here every script is compiled with
// the cache V8 made of it before, and after the first task was made ready the scripts compiled without one
// have theirs written, so that the next start finds it.
//
// A cache is named by the digest of the script's bytes together with the Node that runs it (its version,
// architecture and flags), so that no cache of another script or another Node is ever given to V8, which
// itself rejects one of another V8 or other flags (cachedDataRejected: it is then made again). The file holds
// the digest of its own payload first, so that a file damaged on disk is never handed to V8 (which checks the
// header of a cache, not its payload). The folder is
// kept to a bounded number of files, the least recently written removed first.

import { createHash, randomUUID } from "node:crypto";
import { closeSync, fstatSync, openSync, readSync } from "node:fs";
import { mkdir, open, readdir, rename, rm, stat } from "node:fs/promises";
import { createRequire, isBuiltin } from "node:module";
import { basename, dirname, join, resolve, sep } from "node:path";
import { pathToFileURL } from "node:url";
import vm from "node:vm";

const MAX_SCRIPT_BYTES = 64 * 1024 * 1024;
const MAX_CACHE_BYTES = 16 * 1024 * 1024;
const MAX_CACHE_FILES = 48;
const DIGEST_BYTES = 32;
const CACHE_SUFFIX = ".v8cache";
const STAGED_MARK = ".orvendale-staged-";
const STALE_STAGED_MS = 60 * 60 * 1000;

// Reads a whole file of at most `limit` bytes; null when it is missing or larger.
function readBounded(path, limit) {
  let fd;
  try {
    fd = openSync(path, "r");
  } catch {
    return null;
  }
  try {
    const size = fstatSync(fd).size;
    if (size > limit) return null;
    const bytes = Buffer.allocUnsafe(size);
    let offset = 0;
    while (offset < size) {
      const read = readSync(fd, bytes, offset, size - offset, offset);
      if (read === 0) break;
      offset += read;
    }
    return offset === size ? bytes : null;
  } finally {
    closeSync(fd);
  }
}

const sha256 = (...parts) => {
  const hash = createHash("sha256");
  for (const part of parts) hash.update(part);
  return hash.digest();
};

// What makes V8's code of the same script differ: the engine and the flags it runs with.
function nodeKey() {
  return [process.version, process.versions.v8, process.arch, process.execArgv.join(" "), process.env.NODE_OPTIONS ?? ""].join("\n");
}

// The cache of a script: its payload when the file is whole, else null.
function readCache(path) {
  let bytes;
  try {
    bytes = readBounded(path, MAX_CACHE_BYTES);
  } catch {
    return null;  // not a readable file: the cache is made again
  }
  if (!bytes || bytes.length <= DIGEST_BYTES) return null;
  const payload = bytes.subarray(DIGEST_BYTES);
  return sha256(payload).equals(bytes.subarray(0, DIGEST_BYTES)) ? payload : null;
}

// Writes `content` whole or not at all: a staged sibling, flushed, renamed over the target, then the folder
// flushed.
async function writeAtomic(path, content) {
  const staged = join(dirname(path), `.${basename(path)}${STAGED_MARK}${randomUUID()}`);
  let handle = await open(staged, "wx", 0o600);
  try {
    await handle.writeFile(Buffer.concat(content));  // all of it, again after a short write
    await handle.sync();
    await handle.close();
    handle = null;
    await rename(staged, path);
  } catch (error) {
    await handle?.close().catch(() => {});
    await rm(staged, { force: true });
    throw error;
  }
  const folder = await open(dirname(path), "r");
  try {
    await folder.sync();
  } finally {
    await folder.close();
  }
}

// Keeps the folder to MAX_CACHE_FILES caches (besides the ones in use) and removes what an interrupted write
// left long ago.
async function pruneCaches(folder, inUse) {
  const now = Date.now();
  const caches = [];
  for (const name of await readdir(folder)) {
    const path = join(folder, name);
    const info = await stat(path).catch(() => null);
    if (!info?.isFile()) continue;
    if (name.startsWith(".") && name.includes(STAGED_MARK)) {
      if (now - info.mtimeMs > STALE_STAGED_MS) await rm(path, { force: true });
    } else if (name.endsWith(CACHE_SUFFIX) && !inUse.has(path)) {
      caches.push({ path, at: info.mtimeMs });
    }
  }
  caches.sort((a, b) => b.at - a.at);
  for (const { path } of caches.slice(Math.max(0, MAX_CACHE_FILES - inUse.size))) await rm(path, { force: true });
}

export class BundleLoader {
  // `root`: the folder of the bundle; `cacheFolder` null: the scripts are compiled without a cache.
  constructor(root, cacheFolder) {
    this.root = resolve(root);
    this.cacheFolder = cacheFolder;
    this.key = nodeKey();
    this.modules = new Map();  // path -> module
    this.scripts = [];         // { script, cachePath, cached }
    this.saving = null;
  }

  isBundleFile(path) {
    return path.startsWith(this.root + sep) && path.endsWith(".js");
  }

  // The exports of the bundle's file at `path`, evaluated once.
  require(path) {
    const known = this.modules.get(path);
    if (known) {
      // As with an ES module, a file whose evaluation failed fails again with the same error, never run twice.
      if (known.failure) throw known.failure.error;
      return known.exports;
    }
    const bytes = readBounded(path, MAX_SCRIPT_BYTES);
    if (!bytes) throw new Error(`the agent runtime's bundle has no readable file ${path}`);
    const cachePath = this.cacheFolder
      ? join(this.cacheFolder, `${basename(path, ".js")}-${sha256(this.key, "\0", bytes).toString("hex").slice(0, 40)}${CACHE_SUFFIX}`)
      : null;
    const cachedData = cachePath ? readCache(cachePath) ?? undefined : undefined;
    const script = new vm.Script(bytes.toString("utf8"), { filename: path, cachedData });
    this.scripts.push({ script, cachePath, cached: cachedData !== undefined && !script.cachedDataRejected });
    const module = { exports: {} };
    this.modules.set(path, module);
    try {
      script.runInThisContext().call(undefined, module.exports, ...this.#moduleScope(path, module));
    } catch (error) {
      module.failure = { error };
      throw error;
    }
    return module.exports;
  }

  // require, module, import.meta and import() of the file at `path` (as an ES module, it has no __filename
  // or __dirname).
  #moduleScope(path, module) {
    const folder = dirname(path);
    const url = pathToFileURL(path).href;
    let made = null;
    const hostRequire = (specifier) => (made ??= createRequire(path))(specifier);
    const ownFile = (specifier) => typeof specifier === "string" && /^\.\.?\//.test(specifier) && this.isBundleFile(resolve(folder, specifier));
    const require = (specifier) => (ownFile(specifier) ? this.require(resolve(folder, specifier)) : hostRequire(specifier));
    const importMeta = {
      url,
      // The bundle resolves only package names this way (as an ES module imports them), which resolve alike
      // from every folder of the runtime.
      resolve: (specifier) => (/^\.{0,2}\//.test(specifier) ? new URL(specifier, url).href : import.meta.resolve(specifier)),
    };
    // import(): a file of the bundle, a module of Node (as a namespace with its default export), or any other
    // module through Node's loader, a path resolved from the file as it would be from there.
    const importAny = (specifier, options) =>
      Promise.resolve().then(() => {
        if (ownFile(specifier)) return require(specifier);
        if (typeof specifier === "string" && isBuiltin(specifier)) {
          const builtin = hostRequire(specifier);
          return Object.freeze({ ...builtin, default: builtin });
        }
        const target = typeof specifier === "string" && /^\.{0,2}\//.test(specifier) ? new URL(specifier, url).href : specifier;
        return options === undefined ? import(target) : import(target, options);
      });
    return [require, module, importMeta, importAny];
  }

  // Writes the caches of the scripts compiled without one (or with one V8 rejected), from what V8 has
  // compiled of them by now. Once per process; a failure only costs the next start its time.
  saveCaches() {
    if (!this.cacheFolder || this.saving) return this.saving;
    const missing = this.scripts.filter((entry) => !entry.cached);
    this.saving = (async () => {
      if (missing.length === 0) return;
      await mkdir(this.cacheFolder, { recursive: true, mode: 0o700 });
      for (const entry of missing) {
        const payload = entry.script.createCachedData();
        // One that a start would not read is not written.
        if (payload.length + DIGEST_BYTES > MAX_CACHE_BYTES) continue;
        await writeAtomic(entry.cachePath, [sha256(payload), payload]);
        entry.cached = true;
      }
      await pruneCaches(this.cacheFolder, new Set(this.scripts.map((entry) => entry.cachePath)));
    })().catch((error) => {
      process.stderr.write(`pi-runtime: the code cache was not written: ${error?.message ?? error}\n`);
    });
    return this.saving;
  }
}
