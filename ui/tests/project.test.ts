import { describe, expect, it } from 'vitest';
import { highlightDiffLine, languageForPath } from '../src/markdown';
import {
  buildFileTree,
  diffLineKind,
  diffParts,
  FILE_LIST_LIMIT,
  filterFiles,
  folderInProject,
  folderMayBePartial,
  foldersDownTo,
  mergeFolderListing,
  splitDiff,
  type FileNode,
} from '../src/state/project';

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

describe('diff colours', () => {
  it.each([
    ['src/main.cpp', 'cpp'],
    ['src/ui/App.TSX', 'tsx'],
    ['tools/run.py', 'py'],
    ['config/app.yml', 'yml'],
    ['README.md', null],
    ['Makefile', null],
    ['.bashrc', null],
  ])('%s is highlighted as %s', (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });

  it('highlights the code after the marker and escapes everything', () => {
    const text = (html: string) => html.replace(/<[^>]+>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&amp;/g, '&');
    const line = '+  std::puts("<img src=x onerror=alert(1)>");';
    const html = highlightDiffLine(line, 'cpp');
    expect(html).toMatch(/^\+/);
    expect(html).toContain('class="hljs-string"');
    expect(html).not.toContain('<img');
    expect(text(html)).toBe(line);
    expect(highlightDiffLine('-<b>x</b>', null)).toBe('-&lt;b&gt;x&lt;/b&gt;');
  });
});

describe('a project larger than one listing', () => {
  it('merges a folder listed on its own, finds chosen folders inside the project, and knows which folders may lack files', () => {
    expect(mergeFolderListing(['a/1.txt', 'b.txt'], 'a', ['1.txt', 'sub/2.txt'])).toEqual(['a/1.txt', 'a/sub/2.txt', 'b.txt']);
    expect(mergeFolderListing(['b.txt'], '', ['a.txt'])).toEqual(['a.txt', 'b.txt']);
    expect([
      folderInProject('/p/repo', '/p/repo/docs/api/'),
      folderInProject('/p/repo/', '/p/repo'),
      folderInProject('/p/repo', '/p/repository'),
      folderInProject('/p/repo', '/p/repo/../etc'),
    ]).toEqual(['docs/api', '', null, null]);
    const listings = new Map([['', FILE_LIST_LIMIT], ['src', 12]]);
    expect(['docs', 'src', 'src/deep/er'].map((folder) => folderMayBePartial(folder, listings))).toEqual([true, false, false]);
    expect(folderMayBePartial('docs', new Map([['', 3]]))).toBe(false);
    expect(foldersDownTo('docs/api/v2')).toEqual(['docs', 'docs/api', 'docs/api/v2']);
  });
});
