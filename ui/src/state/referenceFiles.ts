// Reference documents of a project: the file types the core imports, the folder they are copied into, and
// the steps of an import (the folder of a task without a project comes from the core first).
import type { ExtractedReference, Invoke } from '../generated/commands';
export type { ExtractedReference };


/** The extensions the core's import accepts (compared in lower case), in the core's order. */
export const REFERENCE_EXTENSIONS = [
  'txt', 'md', 'markdown', 'ppt', 'pptx', 'pptm', 'ppsx', 'ppsm', 'potx', 'potm', 'doc', 'docx', 'docm',
  'dotx', 'dotm', 'rtf', 'pdf', 'xls', 'xlsx', 'xlsm', 'xltx', 'xltm', 'csv', 'tsv', 'json', 'yaml',
  'yml', 'toml', 'ini', 'xml', 'html', 'htm', 'log', 'png', 'jpg', 'jpeg', 'webp',
] as const;

/** Where the core copies imported references, relative to the project. */
export const REFERENCES_FOLDER = '.orvendale/references/';

/** The core takes at most this many files per import. */
export const REFERENCE_IMPORT_MAX = 10;

/** The file picker's options: several files, filtered to the importable types (upper case too, as GTK matches case). */
export function referencePickerOptions() {
  const extensions = REFERENCE_EXTENSIONS.flatMap((ext) => [ext, ext.toUpperCase()]);
  return { title: '添加参考资料', multiple: true, filters: [{ name: '参考资料', extensions }] };
}

/** The dialog's answer as a list of paths: null (cancelled), one path or several. */
export function pickedPaths(answer: unknown): string[] {
  if (typeof answer === 'string') return answer === '' ? [] : [answer];
  if (Array.isArray(answer)) return answer.filter((item): item is string => typeof item === 'string' && item !== '');
  return [];
}

/** The references already in a project, from its file list. */
export function referencesIn(files: string[]): string[] {
  return files.filter((path) => path.startsWith(REFERENCES_FOLDER) && path.length > REFERENCES_FOLDER.length);
}

/** Adds newly imported paths to a list, keeping its order and each path once. */
export function mergeReferences(list: string[], added: string[]): string[] {
  const seen = new Set(list);
  return [...list, ...added.filter((path) => !seen.has(path) && seen.add(path))];
}

export interface ReferenceHome {
  /** The project folder, or null for a task without one. */
  project: string | null;
  /** The task whose standalone folder holds the references when there is no project. */
  threadId?: string | null;
}

/** The folder the references go into: the project, or the task's own folder as the core prepares it. */
export async function referenceFolder(invoke: Invoke, home: ReferenceHome): Promise<string> {
  if (home.project) return home.project;
  const folder = await invoke('prepare_reference_workspace', { workspace: '', threadId: home.threadId ?? '' });
  if (typeof folder !== 'string' || folder === '') throw new Error('任务工作区不可用');
  return folder;
}

/** Imports picked files into the folder; the core answers each copy's path relative to it. */
export async function importReferences(invoke: Invoke, workspace: string, sources: string[]): Promise<string[]> {
  if (sources.length === 0) return [];
  const copies = await invoke('import_reference_files', { workspace, sources });
  return Array.isArray(copies) ? copies.filter((item): item is string => typeof item === 'string') : [];
}

/** The core's extraction record, read defensively. */
export function readExtracted(value: unknown): ExtractedReference {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    path: typeof record.path === 'string' ? record.path : '',
    kind: typeof record.kind === 'string' ? record.kind : '',
    text: typeof record.text === 'string' ? record.text : '',
    truncated: record.truncated === true,
    warnings: Array.isArray(record.warnings) ? record.warnings.filter((w): w is string => typeof w === 'string') : [],
    imageDataUrl: typeof record.imageDataUrl === 'string' && record.imageDataUrl.startsWith('data:image/') ? record.imageDataUrl : null,
  };
}

/** Characters of a long text rendered per part; the next part is rendered when asked for. */
export const TEXT_PART_CHARS = 50_000;

/** The file name of a "/"-separated path. */
export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}
