// Bundles the runtime program and the agent packages it loads into one file, dist/runtime.mjs, so that a
// task starts by reading one file instead of resolving and loading several hundred modules; what is only
// imported on demand goes to dist/chunks/.
//
//   node build.mjs [--out FOLDER]
//
// pi-sdk-runtime.mjs loads the bundle when it is there and lib/runtime.mjs otherwise.

import { build } from "esbuild";
import { rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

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

rmSync(outdir, { recursive: true, force: true });  // no chunk of an earlier build stays behind
await build({
  entryPoints: { runtime: join(here, "lib", "runtime.mjs") },
  outdir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  // What the packages load only on demand (other providers' clients, the extension loader, syntax
  // highlighting) goes into chunks of its own, read only when asked for.
  splitting: true,
  chunkNames: "chunks/[name]-[hash]",
  minify: true,
  platform: "node",
  format: "esm",
  target: "node20",
  // Packages written as CommonJS call require() for Node's own modules.
  banner: { js: 'import { createRequire as __orvCreateRequire } from "node:module"; const require = __orvCreateRequire(import.meta.url);' },
  plugins: [openTelemetryStub],
  legalComments: "none",
  logLevel: "warning",
});
