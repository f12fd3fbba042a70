// Artifacts of an agent task: the files it wrote or edited (the `path` of its write and edit tool calls)
// and the files its final answer names that exist in its workspace, as paths relative to the workspace.
import type { TaskState } from './tasks';

/** The tools whose `path` argument names a file the task produced. */
const WRITING_TOOLS = new Set(['write', 'edit']);

const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'webp'];

/** Whether a chip offers an inline preview (the core previews PNG, JPEG and WebP). */
export function isPreviewable(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot > path.lastIndexOf('/') && IMAGE_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

const trimSlashes = (text: string) => text.replace(/\/+$/, '');

/**
 * A path as the task wrote it, relative to the workspace root with "/" between names; null when it lies
 * outside the workspace (an absolute path elsewhere, or ".." climbing out) or names no file.
 */
export function workspaceRelative(path: string, root: string | null): string | null {
  let text = path.trim().replace(/\\/g, '/');
  if (text === '') return null;
  const absolute = text.startsWith('/') || /^[A-Za-z]:\//.test(text);
  if (absolute) {
    if (!root) return null;
    const base = trimSlashes(root.replace(/\\/g, '/'));
    if (!text.startsWith(`${base}/`)) return null;
    text = text.slice(base.length + 1);
  }
  const parts: string[] = [];
  for (const part of text.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(part);
    }
  }
  if (parts.length === 0 || text.endsWith('/')) return null;
  return parts.join('/');
}

/** Path-like words of a text: a name with an extension, possibly with folders before it. */
export function pathCandidates(text: string): string[] {
  const found: string[] = [];
  for (const word of text.split(/[\s`'"<>()（）[\]{}，。；、！？“”‘’《》「」『』【】〔〕,;!?*|]+/u)) {
    const candidate = word.replace(/[.:：]+$/u, '');
    if (candidate.includes('://')) continue;
    if (/[^/\\]\.[A-Za-z0-9]{1,10}$/.test(candidate)) found.push(candidate);
  }
  return found;
}

function pushOnce(list: string[], path: string | null) {
  if (path !== null && !list.includes(path)) list.push(path);
}

/** The task's final answer: the text of its last answer once it has finished streaming. */
export function finalAnswer(task: Pick<TaskState, 'items'>): string {
  for (let i = task.items.length - 1; i >= 0; i -= 1) {
    const item = task.items[i]!;
    if (item.kind !== 'assistant') continue;
    const text = item.parts.filter((part) => part.type === 'text').map((part) => part.text).join('\n');
    if (text.trim() === '') continue;
    return item.streaming ? '' : text;
  }
  return '';
}

/**
 * The artifacts of a task, in the order they arose: written and edited files first, then files named in the
 * final answer. `existing` is the workspace's file list; a named file counts only when it is in it.
 */
export function taskArtifacts(task: Pick<TaskState, 'items'>, root: string | null, existing: ReadonlySet<string> | null): string[] {
  const artifacts: string[] = [];
  for (const item of task.items) {
    if (item.kind !== 'tool' || !WRITING_TOOLS.has(item.name) || item.status === 'error') continue;
    const args = item.args as Record<string, unknown> | null;
    const path = args && typeof args === 'object' ? (typeof args.path === 'string' ? args.path : args.file_path) : null;
    if (typeof path === 'string') pushOnce(artifacts, workspaceRelative(path, root));
  }
  if (existing) {
    for (const candidate of pathCandidates(finalAnswer(task))) {
      const path = workspaceRelative(candidate, root);
      if (path !== null && existing.has(path)) pushOnce(artifacts, path);
    }
  }
  return artifacts;
}

/** The folder of an artifact relative to the workspace ("" for the workspace itself). */
export function artifactFolder(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}
