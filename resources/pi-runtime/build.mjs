// Bundles the runtime program and the agent packages it loads into a few files, dist/runtime.js and the
// chunks it reads at start, so that a task starts by reading those instead of resolving and loading several
// hundred modules; what is only imported on demand goes to other chunks of dist/chunks/. Each file is a
// classic script that lib/bundle-loader.mjs runs with V8's code cache.
//
//   node build.mjs [--out FOLDER]
//
// pi-sdk-runtime.mjs loads the bundle when it is there and lib/runtime.mjs otherwise.

import { build, transform } from "esbuild";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { isDeepStrictEqual } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const at = process.argv.indexOf("--out");
const outdir = at > 0 && process.argv[at + 1] ? resolve(process.argv[at + 1]) : join(here, "dist");

// The Mistral client's tracing imports this optional peer, which is not installed (and not needed: no task
// turns tracing on). Unbundled, Node never loads those modules; in one file the imports must resolve, so they
// get a stand-in whose tracer cannot be obtained.
const openTelemetryStub = {
  name: "opentelemetry-stub",
  setup(build) {
    build.onResolve({ filter: /^@opentelemetry\/api$/ }, () => ({ path: "opentelemetry-api", namespace: "stub" }));
    build.onLoad({ filter: /.*/, namespace: "stub" }, () => ({
      loader: "js",
      contents: `
        const unavailable = () => { throw new Error("OpenTelemetry is not part of the agent runtime"); };
        export const trace = { getTracer: unavailable, getTracerProvider: unavailable, setGlobalTracerProvider: unavailable,
                               getActiveSpan: () => undefined, getSpan: () => undefined, setSpan: (c) => c };
        export const context = { active: () => ({}), with: (c, fn, self, ...args) => fn.apply(self, args) };
        export const propagation = { inject: () => {}, extract: (c) => c };
        export const SpanStatusCode = { UNSET: 0, OK: 1, ERROR: 2 };
        export const SpanKind = { INTERNAL: 0, SERVER: 1, CLIENT: 2, PRODUCER: 3, CONSUMER: 4 };
      `,
    }));
  },
};

// The SDK's extension loader imports jiti (a TypeScript loader with Babel, two fifths of the SDK's code)
// statically, so that every task would compile and evaluate it at start though most load no extension that
// needs it. Here its `createJiti` hands back a loader that imports the real one, a chunk of its own, at the
// first extension file that is no ES module: a file Node runs as an ES module (`.mjs`, or `.js` in a package
// of "type": "module", as the built-in extensions are) is imported natively.
const lazyExtensionLoader = {
  name: "lazy-extension-loader",
  setup(build) {
    build.onResolve({ filter: /^jiti\/static$/ }, async (args) => {
      if (args.pluginData?.real) return undefined;
      if (args.namespace === "lazy-jiti") {
        return build.resolve("jiti/static", { kind: args.kind, resolveDir: args.resolveDir, pluginData: { real: true } });
      }
      return { path: "jiti", namespace: "lazy-jiti", pluginData: { resolveDir: args.resolveDir } };
    });
    build.onLoad({ filter: /.*/, namespace: "lazy-jiti" }, (args) => ({
      loader: "js",
      resolveDir: args.pluginData.resolveDir,
      contents: `
        import { readFileSync, statSync } from "node:fs";
        import { dirname, extname, isAbsolute, join } from "node:path";
        import { fileURLToPath, pathToFileURL } from "node:url";

        const MAX_MANIFEST_BYTES = 1024 * 1024;

        // Whether Node itself runs the file as an ES module: ".mjs", or ".js" under a package.json of
        // "type": "module" (the nearest one decides).
        function isNativeModule(file) {
          const extension = extname(file);
          if (extension === ".mjs") return true;
          if (extension !== ".js") return false;
          for (let folder = dirname(file); ; folder = dirname(folder)) {
            const manifest = join(folder, "package.json");
            const size = statSync(manifest, { throwIfNoEntry: false })?.size;
            if (size !== undefined) {
              // A manifest too large to be one is left to jiti, as one that does not parse.
              if (size > MAX_MANIFEST_BYTES) return false;
              try { return JSON.parse(readFileSync(manifest, "utf8"))?.type === "module"; } catch { return false; }
            }
            if (dirname(folder) === folder) return false;
          }
        }

        // The loader names the SDK's own index for an extension's imports of the SDK by a path relative to
        // its module, which in the bundle is a chunk's folder: it is resolved from here instead.
        function withSdkAlias(options) {
          if (!options?.alias) return options;
          const sdk = fileURLToPath(import.meta.resolve("@mariozechner/pi-coding-agent"));
          return { ...options, alias: { ...options.alias, "@mariozechner/pi-coding-agent": sdk } };
        }

        export function createJiti(base, options) {
          return {
            async import(id, importOptions) {
              if (typeof id === "string" && isAbsolute(id) && isNativeModule(id)) {
                const module = await import(pathToFileURL(id).href);
                return importOptions?.default && "default" in module ? module.default : module;
              }
              const real = await import("jiti/static");
              return real.createJiti(base, withSdkAlias(options)).import(id, importOptions);
            },
          };
        }
      `,
    }));
  },
};

// cli-highlight (with highlight.js, a megabyte) colours code only for the terminal interface's tool views,
// which the runtime never draws: the package is required from node_modules when it is first called.
const lazyHighlight = {
  name: "lazy-highlight",
  setup(build) {
    build.onResolve({ filter: /^cli-highlight$/ }, () => ({ path: "cli-highlight", namespace: "lazy-highlight" }));
    build.onLoad({ filter: /.*/, namespace: "lazy-highlight" }, () => ({
      loader: "js",
      contents: `
        import { createRequire } from "node:module";
        let real = null;
        const load = () => (real ??= createRequire(import.meta.url)("cli-highlight"));
        export const highlight = (...args) => load().highlight(...args);
        export const supportsLanguage = (...args) => load().supportsLanguage(...args);
      `,
    }));
  },
};

// The package's index also brings its command line, the terminal interface and everything they use (a
// third of its code). The runtime takes only these names from it (lib/runtime.mjs), so the bundle reads
// them from the modules that define them.
const SDK_NAMES = {
  AuthStorage: "core/auth-storage.js",
  createAgentSession: "core/sdk.js",
  DefaultResourceLoader: "core/resource-loader.js",
  ModelRegistry: "core/model-registry.js",
  SessionManager: "core/session-manager.js",
  SettingsManager: "core/settings-manager.js",
};
const narrowSdk = {
  name: "narrow-sdk",
  setup(build) {
    const used = new Set([...readFileSync(join(here, "lib", "runtime.mjs"), "utf8").matchAll(/\bsdk\.(\w+)/g)].map((m) => m[1]));
    const missing = [...used].filter((name) => !(name in SDK_NAMES));
    if (missing.length > 0) throw new Error(`lib/runtime.mjs uses ${missing.join(", ")} of the SDK: add them to SDK_NAMES in build.mjs`);
    build.onResolve({ filter: /^@mariozechner\/pi-coding-agent$/ }, (args) =>
      args.importer === join(here, "lib", "runtime.mjs") ? { path: "sdk", namespace: "narrow-sdk" } : undefined);
    build.onLoad({ filter: /.*/, namespace: "narrow-sdk" }, () => ({
      loader: "js",
      resolveDir: join(here, "node_modules", "@mariozechner", "pi-coding-agent", "dist"),
      contents: Object.entries(SDK_NAMES).map(([name, file]) => `export { ${name} } from "./${file}";`).join("\n"),
    }));
  },
};

// The extension loader imports whole packages (the SDK's own index among them) for the module table of the
// SDK's Bun binary, which Node never uses: in Node an extension's imports resolve through jiti's aliases. The
// table is left empty here, so that the bundle need not evaluate those packages at start.
const BUN_MODULE_IMPORT = /^import \* as (_bundled\w+) from "[^"]+";$/gm;
const noBunModules = {
  name: "no-bun-modules",
  setup(build) {
    build.onLoad({ filter: /[\\/]pi-coding-agent[\\/]dist[\\/]core[\\/]extensions[\\/]loader\.js$/ }, (args) => {
      const source = readFileSync(args.path, "utf8");
      const names = [...source.matchAll(BUN_MODULE_IMPORT)].map((match) => match[1]);
      if (names.length === 0 || !source.includes("isBunBinary ? { virtualModules: VIRTUAL_MODULES")) {
        throw new Error("the SDK's extension loader has changed: look at no-bun-modules in build.mjs again");
      }
      return { loader: "js", contents: source.replace(BUN_MODULE_IMPORT, "const $1 = {};") };
    });
  },
};

// The terminal interface's text helpers make a grapheme segmenter when they are loaded, which loads ICU's
// break rules (10-20 ms of every start), and three regular expressions of Unicode properties, which V8 parses
// when they are made (with a code cache, at load: 5-10 ms); the runtime uses them rarely, if ever. They are
// made at first use.
const SEGMENTER = 'const segmenter = new Intl.Segmenter(undefined, { granularity: "grapheme" });';
const TEXT_REGEXPS = ["zeroWidthRegex", "leadingNonPrintingRegex", "rgiEmojiRegex"];
const lazyTextHelpers = {
  name: "lazy-text-helpers",
  setup(build) {
    build.onLoad({ filter: /[\\/]pi-tui[\\/]dist[\\/]utils\.js$/ }, (args) => {
      let source = readFileSync(args.path, "utf8");
      const changed = () => new Error("the terminal interface's text helpers have changed: look at lazy-text-helpers in build.mjs again");
      if (!source.includes(SEGMENTER)) throw changed();
      // Its users (getSegmenter's too) only ever call segment().
      const lazy = `let madeSegmenter = null;
        const segmenter = { segment: (text) => (madeSegmenter ??= new Intl.Segmenter(undefined, { granularity: "grapheme" })).segment(text) };`;
      source = source.replace(SEGMENTER, lazy);
      // Each is only tested or given to replace() (the comments aside).
      const code = source.replace(/\/\*[\s\S]*?\*\//g, "");
      for (const name of TEXT_REGEXPS) {
        const declaration = new RegExp(`^const ${name} = (/[^\\n]+/v);$`, "m");
        const uses = code.match(new RegExp(`\\b${name}\\b`, "g"))?.length ?? 0;
        const known = code.match(new RegExp(`\\b${name}\\.test\\(|\\.replace\\(${name}, `, "g"))?.length ?? 0;
        if (!declaration.test(source) || uses !== known + 1) throw changed();
        source = source.replace(declaration, `const ${name} = lazyRegExp(() => $1);`);
      }
      return {
        loader: "js",
        contents: `${source}
function lazyRegExp(make) {
  let made = null;
  const regexp = () => (made ??= make());
  return { test: (text) => regexp().test(text), [Symbol.replace]: (text, replacement) => regexp()[Symbol.replace](text, replacement) };
}`,
      };
    });
  },
};

// The SDK compiles two validators when their modules load (of models.json and of theme files), which a task
// never reads: they are compiled at their first use instead. Both are used only through Check and Errors.
const VALIDATOR = /^const (validate\w+) = Compile\((\w+)\);$/m;
const lazyValidators = {
  name: "lazy-validators",
  setup(build) {
    build.onLoad({ filter: /[\\/]pi-coding-agent[\\/]dist[\\/](core[\\/]model-registry|modes[\\/]interactive[\\/]theme[\\/]theme)\.js$/ }, (args) => {
      const source = readFileSync(args.path, "utf8");
      const match = VALIDATOR.exec(source);
      if (!match || new RegExp(`\\b${match[1]}\\.(?!Check\\b|Errors\\b)\\w`).test(source.replace(/\s+/g, ""))) {
        throw new Error(`${args.path}: its validator has changed: look at lazy-validators in build.mjs again`);
      }
      const [line, name, schema] = match;
      const lazy = `let ${name}Made = null;
        const ${name}Made_ = () => (${name}Made ??= Compile(${schema}));
        const ${name} = { Check: (value) => ${name}Made_().Check(value), Errors: (value) => ${name}Made_().Errors(value) };`;
      return { loader: "js", contents: source.replace(line, lazy) };
    });
  },
};

// The model clients' table of known models (300 kB of object literals, parsed at every start, though a task
// brings its own model): as JSON text, which V8 parses several times faster than the same data as code. The
// build checks that the JSON holds exactly the table.
const MODEL_TABLE = /[\\/]pi-ai[\\/]dist[\\/]models\.generated\.js$/;
const modelTableAsJson = {
  name: "model-table-as-json",
  setup(build) {
    build.onLoad({ filter: MODEL_TABLE }, async (args) => {
      const table = await import(pathToFileURL(args.path).href);
      const json = JSON.stringify(table.MODELS);
      if (Object.keys(table).join() !== "MODELS" || !isDeepStrictEqual(JSON.parse(json), table.MODELS)) {
        throw new Error("the table of models is no longer plain data: look at model-table-as-json in build.mjs again");
      }
      return { loader: "js", contents: `export const MODELS = JSON.parse(${JSON.stringify(json)});` };
    });
  },
};

// The ChatGPT sign-in flow of the model clients imports node:http when its module loads, for the callback
// server of a sign-in the runtime never runs (a task has a key): node's HTTP modules, about 5 ms, then
// loaded at every start. The module requires it when the server is started instead.
const EAGER_HTTP = `    import("node:http").then((m) => {
        _http = m;
    });
`;
const HTTP_CHECK = "function startLocalOAuthServer(state) {\n    if (!_http) {";
const lazySignInServer = {
  name: "lazy-sign-in-server",
  setup(build) {
    build.onLoad({ filter: /[\\/]pi-ai[\\/]dist[\\/]utils[\\/]oauth[\\/]openai-codex\.js$/ }, (args) => {
      const source = readFileSync(args.path, "utf8");
      if (source.split(EAGER_HTTP).length !== 2 || source.split(HTTP_CHECK).length !== 2 || source.match(/\b_http\b/g).length !== 4) {
        throw new Error("the ChatGPT sign-in flow has changed: look at lazy-sign-in-server in build.mjs again");
      }
      const patched = source.replace(EAGER_HTTP, "").replace(HTTP_CHECK,
        'function startLocalOAuthServer(state) {\n    _http ??= require("node:http");\n    if (!_http) {');
      return { loader: "js", contents: patched };
    });
  },
};

// The terminal interface's Markdown view sets up a markdown parser (marked, 40 kB) when its module loads; the
// runtime draws no view, and the module has no other effect, so the bundle leaves it out unless something
// that is bundled uses the view.
const MARKDOWN_VIEW = /[\\/]pi-tui[\\/]dist[\\/]components[\\/]markdown\.js$/;
const unusedMarkdownView = {
  name: "unused-markdown-view",
  setup(build) {
    build.onResolve({ filter: /markdown\.js$/ }, async (args) => {
      if (args.pluginData?.real) return undefined;
      const found = await build.resolve(args.path, { kind: args.kind, importer: args.importer, resolveDir: args.resolveDir, pluginData: { real: true } });
      if (found.errors.length > 0 || !MARKDOWN_VIEW.test(found.path)) return undefined;
      const source = readFileSync(found.path, "utf8");
      if (!/^const markdownParser = new Marked\(\);$/m.test(source) || /^(?!import |export |const STRICT_STRIKETHROUGH_REGEX |class StrictStrikethroughTokenizer |const markdownParser |markdownParser\.setOptions\(|\}|\/\/)\S/m.test(source)) {
        throw new Error("the terminal interface's Markdown view has changed: look at unused-markdown-view in build.mjs again");
      }
      return { path: found.path, sideEffects: false };
    });
  },
};

// Packages that the SDK's modules import at their top but call only for what a task rarely does: front matter
// of skill files (yaml), file locks of settings and keys stored on disk (proper-lockfile), the type of an image
// a tool reads (file-type), package installation (glob, hosted-git-info, ignore, extract-zip), model patterns (minimatch). In the bundle's
// start files they were compiled at every start, and the CommonJS ones compiled again and evaluated (20-30 ms
// of it). Here an import gets a stand-in that loads the package at its first call: what is called
// synchronously is required from a CommonJS bundle of its own (dist/lazy/NAME.cjs), what returns a promise is
// imported from a chunk. Each entry is the one import statement its importers may have: another form means the
// SDK has changed, and the build stops.
const LAZY_PACKAGES = {
  yaml: { statement: 'import { parse } from "yaml";', named: ["parse"] },
  "proper-lockfile": { statement: 'import lockfile from "proper-lockfile";', defaultKind: "object" },
  "hosted-git-info": { statement: 'import hostedGitInfo from "hosted-git-info";', defaultKind: "object" },
  ignore: { statement: 'import ignore from "ignore";', defaultKind: "function" },
  glob: { statement: 'import { globSync } from "glob";', named: ["globSync"] },
  minimatch: { statement: 'import { minimatch } from "minimatch";', named: ["minimatch"] },
  "file-type": { statement: 'import { fileTypeFromBuffer } from "file-type";', named: ["fileTypeFromBuffer"], promised: true },
  "extract-zip": { statement: 'import extractZip from "extract-zip";', defaultKind: "function", promised: true },
};
const lazyRequired = new Map();  // package -> the folder its importers resolve it from
function lazyStandIn(name, lazy) {
  const lines = [];
  if (lazy.promised) {
    lines.push(`const load = () => import(${JSON.stringify(name)});`);
    for (const export_ of lazy.named ?? []) lines.push(`export const ${export_} = async (...args) => (await load()).${export_}(...args);`);
    if (lazy.defaultKind === "function") lines.push(`export default async function (...args) { return (await load()).default(...args); }`);
  } else {
    // The stand-in lands in dist/runtime.mjs or in a chunk of dist/chunks/.
    lines.push(`import { createRequire } from "node:module";`,
      `const dist = new URL(/\\/chunks\\/[^/]*$/.test(import.meta.url) ? "../" : "./", import.meta.url);`,
      `let real = null;`,
      `const load = () => (real ??= createRequire(dist)(${JSON.stringify(`./lazy/${name}.cjs`)}));`);
    for (const export_ of lazy.named ?? []) lines.push(`export const ${export_} = (...args) => load().${export_}(...args);`);
    // Only ever called, or read for its properties (lockfile.lockSync, hostedGitInfo.fromUrl).
    if (lazy.defaultKind === "function") lines.push(`export default function (...args) { return load()(...args); }`);
    if (lazy.defaultKind === "object") lines.push(`export default new Proxy({}, { get: (_, key) => load()[key] });`);
  }
  return lines.join("\n");
}
const lazyPackages = {
  name: "lazy-packages",
  setup(build) {
    const names = Object.keys(LAZY_PACKAGES).map((name) => name.replace(/[-]/g, "\\-"));
    build.onResolve({ filter: new RegExp(`^(${names.join("|")})$`) }, async (args) => {
      if (args.namespace === "lazy-package" || args.kind !== "import-statement") return undefined;
      const lazy = LAZY_PACKAGES[args.path];
      const source = readFileSync(args.importer, "utf8");
      const statements = source.match(new RegExp(`^import [^;]*from "${args.path}";$`, "gm")) ?? [];
      if (statements.length !== 1 || statements[0] !== lazy.statement) {
        throw new Error(`${args.importer} imports ${args.path} differently: look at lazy-packages in build.mjs again`);
      }
      if (!lazy.promised) {
        const found = await build.resolve(args.path, { kind: "require-call", resolveDir: args.resolveDir, pluginData: {} });
        const earlier = lazyRequired.get(args.path);
        if (found.errors.length > 0) throw new Error(`${args.path} is not installed`);
        if (earlier && earlier.path !== found.path) throw new Error(`two copies of ${args.path} are imported: lazy-packages in build.mjs bundles one`);
        lazyRequired.set(args.path, { path: found.path, resolveDir: args.resolveDir });
      }
      return { path: args.path, namespace: "lazy-package", pluginData: { resolveDir: args.resolveDir } };
    });
    build.onLoad({ filter: /.*/, namespace: "lazy-package" }, (args) => ({
      loader: "js",
      resolveDir: args.pluginData.resolveDir,
      contents: lazyStandIn(args.path, LAZY_PACKAGES[args.path]),
    }));
  },
};

rmSync(outdir, { recursive: true, force: true });  // no chunk of an earlier build stays behind
const bundled = await build({
  entryPoints: { runtime: join(here, "lib", "runtime.mjs") },
  outdir,
  write: false,
  bundle: true,
  // What the packages load only on demand (other providers' clients, the extension loader, syntax
  // highlighting) goes into chunks of its own, read only when asked for.
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  minify: true,
  platform: "node",
  format: "esm",
  target: "node20",
  // Node 20 knows regular expressions of the "v" flag; lowered, they become RegExp constructor calls that
  // compile at load (RGI_Emoji alone took 20 ms of every start) instead of at first use.
  supported: { "regexp-set-notation": true },
  plugins: [openTelemetryStub, narrowSdk, noBunModules, lazyTextHelpers, lazyValidators, modelTableAsJson, lazySignInServer, unusedMarkdownView, lazyPackages, lazyExtensionLoader, lazyHighlight],
  legalComments: "none",
  logLevel: "warning",
});

// Each file of the bundle becomes one classic script, a function expression that lib/bundle-loader.mjs
// compiles with V8's code cache (which Node 20 has for no ES module) and calls with its module's exports,
// require and import.meta. Imports become require calls of the loader. Every dynamic import becomes a call of
// `__orvImport`, which the loader answers with a file of the bundle, a module of Node or a module imported by
// Node's own loader: V8 gives a script compiled from a code cache no way back to the callback of its import(),
// which in Node 20 then fails.
//
// Which `import(` of the code is a call is the parser's to say, not a pattern's (the extension loader's
// Babel holds the text in strings and regular expressions): each candidate gets a name of its own, the
// transform turns the names that are identifiers into `__orvImport` (a define replaces identifiers only), and
// the names left over, in strings and the like, become `import(` again.
const IMPORT_CANDIDATE = /(?<![\w$.])import\(/g;
for (const file of bundled.outputFiles) {
  if (!file.path.endsWith(".js")) throw new Error(`the bundle has an unexpected file: ${file.path}`);
  if (/__orvCandidate\d+_/.test(file.text)) throw new Error(`${file.path} already holds the build's own names`);
  const define = { "import.meta": "__orvImportMeta" };
  let count = 0;
  const marked = file.text.replace(IMPORT_CANDIDATE, () => {
    const name = `__orvCandidate${count++}_`;
    define[name] = "__orvImport";
    return `${name}(`;
  });
  const script = await transform(marked, {
    loader: "js",
    format: "cjs",
    define,
    minify: true,
    target: "node20",
    supported: { "regexp-set-notation": true },
    legalComments: "none",
    logLevel: "error",
  });
  const code = script.code.replace(/__orvCandidate\d+_\(/g, "import(");
  // The loader's import.meta has these two.
  const meta = [...code.matchAll(/\b__orvImportMeta\b(\.\w+)?/g)].map((match) => match[1]).filter((member) => member !== ".url" && member !== ".resolve");
  if (meta.length > 0) throw new Error(`${file.path} uses import.meta${meta[0] ?? " whole"}: give the loader's import.meta that (lib/bundle-loader.mjs)`);
  mkdirSync(dirname(file.path), { recursive: true });
  writeFileSync(file.path, `(function (exports, require, module, __orvImportMeta, __orvImport) {"use strict";${code}\n})`);
}

// The packages the stand-ins require, one CommonJS file each.
for (const [name, { resolveDir }] of lazyRequired) {
  await build({
    stdin: { contents: `module.exports = require(${JSON.stringify(name)});`, resolveDir, loader: "js" },
    outfile: join(outdir, "lazy", `${name}.cjs`),
    bundle: true,
    minify: true,
    platform: "node",
    format: "cjs",
    target: "node20",
    legalComments: "none",
    logLevel: "warning",
  });
}
