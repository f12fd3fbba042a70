// The project side of a workspace: its file list as a tree, and a git diff cut into files and parts.

/** The core lists at most this many files of a project. */
export const FILE_LIST_LIMIT = 800;

export interface FileNode {
  name: string;
  /** The "/"-separated path relative to the project. */
  path: string;
  folder: boolean;
  children: FileNode[];
}

/** A tree from the core's flat, "/"-separated list: folders first, then files, each by name. */
export function buildFileTree(paths: string[]): FileNode[] {
  const root: FileNode = { name: '', path: '', folder: true, children: [] };
  const folders = new Map<string, FileNode>([['', root]]);
  for (const path of paths) {
    const parts = path.split('/').filter((part) => part !== '');
    if (parts.length === 0) continue;
    let parent = root;
    for (let i = 0; i < parts.length - 1; i += 1) {
      const folderPath = parts.slice(0, i + 1).join('/');
      let folder = folders.get(folderPath);
      if (!folder) {
        folder = { name: parts[i]!, path: folderPath, folder: true, children: [] };
        folders.set(folderPath, folder);
        parent.children.push(folder);
      }
      parent = folder;
    }
    const filePath = parts.join('/');
    if (!parent.children.some((child) => !child.folder && child.path === filePath)) {
      parent.children.push({ name: parts[parts.length - 1]!, path: filePath, folder: false, children: [] });
    }
  }
  const sort = (nodes: FileNode[]) => {
    nodes.sort((a, b) => (a.folder !== b.folder ? (a.folder ? -1 : 1) : a.name.localeCompare(b.name, 'zh-CN')));
    for (const node of nodes) sort(node.children);
  };
  sort(root.children);
  return root.children;
}

/**
 * The project's list with a folder's own listing merged in: `listed` holds paths relative to `folder` (itself
 * relative to the project, "" for the project), as the core answers when that folder is the workspace.
 */
export function mergeFolderListing(files: string[], folder: string, listed: string[]): string[] {
  const prefix = folder === '' ? '' : `${folder}/`;
  return [...new Set([...files, ...listed.map((path) => prefix + path)])].sort();
}

/** A chosen folder as a path relative to the project; null when it lies outside. */
export function folderInProject(project: string, chosen: string): string | null {
  const root = project.replace(/\/+$/, '');
  const path = chosen.replace(/\/+$/, '');
  if (path === root) return '';
  if (!path.startsWith(`${root}/`)) return null;
  const relative = path.slice(root.length + 1);
  return relative.split('/').some((name) => name === '' || name === '.' || name === '..') ? null : relative;
}

/**
 * Whether a folder of the tree may be missing files: the listing it came from (the project's, or the nearest
 * enclosing folder's own) reached the core's limit.
 */
export function folderMayBePartial(folder: string, listings: Map<string, number>): boolean {
  for (let at = folder; ; at = at.includes('/') ? at.slice(0, at.lastIndexOf('/')) : '') {
    const count = listings.get(at);
    if (count !== undefined) return count >= FILE_LIST_LIMIT;
    if (at === '') return false;
  }
}

/** The folders from the project down to `folder` ("a", "a/b", …), to open them in the tree. */
export function foldersDownTo(folder: string): string[] {
  const names = folder.split('/').filter((name) => name !== '');
  return names.map((_, i) => names.slice(0, i + 1).join('/'));
}

/** The files whose path contains the query (case-insensitive), as a flat list for the filtered view. */
export function filterFiles(paths: string[], query: string): string[] {
  const wanted = query.trim().toLocaleLowerCase();
  if (wanted === '') return paths;
  return paths.filter((path) => path.toLocaleLowerCase().includes(wanted));
}

export interface DiffFile {
  /** The path after the change ("b/…"), or before it for a deletion. */
  path: string;
  lines: string[];
}

/** Splits a unified diff (as `git diff` writes it) at each "diff --git" header. */
export function splitDiff(diff: string): DiffFile[] {
  const files: DiffFile[] = [];
  let current: DiffFile | null = null;
  for (const line of diff.split('\n')) {
    if (line.startsWith('diff --git ')) {
      const match = / b\/(.*)$/.exec(line) ?? / (\S+)$/.exec(line);
      current = { path: match ? match[1]! : line.slice('diff --git '.length), lines: [line] };
      files.push(current);
    } else if (current) {
      if (line.startsWith('+++ ') && line !== '+++ /dev/null') current.path = line.slice(4).replace(/^b\//, '');
      current.lines.push(line);
    } else if (line !== '') {
      current = { path: '', lines: [line] };
      files.push(current);
    }
  }
  for (const file of files) {
    while (file.lines.length > 1 && file.lines[file.lines.length - 1] === '') file.lines.pop();
  }
  return files;
}

/** Lines shown per part of a long diff; the next part is rendered when asked for. */
export const DIFF_PART_LINES = 400;

/** The line ranges [start, end) of the parts of a file's diff. */
export function diffParts(lineCount: number, size = DIFF_PART_LINES): [number, number][] {
  const parts: [number, number][] = [];
  for (let start = 0; start < lineCount; start += size) parts.push([start, Math.min(lineCount, start + size)]);
  return parts;
}

export type DiffLineKind = 'add' | 'remove' | 'hunk' | 'meta' | 'context';

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff --git') || line.startsWith('index ') ||
    line.startsWith('new file') || line.startsWith('deleted file') || line.startsWith('similarity') || line.startsWith('rename ')) return 'meta';
  if (line.startsWith('@@')) return 'hunk';
  if (line.startsWith('+')) return 'add';
  if (line.startsWith('-')) return 'remove';
  return 'context';
}
