// The computer-use extension of the agent runtime: gives the agent tools to see and use the other windows of
// the desktop, answered by paneferry, the helper program whose path the core puts into
// PI_COMPUTER_USE_WINDOWS_HELPER_PATH. Without that variable no tool is offered.

import { appendFileSync } from "node:fs";

import { HelperClient } from "./lib/helper-client.js";
import { computerUseTools } from "./lib/tools.js";

export { HelperClient, HelperError, PROTOCOL_VERSION, REQUEST_TIMEOUT_MS } from "./lib/helper-client.js";
export { computerUseTools, COMPUTER_USE_TOOLS } from "./lib/tools.js";

// Secrets of the runtime's environment that paneferry has no use for.
const WITHHELD_VARIABLES = ["PI_API_KEY", "ORVENDALE_PRIVATE_API_KEY", "ORVENDALE_GITHUB_TOKEN", "GH_TOKEN", "GITHUB_TOKEN"];

// One record in the runtime's shared log, in the runtime's own form.
function logLine(event, detail) {
  const path = process.env.PI_RUNTIME_LOG;
  if (!path) return;
  try {
    appendFileSync(path, JSON.stringify({ detail: String(detail), event, taskId: "", timestamp: new Date().toISOString() }) + "\n");
  } catch {
    // the log never stops the runtime
  }
}

export function helperEnvironment(env = process.env) {
  const copy = { ...env };
  for (const name of WITHHELD_VARIABLES) delete copy[name];
  return copy;
}

export default function computerUse(pi) {
  const program = process.env.PI_COMPUTER_USE_WINDOWS_HELPER_PATH;
  if (typeof program !== "string" || program.trim() === "") {
    logLine("computer_use_unavailable", "PI_COMPUTER_USE_WINDOWS_HELPER_PATH is not set; no computer-use tools");
    return;
  }
  // paneferry starts with the first call of a tool and lives until the runtime ends.
  const client = new HelperClient({ program, env: helperEnvironment(), log: logLine });
  for (const tool of computerUseTools(client)) pi.registerTool(tool);
  pi.on("session_shutdown", () => client.close());
}
