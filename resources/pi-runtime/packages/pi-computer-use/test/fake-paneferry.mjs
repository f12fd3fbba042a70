// A stand-in for paneferry in the tests: the protocol's lines, with answers scripted by the request.
//   FAKE_PANEFERRY_LOG   a file that gets "start <pid>" for each start and each request line as received
//   FAKE_PANEFERRY_MODE  "die-at-start": exits at once, every time
// Requests: look answers a look with a one-pixel PNG; act answers "worked"; args.fail answers that error
// code; args.crash ends the process without answering; uiaWaitFor with text "never" is never answered;
// anything else echoes its command and arguments.
import { appendFileSync } from "node:fs";

const log = process.env.FAKE_PANEFERRY_LOG;
if (log) appendFileSync(log, `start ${process.pid}\n`);
if (process.env.FAKE_PANEFERRY_MODE === "die-at-start") process.exit(1);

const PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

function answer(request) {
  const { id, cmd, args } = request;
  if (args?.crash) process.exit(3);
  if (typeof args?.fail === "string") return { protocolVersion: 4, id, ok: false, error: { message: "scripted failure", code: args.fail } };
  if (cmd === "uiaWaitFor" && args?.text === "never") return null;
  let result;
  if (cmd === "look") {
    result = {
      lookId: "look-1",
      outline: { ref: "@w1", role: "Window", children: [{ ref: "@e1", role: "push button", name: "Press me" }] },
      image: { jpegBase64: PIXEL_PNG, mimeType: "image/png", width: 1, height: 1 },
      window: { rootRef: args.rootRef ?? null, kind: "window" },
    };
  } else if (cmd === "act") {
    result = { outcome: "worked", performed: { delivery: "ax", grounding: "description" } };
  } else {
    result = { echo: { cmd, args } };
  }
  return { protocolVersion: 4, id, ok: true, result };
}

let buffered = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  buffered += chunk;
  for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
    const line = buffered.slice(0, end);
    buffered = buffered.slice(end + 1);
    if (log) appendFileSync(log, line + "\n");
    const response = answer(JSON.parse(line));
    if (response) process.stdout.write(JSON.stringify(response) + "\n");
  }
});
