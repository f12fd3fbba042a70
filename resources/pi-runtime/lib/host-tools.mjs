// Tools that the agent calls and the desktop interface answers: the runtime announces the call as an event
// and waits for the "tool_result" command with the same tool call id.

// Host tools this runtime knows, by name. `eventType` is the event that announces a call; the core ends the
// stage (no watchdog deadline) on "user_input_request" and on "host_tool_call" for "approval_request", since
// both wait for a person. `parameters` builds the schema with the packages' `Type`.
const HOST_TOOLS = {
  approval_request: {
    label: "请求批准",
    description:
      "Ask the user to approve an action before you take it (for example a command that changes or deletes files). " +
      "Returns the user's decision.",
    parameters: (Type) => Type.Object({
      action: Type.String({ description: "The action to approve, in one sentence." }),
      reason: Type.Optional(Type.String({ description: "Why the action is needed." })),
    }),
    eventType: "host_tool_call",
  },
  request_user_input: {
    label: "询问用户",
    description: "Ask the user a question and wait for the answer. Use only when you cannot go on without it.",
    parameters: (Type) => Type.Object({
      question: Type.String({ description: "The question." }),
      options: Type.Optional(Type.Array(Type.String(), { description: "Suggested answers, if any." })),
    }),
    eventType: "user_input_request",
  },
};

export function knownHostTool(name) {
  return Object.hasOwn(HOST_TOOLS, name);
}

// The content parts of a tool result the interface sent: a string becomes one text part, an object that has a
// `content` list of text or image parts is used as it is, anything else is shown as its JSON text.
export function resultContent(result) {
  if (typeof result === "string") return [{ type: "text", text: result }];
  if (result && typeof result === "object" && Array.isArray(result.content) &&
      result.content.every((p) => p && (p.type === "text" && typeof p.text === "string" ||
                                        p.type === "image" && typeof p.data === "string" && typeof p.mimeType === "string"))) {
    return result.content;
  }
  return [{ type: "text", text: JSON.stringify(result ?? null) }];
}

export class HostToolBridge {
  // emit(event): writes one event line.
  constructor(emit) {
    this.emit = emit;
    this.pending = new Map();
  }

  // `Type` is the schema builder of the agent packages, loaded with them.
  definitions(names, Type) {
    return names.filter(knownHostTool).map((name) => {
      const tool = HOST_TOOLS[name];
      return {
        name,
        label: tool.label,
        description: tool.description,
        parameters: tool.parameters(Type),
        execute: (toolCallId, params, signal) => this.call(toolCallId, name, tool.eventType, params, signal),
      };
    });
  }

  call(toolCallId, toolName, eventType, args, signal) {
    return new Promise((resolve, reject) => {
      if (signal?.aborted) return reject(new Error("工具调用已中止"));
      const onAbort = () => {
        this.pending.delete(toolCallId);
        reject(new Error("工具调用已中止"));
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.pending.set(toolCallId, {
        resolve: (value) => {
          signal?.removeEventListener("abort", onAbort);
          resolve(value);
        },
        reject: (error) => {
          signal?.removeEventListener("abort", onAbort);
          reject(error);
        },
      });
      this.emit({ type: eventType, toolCallId, toolName, arguments: args });
    });
  }

  // Answers a waiting call; false when no call with that id waits.
  answer(toolCallId, result, error) {
    const waiting = this.pending.get(toolCallId);
    if (!waiting) return false;
    this.pending.delete(toolCallId);
    if (typeof error === "string") waiting.reject(new Error(error));
    else waiting.resolve({ content: resultContent(result), details: { result: result ?? null } });
    return true;
  }
}
