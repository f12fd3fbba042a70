import { describe, expect, it } from 'vitest';
import {
  folderProblem,
  MAX_RECENT_FOLDERS,
  readProjectFolders,
  rememberFolder,
  RELATIVE_FOLDER_TEXT,
  writeProjectFolders,
  type ProjectFolders,
} from '../src/state/projectFolders';

describe('remembered project folders', () => {
  it('reads only what is well-formed: strings, no repeats, at most the limit', () => {
    const many = Array.from({ length: 15 }, (_, i) => `/p/${i}`);
    expect(readProjectFolders({ recentFolders: ['/a', 7, '', '/a', '/b', 'x'.repeat(5000)], lastFolder: '/b' })).toEqual({ recent: ['/a', '/b'], last: '/b' });
    expect(readProjectFolders({ recentFolders: many, lastFolder: 3 })).toEqual({ recent: many.slice(0, MAX_RECENT_FOLDERS), last: null });
    for (const junk of [null, 'text', [], { recentFolders: 'x' }]) expect(readProjectFolders(junk)).toEqual({ recent: [], last: null });
  });

  it('puts a used folder first, keeps it once, forgets the oldest, and survives the stored round trip', () => {
    let folders: ProjectFolders = { recent: Array.from({ length: MAX_RECENT_FOLDERS }, (_, i) => `/p/${i}`), last: '/p/0' };
    folders = rememberFolder(folders, '/p/5', true);
    expect(folders.recent.slice(0, 2)).toEqual(['/p/5', '/p/0']);
    expect(folders.last).toBe('/p/5');
    folders = rememberFolder(folders, '/new', false);
    expect(folders.recent).toHaveLength(MAX_RECENT_FOLDERS);
    expect(folders.recent[0]).toBe('/new');
    expect(folders.recent).not.toContain('/p/9');
    expect(folders.last).toBe('/p/5');
    // A task without a folder is the last choice too.
    folders = rememberFolder(folders, null, true);
    expect(folders.last).toBeNull();
    expect(readProjectFolders(JSON.parse(JSON.stringify(writeProjectFolders(folders))))).toEqual(folders);
  });

  it('checks a folder before a task starts and says why it cannot be used', async () => {
    const answers: Record<string, unknown> = {
      '/home/demo/ok': [],
      '/home/demo/missing': 'No such file or directory (os error 2)',
      '/home/demo/notes.txt': '工作区不是有效目录',
      '/home/demo/locked': 'Permission denied (os error 13)',
      '/home/demo/odd': '工作区读取失败',
    };
    const list = async (path: string) => {
      const answer = answers[path];
      if (typeof answer === 'string') throw answer;
      return answer;
    };
    const text = (error: unknown) => String(error);
    const cases: [string, string | null][] = [
      ['/home/demo/ok', null],
      ['/home/demo/missing', '文件夹不存在'],
      ['/home/demo/notes.txt', '这是一个文件，不是文件夹'],
      ['/home/demo/locked', '没有访问这个文件夹的权限'],
      ['/home/demo/odd', '工作区读取失败'],
      ['projects/app', RELATIVE_FOLDER_TEXT],
    ];
    for (const [path, reason] of cases) expect(await folderProblem(path, list, text), path).toBe(reason);
  });
});
