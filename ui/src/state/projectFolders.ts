// The project folders a user starts tasks in: the recent ones and the last one used, kept in the durable
// store so they come back after a restart, and the check a folder passes before a task starts in it.

export const PROJECT_PREFERENCES_KEY = 'orvendale-project-preferences-v1';
export const MAX_RECENT_FOLDERS = 10;
/** Longer texts are not folder paths; they are not kept. */
export const MAX_FOLDER_PATH = 4096;

export interface ProjectFolders {
  /** Most recent first, without repeats. */
  recent: string[];
  /** The folder of the last task started; null for a task without a folder, or none yet. */
  last: string | null;
}

const usable = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '' && value.length <= MAX_FOLDER_PATH;

/** The stored value as far as it is well-formed; anything else reads as nothing remembered. */
export function readProjectFolders(value: unknown): ProjectFolders {
  const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const recent: string[] = [];
  for (const item of Array.isArray(record.recentFolders) ? record.recentFolders : []) {
    if (usable(item) && !recent.includes(item)) recent.push(item);
    if (recent.length === MAX_RECENT_FOLDERS) break;
  }
  return { recent, last: usable(record.lastFolder) ? record.lastFolder : null };
}

export function writeProjectFolders(folders: ProjectFolders): { recentFolders: string[]; lastFolder: string | null } {
  return { recentFolders: folders.recent, lastFolder: folders.last };
}

/** A folder just used or chosen goes first; the oldest beyond the limit are forgotten. */
export function rememberFolder(folders: ProjectFolders, folder: string | null, started: boolean): ProjectFolders {
  const recent = folder !== null && usable(folder) ? [folder, ...folders.recent.filter((known) => known !== folder)].slice(0, MAX_RECENT_FOLDERS) : folders.recent;
  return { recent, last: started ? (folder !== null && usable(folder) ? folder : null) : folders.last };
}

/** Whether a path can be a project folder as typed: absolute (POSIX, or a drive or share on Windows). */
export function isAbsoluteFolder(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\');
}

export const RELATIVE_FOLDER_TEXT = '请填写完整的绝对路径';

// The core answers a path it cannot resolve with the system's text; the common ones in the user's words.
const OS_REASONS: [string, string][] = [
  ['(os error 2)', '文件夹不存在'],
  ['(os error 20)', '路径中有一段不是文件夹'],
  ['(os error 13)', '没有访问这个文件夹的权限'],
  ['(os error 36)', '路径太长'],
  ['(os error 40)', '路径中的链接太多，可能循环'],
];

/** Why a folder cannot be used, as a user reads it; texts the core already words are kept. */
export function folderReason(coreText: string): string {
  if (coreText === '工作区不是有效目录') return '这是一个文件，不是文件夹';
  for (const [code, reason] of OS_REASONS) if (coreText.includes(code)) return reason;
  return coreText;
}

/**
 * Checks a folder before a task starts in it: null when it is usable, else why not (the core's own text).
 * `list` reads the folder through the core (`workspace_files`).
 */
export async function folderProblem(path: string, list: (folder: string) => Promise<unknown>, errorText: (error: unknown) => string): Promise<string | null> {
  if (!isAbsoluteFolder(path)) return RELATIVE_FOLDER_TEXT;
  try {
    await list(path);
    return null;
  } catch (error) {
    return folderReason(errorText(error));
  }
}
