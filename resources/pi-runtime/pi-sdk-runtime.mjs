// Orvendale's agent runtime: one process per agent task, started by the desktop program with
// `node pi-sdk-runtime.mjs` in the task's workspace. Command lines arrive on stdin; responses and events leave
// on stdout, which carries nothing else.

import { claimStdout } from "./lib/protocol-io.mjs";

claimStdout();
const { run } = await import("./lib/runtime.mjs");
run();
