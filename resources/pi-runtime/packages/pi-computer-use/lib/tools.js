// The agent's computer-use tools: one per paneferry command, with the command's arguments as a JSON Schema
// (the runtime refuses a call the schema does not accept before paneferry sees it) and paneferry's result as
// the tool's content. paneferry checks everything the schemas cannot say (which references exist, which
// arguments go together) and its error code and message become the tool's error text.

const rootRef = { type: "string", minLength: 1, description: 'A root reference from list_windows, such as "@w3".' };
const windowId = { type: "integer", description: "A window id (windowId) from list_windows." };
const pid = { type: "integer", minimum: 0, description: "A process id." };
const lookId = { type: "string", minLength: 1, description: "The lookId of an earlier look." };
const elementRef = { type: "string", minLength: 1, description: "An element reference (ref) from that look's outline." };

const actAction = {
  type: "object",
  properties: {
    lookId,
    action: {
      type: "string",
      enum: ["press", "click", "scroll", "setText", "typeText", "keypress", "moveMouse", "drag"],
      description: "press/click an element or point; scroll; setText replaces a field's text; typeText types into the focused control; keypress presses a key combination; moveMouse; drag along params.path.",
    },
    target: {
      type: "object",
      properties: {
        ref: elementRef,
        x: { type: "number", description: "A point in the look's image, in its pixels (with y)." },
        y: { type: "number" },
      },
      additionalProperties: false,
      description: "An element reference (ref), or a point (x and y) in the look's image.",
    },
    policy: {
      type: "string",
      enum: ["default", "foreground", "ax_only"],
      description: '"ax_only": only accessibility actions, never synthesized input; "foreground": the window may be raised for synthesized input.',
    },
    pid,
    params: {
      type: "object",
      properties: {
        button: { type: "string", enum: ["left", "right", "middle"] },
        scrollX: { type: "number" },
        scrollY: { type: "number" },
        text: { type: "string", description: "The text of setText and typeText." },
        keys: { type: "array", items: { type: "string" }, description: 'Key names of keypress, e.g. ["ctrl", "s"].' },
        path: {
          type: "array",
          items: { type: "object", properties: { x: { type: "number" }, y: { type: "number" } }, required: ["x", "y"], additionalProperties: false },
          description: "The image points of a drag.",
        },
        preserveFocus: { type: "boolean", description: "Do not raise the window first." },
      },
      additionalProperties: false,
    },
  },
  required: ["lookId", "action", "target"],
  additionalProperties: false,
};

function withoutImageData(result) {
  if (!result || typeof result !== "object" || !result.image || typeof result.image !== "object") return result;
  const { jpegBase64: _data, ...image } = result.image;
  return { ...result, image };
}

// The tool result of a look: the outline and the window as text, the picture as an image part.
function lookContent(result) {
  const content = [{ type: "text", text: JSON.stringify(withoutImageData(result)) }];
  const image = result?.image;
  if (image && typeof image.jpegBase64 === "string" && image.jpegBase64 !== "") {
    content.push({ type: "image", data: image.jpegBase64, mimeType: typeof image.mimeType === "string" ? image.mimeType : "image/png" });
  }
  return content;
}

function jsonContent(result) {
  return [{ type: "text", text: JSON.stringify(result) }];
}

// name, the paneferry command, whether it only observes (the tools offered in plan mode), and the rest.
export const COMPUTER_USE_TOOLS = [
  {
    name: "list_windows",
    command: "listRoots",
    readOnly: true,
    label: "List windows",
    description: "Lists the top-level windows of the desktop with their root references (rootRef), window ids, titles, application names and processes. Call it before look.",
    parameters: { type: "object", properties: { pid: { ...pid, description: "Only the windows of this process." } }, additionalProperties: false },
  },
  {
    name: "look",
    command: "look",
    readOnly: true,
    label: "Look",
    description: "Observes one window: a picture of it and an outline of its elements, each with a ref to act on. Give rootRef (or windowId) from list_windows; scopeRef with baseLookId narrows the outline to one element of an earlier look. Returns a lookId for act, wait_for and read_text.",
    parameters: {
      type: "object",
      properties: {
        rootRef,
        windowRef: { ...rootRef, description: "The same as rootRef." },
        windowId,
        includeImage: { type: "boolean", description: "false: the outline only, no picture (default true)." },
        maxDimension: { type: "integer", minimum: 0, maximum: 16384, description: "Largest width or height of the picture in pixels." },
        readText: { type: "string", enum: ["auto", "always", "never"] },
        scopeRef: elementRef,
        baseLookId: lookId,
      },
      additionalProperties: false,
    },
    content: lookContent,
  },
  {
    name: "wait_for",
    command: "uiaWaitFor",
    readOnly: true,
    label: "Wait for",
    description: "Waits until an element with the given text, role or value appears in a window (or, with gone, until none is left), up to timeoutMs (at most 60000). Name the window by windowId, rootRef or pid.",
    parameters: {
      type: "object",
      properties: {
        text: { type: "string", description: "Text the element's text contains (case does not matter)." },
        role: { type: "string", description: "The element's role, exactly." },
        value: { type: "string", description: "The element's value (case and surrounding spaces do not matter)." },
        gone: { type: "boolean", description: "Wait until no such element is left." },
        timeoutMs: { type: "integer", minimum: 0, maximum: 60000 },
        windowId,
        rootRef,
        windowRef: { ...rootRef, description: "The same as rootRef." },
        pid,
        scopeRef: { ...elementRef, description: "Only this element's subtree (needs lookId)." },
        scopeExact: { type: "boolean", description: "With scopeRef: test that element alone." },
        lookId,
      },
      additionalProperties: false,
    },
  },
  {
    name: "read_text",
    command: "uiaReadText",
    readOnly: true,
    label: "Read text",
    description: "Reads the full text of one element of a look, a page at a time (offset and limit count characters). Password fields are never read.",
    parameters: {
      type: "object",
      properties: {
        lookId,
        elementRef,
        offset: { type: "integer", minimum: 0 },
        limit: { type: "integer", minimum: 0 },
      },
      required: ["lookId", "elementRef"],
      additionalProperties: false,
    },
  },
  {
    name: "focus_window",
    command: "focusWindow",
    readOnly: false,
    label: "Focus window",
    description: "Brings a window to the foreground.",
    parameters: { type: "object", properties: { rootRef }, required: ["rootRef"], additionalProperties: false },
  },
  {
    name: "act",
    command: "act",
    readOnly: false,
    label: "Act",
    description: "Performs one action on an element (target.ref) or a point (target.x, target.y) of a look: press, click, scroll, setText, typeText, keypress, moveMouse or drag. The result's outcome says whether it worked (worked, didnt, unknown).",
    parameters: actAction,
  },
  {
    name: "act_batch",
    command: "actBatch",
    readOnly: false,
    label: "Act batch",
    description: "Performs up to 20 actions of one look on one process, in order, stopping at the first that did not work. Every action is shaped like act's arguments and names the same pid and lookId.",
    parameters: {
      type: "object",
      properties: {
        actions: { type: "array", minItems: 1, maxItems: 20, items: { ...actAction, required: [...actAction.required, "pid"] } },
      },
      required: ["actions"],
      additionalProperties: false,
    },
  },
  {
    name: "open_browser_location",
    command: "openBrowserLocation",
    readOnly: false,
    label: "Open browser location",
    description: "Types an address into the location bar of the browser window whose application name contains appName, and opens it.",
    parameters: {
      type: "object",
      properties: {
        url: { type: "string", minLength: 1 },
        appName: { type: "string", description: 'Part of the browser\'s application name, e.g. "firefox" or "chromium".' },
      },
      required: ["url"],
      additionalProperties: false,
    },
  },
];

// The tool definitions in the form the agent runtime registers, answered through `client`
// (a HelperClient). `readOnly` marks the tools that only observe: the runtime offers only those in plan mode.
export function computerUseTools(client) {
  return COMPUTER_USE_TOOLS.map((entry) => ({
    name: entry.name,
    label: entry.label,
    description: entry.description,
    parameters: entry.parameters,
    readOnly: entry.readOnly,
    async execute(_toolCallId, params, signal) {
      const result = await client.request(entry.command, params ?? {}, signal);
      return { content: (entry.content ?? jsonContent)(result), details: { command: entry.command } };
    },
  }));
}
