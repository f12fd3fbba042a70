// Agent events as the runtime reports them. The agent packages hand over whole messages (and, on every
// update, the whole partial message): the interface gets the delta of an update and the finished message
// once, with images as blob references.

import { externalizeImages } from "./blob-store.mjs";

// The readable part of a model client's error text. The Messages-style client reports a failed request as
// "<status> <the whole JSON body>"; the interface shows "<status> <error.message>" instead, as for the
// Responses style. Any other text is kept as it is.
export function readableErrorMessage(text) {
  if (typeof text !== "string") return text ?? null;
  const match = /^(\d{3}) (\{[\s\S]*\})\s*$/.exec(text);
  if (!match) return text;
  try {
    const body = JSON.parse(match[2]);
    const message = body?.error?.message ?? body?.message;
    return typeof message === "string" && message.trim() !== "" ? `${match[1]} ${message}` : text;
  } catch {
    return text;
  }
}

// A message as shown: images as blob references, a readable error text.
function shownMessage(message, blobs) {
  const shown = externalizeImages(message, blobs);
  if (shown && typeof shown === "object" && typeof shown.errorMessage === "string") {
    return { ...shown, errorMessage: readableErrorMessage(shown.errorMessage) };
  }
  return shown;
}

function lastAssistant(messages) {
  if (!Array.isArray(messages)) return null;
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.role === "assistant") return messages[i];
  return null;
}

function updateOf(update) {
  const out = { type: update.type };
  if (typeof update.contentIndex === "number") out.contentIndex = update.contentIndex;
  if (typeof update.delta === "string") out.delta = update.delta;
  if (typeof update.content === "string") out.content = update.content;
  if (update.toolCall) out.toolCall = update.toolCall;
  if (typeof update.reason === "string") out.reason = update.reason;
  if (update.type === "error" && update.error?.errorMessage) out.errorMessage = readableErrorMessage(update.error.errorMessage);
  return out;
}

// The most messages of a resumed session's history that are sent, and the most bytes they may take as JSON:
// the latest ones are kept, and the event says how many earlier ones it left out.
export const HISTORY_MAX_MESSAGES = 500;
export const HISTORY_MAX_BYTES = 8 * 1024 * 1024;

// The messages a resumed session starts from, for the interface to show before the new run: the person's
// prompts, the answers with their tool calls, and the tool results (images as blob references). Null when
// there is nothing to show.
export function historyEvent(messages, blobs, limits = { messages: HISTORY_MAX_MESSAGES, bytes: HISTORY_MAX_BYTES }) {
  if (!Array.isArray(messages)) return null;
  const candidates = messages.filter((m) => m && (m.role === "user" || m.role === "assistant" || m.role === "toolResult"));
  if (candidates.length === 0) return null;
  // From the latest back to the first that does not fit: the earlier ones are not looked at, so their images
  // are neither decoded nor stored again.
  const kept = [];
  let bytes = 0;
  for (let i = candidates.length - 1; i >= 0 && kept.length < limits.messages; i--) {
    const shown = shownMessage(candidates[i], blobs);
    bytes += JSON.stringify(shown).length;
    if (bytes > limits.bytes) break;
    kept.push(shown);
  }
  kept.reverse();
  return { type: "session_history", messages: kept, omitted: candidates.length - kept.length };
}

// The protocol event for one agent event, or null for events the interface has no use for.
export function protocolEvent(event, blobs) {
  switch (event.type) {
    case "agent_start":
    case "turn_start":
      return { type: event.type };
    case "agent_end": {
      const last = lastAssistant(event.messages);
      return { type: "agent_end", stopReason: last?.stopReason ?? null, errorMessage: readableErrorMessage(last?.errorMessage ?? null) };
    }
    case "turn_end":
      return {
        type: "turn_end",
        stopReason: event.message?.stopReason ?? null,
        toolResults: Array.isArray(event.toolResults) ? event.toolResults.length : 0,
      };
    case "message_start":
    case "message_end":
      return { type: event.type, message: shownMessage(event.message, blobs) };
    case "message_update":
      return { type: "message_update", role: event.message?.role ?? null, update: updateOf(event.assistantMessageEvent ?? {}) };
    case "tool_execution_start":
      return { type: event.type, toolCallId: event.toolCallId, toolName: event.toolName, args: event.args ?? null };
    case "tool_execution_update":
      return {
        type: event.type, toolCallId: event.toolCallId, toolName: event.toolName,
        partialResult: externalizeImages(event.partialResult ?? null, blobs),
      };
    case "tool_execution_end":
      return {
        type: event.type, toolCallId: event.toolCallId, toolName: event.toolName,
        result: externalizeImages(event.result ?? null, blobs), isError: Boolean(event.isError),
      };
    case "auto_retry_start":
    case "auto_retry_end": {
      const copy = JSON.parse(JSON.stringify(event));
      if ("errorMessage" in copy) copy.errorMessage = readableErrorMessage(copy.errorMessage);
      if ("finalError" in copy) copy.finalError = readableErrorMessage(copy.finalError);
      return copy;
    }
    case "compaction_start":
    case "session_info_changed":
    case "thinking_level_changed":
    case "queue_update":
      return JSON.parse(JSON.stringify(event));
    case "compaction_end":
      return {
        type: event.type, reason: event.reason, aborted: Boolean(event.aborted), willRetry: Boolean(event.willRetry),
        errorMessage: readableErrorMessage(event.errorMessage ?? null), summary: event.result?.summary ?? null,
      };
    default:
      return null;
  }
}
