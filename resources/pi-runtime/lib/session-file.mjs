// The session file of a task, as the desktop program reads it: JSON Lines, one compact entry per line with
// its keys in ascending order, images kept as blob references, a "custom" entry "orvendale.task" linking the
// session to its task, and "model_change" entries that also name the model as "<provider>/<model id>".
//
// The agent packages keep the entries in memory and append them to the file; we take over only how an entry
// is written, so the in-memory history keeps its images for the model.

import { appendFileSync, writeFileSync } from "node:fs";

import { externalizeImages, inlineImages } from "./blob-store.mjs";

export const TASK_LINK_TYPE = "orvendale.task";

// Compact JSON with the keys of every object in ascending code-unit order (the same order as ascending UTF-8
// byte order for the keys that appear here).
export function sortedJson(value) {
  return JSON.stringify(sortKeys(value));
}

function sortKeys(value) {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value === null || typeof value !== "object") return value;
  if (typeof value.toJSON === "function") return sortKeys(value.toJSON());
  const sorted = {};
  for (const key of Object.keys(value).sort()) {
    if (value[key] !== undefined) sorted[key] = sortKeys(value[key]);
  }
  return sorted;
}

export function sessionLine(entry, blobs) {
  let stored = externalizeImages(entry, blobs);
  if (stored.type === "model_change" && typeof stored.model !== "string" && stored.provider && stored.modelId) {
    stored = { ...stored, model: `${stored.provider}/${stored.modelId}` };
  }
  return sortedJson(stored) + "\n";
}

// Makes `manager` (a SessionManager of the agent packages) write its file in our form. The rules about when
// the file first appears (with the first assistant message) stay those of the packages.
export function adoptSessionManager(manager, blobs) {
  manager._rewriteFile = function rewriteFile() {
    if (!this.persist || !this.sessionFile) return;
    writeFileSync(this.sessionFile, this.fileEntries.map((e) => sessionLine(e, blobs)).join(""));
  };
  manager._persist = function persist(entry) {
    if (!this.persist || !this.sessionFile) return;
    const hasAssistant = this.fileEntries.some((e) => e.type === "message" && e.message.role === "assistant");
    if (!hasAssistant) {
      this.flushed = false;
      return;
    }
    if (!this.flushed) {
      appendFileSync(this.sessionFile, this.fileEntries.map((e) => sessionLine(e, blobs)).join(""));
      this.flushed = true;
    } else {
      appendFileSync(this.sessionFile, sessionLine(entry, blobs));
    }
  };
  // A resumed file holds blob references: give the model the images again.
  for (const entry of manager.fileEntries) {
    if (entry.type === "message" || entry.type === "custom_message") inlineImages(entry, blobs);
  }
  return manager;
}

// Links the session to the task once: a resumed session that already names this task gets no second entry.
export function linkSessionToTask(manager, taskId) {
  const linked = manager.getEntries().some(
    (e) => e.type === "custom" && e.customType === TASK_LINK_TYPE && e.data && e.data.taskId === taskId);
  if (!linked) manager.appendCustomEntry(TASK_LINK_TYPE, { taskId });
}
