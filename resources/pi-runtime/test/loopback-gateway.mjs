// A model gateway on loopback that speaks the Responses style as a real gateway streams it (every event the
// client's strict parser needs), with scripted answers:
// - a user text containing "READ_FILE" asks for the read tool on notes.txt;
// - one containing "APPROVE" calls the host tool approval_request;
// - one containing "SLOW" streams a long answer slowly (to be aborted);
// - one containing "CALL_TOOL <name> <JSON object>" calls that tool with those arguments;
// - after a tool result, the answer quotes the tool's output;
// - anything else gets a short greeting.

import { createServer } from "node:http";

export const GREETING = "Hello from the loopback model.";

function lastUserText(input) {
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item?.role !== "user") continue;
    if (typeof item.content === "string") return item.content;
    return (item.content ?? []).filter((p) => p.type === "input_text").map((p) => p.text).join("\n");
  }
  return "";
}

function sse(response, type, data) {
  response.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function streamText(response, pieces, pauseMs, isClosed) {
  const id = `resp_${Math.random().toString(16).slice(2)}`;
  const itemId = `msg_${Math.random().toString(16).slice(2)}`;
  const text = pieces.join("");
  sse(response, "response.created", { response: { id, status: "in_progress", output: [] } });
  sse(response, "response.output_item.added", { output_index: 0, item: { id: itemId, type: "message", role: "assistant", status: "in_progress", content: [] } });
  sse(response, "response.content_part.added", { item_id: itemId, output_index: 0, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
  for (const piece of pieces) {
    if (isClosed()) return;
    sse(response, "response.output_text.delta", { item_id: itemId, output_index: 0, content_index: 0, delta: piece });
    if (pauseMs > 0) await sleep(pauseMs);
  }
  const part = { type: "output_text", text, annotations: [] };
  sse(response, "response.output_text.done", { item_id: itemId, output_index: 0, content_index: 0, text });
  sse(response, "response.content_part.done", { item_id: itemId, output_index: 0, content_index: 0, part });
  const item = { id: itemId, type: "message", role: "assistant", status: "completed", content: [part] };
  sse(response, "response.output_item.done", { output_index: 0, item });
  sse(response, "response.completed", { response: { id, status: "completed", output: [item], usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 } } });
}

function streamToolCall(response, name, args) {
  const id = `resp_${Math.random().toString(16).slice(2)}`;
  const itemId = `fc_${Math.random().toString(16).slice(2)}`;
  const callId = `call_${Math.random().toString(16).slice(2)}`;
  const json = JSON.stringify(args);
  sse(response, "response.created", { response: { id, status: "in_progress", output: [] } });
  sse(response, "response.output_item.added", { output_index: 0, item: { id: itemId, type: "function_call", call_id: callId, name, arguments: "", status: "in_progress" } });
  const half = Math.floor(json.length / 2);
  sse(response, "response.function_call_arguments.delta", { item_id: itemId, output_index: 0, delta: json.slice(0, half) });
  sse(response, "response.function_call_arguments.delta", { item_id: itemId, output_index: 0, delta: json.slice(half) });
  sse(response, "response.function_call_arguments.done", { item_id: itemId, output_index: 0, arguments: json });
  const item = { id: itemId, type: "function_call", call_id: callId, name, arguments: json, status: "completed" };
  sse(response, "response.output_item.done", { output_index: 0, item });
  sse(response, "response.completed", { response: { id, status: "completed", output: [item], usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15 } } });
}

export async function startGateway() {
  const requests = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (c) => chunks.push(c));
    request.on("end", async () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      } catch {
        // recorded as null
      }
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.method !== "POST" || request.url !== "/v1/responses" || !body || !Array.isArray(body.input)) {
        response.writeHead(404, { "content-type": "application/json" });
        response.end(JSON.stringify({ error: { message: "not found" } }));
        return;
      }
      let closed = false;
      response.on("close", () => {
        closed = true;
      });
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const last = body.input[body.input.length - 1];
      const userText = lastUserText(body.input);
      if (last?.type === "function_call_output") {
        const output = typeof last.output === "string" ? last.output : JSON.stringify(last.output);
        await streamText(response, ["The tool said: ", output], 0, () => closed);
      } else if (/CALL_TOOL \S+ \{/.test(userText)) {
        const [, name, args] = /CALL_TOOL (\S+) (\{.*\})/s.exec(userText);
        streamToolCall(response, name, JSON.parse(args));
      } else if (userText.includes("READ_FILE")) {
        streamToolCall(response, "read", { path: "notes.txt" });
      } else if (userText.includes("APPROVE")) {
        streamToolCall(response, "approval_request", { action: "delete build output" });
      } else if (userText.includes("SLOW")) {
        await streamText(response, Array.from({ length: 200 }, (_, i) => `word${i} `), 50, () => closed);
      } else {
        await streamText(response, ["Hello ", "from the ", "loopback model."], 5, () => closed);
      }
      if (!closed) response.end();
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
