import { describe, expect, it } from 'vitest';
import { buildFileTree, diffLineKind, diffParts, filterFiles, splitDiff, type FileNode } from '../src/state/project';

const shape = (nodes: FileNode[]): unknown => nodes.map((n) => (n.folder ? { [n.name]: shape(n.children) } : n.name));

describe('file tree', () => {
  it('builds folders from the flat list, folders first, names sorted, each file once', () => {
    const tree = buildFileTree(['src/main.cpp', 'README.md', 'src/ui/app.tsx', 'docs/a.md', 'src/a.h', 'README.md', 'b.txt']);
    expect(shape(tree)).toEqual([{ docs: ['a.md'] }, { src: [{ ui: ['app.tsx'] }, 'a.h', 'main.cpp'] }, 'b.txt', 'README.md']);
    const src = tree.find((n) => n.name === 'src')!;
    expect(src.children[0]!.path).toBe('src/ui');
    expect(src.children[0]!.children[0]!.path).toBe('src/ui/app.tsx');
  });

  it('filters by path, any case', () => {
    expect(filterFiles(['src/Main.cpp', 'docs/main.md', 'x.txt'], ' MAIN ')).toEqual(['src/Main.cpp', 'docs/main.md']);
    expect(filterFiles(['a'], '')).toEqual(['a']);
  });
});

describe('diff splitter', () => {
  const diff = [
    'diff --git a/src/main.cpp b/src/main.cpp',
    'index 1..2 100644',
    '--- a/src/main.cpp',
    '+++ b/src/main.cpp',
    '@@ -1,2 +1,2 @@',
    ' int main() {',
    '-  return 1;',
    '+  return 0;',
    'diff --git a/old name.txt b/old name.txt',
    'deleted file mode 100644',
    '--- a/old name.txt',
    '+++ /dev/null',
    '@@ -1 +0,0 @@',
    '-gone',
    'diff --git a/notes.txt b/notes.txt',
    'new file mode 100644',
    '--- /dev/null',
    '+++ b/notes.txt',
    '@@ -0,0 +1 @@',
    '+新的一行',
    '',
  ].join('\n');

  it('cuts a diff into files with their paths and lines', () => {
    const files = splitDiff(diff);
    expect(files.map((f) => [f.path, f.lines.length])).toEqual([['src/main.cpp', 8], ['old name.txt', 6], ['notes.txt', 6]]);
    expect(files[2]!.lines.at(-1)).toBe('+新的一行');
    expect(splitDiff('')).toEqual([]);
  });

  it('tells the kinds of lines apart', () => {
    expect(splitDiff(diff)[0]!.lines.map(diffLineKind)).toEqual(['meta', 'meta', 'meta', 'meta', 'hunk', 'context', 'remove', 'add']);
  });

  it('shows a long diff in parts', () => {
    expect(diffParts(0)).toEqual([]);
    expect(diffParts(400)).toEqual([[0, 400]]);
    expect(diffParts(1001)).toEqual([[0, 400], [400, 800], [800, 1001]]);
  });
});
