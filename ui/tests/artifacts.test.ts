import { describe, expect, it } from 'vitest';
import { artifactFolder, isPreviewable, pathCandidates, taskArtifacts, workspaceRelative } from '../src/state/artifacts';
import type { TimelineItem } from '../src/state/tasks';

const root = '/home/u/site';

describe('workspace paths', () => {
  it.each([
    ['out/a.md', 'out/a.md'],
    ['./out/./a.md', 'out/a.md'],
    ['out\\win\\a.md', 'out/win/a.md'],
    ['docs/../a.md', 'a.md'],
    ['/home/u/site/out/a.md', 'out/a.md'],
    ['/home/u/site-other/a.md', null],
    ['/etc/hosts', null],
    ['../outside.txt', null],
    ['out/', null],
    ['  ', null],
  ])('%s -> %s', (path, expected) => {
    expect(workspaceRelative(path, root)).toBe(expected);
  });

  it('ignores absolute paths when the workspace is not known', () => {
    expect(workspaceRelative('/home/u/site/a.md', null)).toBeNull();
    expect(workspaceRelative('a.md', null)).toBe('a.md');
  });
});

describe('paths named in an answer', () => {
  it('finds names with an extension in code, links and prose, without URLs or trailing punctuation', () => {
    const text = '摘要在 `out/summary.md`，图表是 out/chart.png；见 [说明](README.md)。访问 https://example.com/a.html 或 v1.2 版本 x.py.';
    expect(pathCandidates(text)).toEqual(['out/summary.md', 'out/chart.png', 'README.md', 'v1.2', 'x.py']);
    expect(pathCandidates('已写入「报告/季度总结.docx」和『data.csv』，见【附录.md】。')).toEqual(['报告/季度总结.docx', 'data.csv', '附录.md']);
  });
});

const tool = (id: string, name: string, args: unknown, status: 'done' | 'error' = 'done'): TimelineItem =>
  ({ kind: 'tool', id, toolCallId: id, name, args, status, output: '', images: [] });
const answer = (text: string, streaming = false): TimelineItem =>
  ({ kind: 'assistant', id: 'a', parts: [{ type: 'text', text }], streaming, stopReason: null, error: null });

describe('task artifacts', () => {
  const items: TimelineItem[] = [
    tool('1', 'write', { path: 'out/summary.md' }),
    tool('2', 'write', { path: '/home/u/site/out/chart.png' }),
    tool('3', 'edit', { file_path: 'src/a.ts' }),
    tool('4', 'edit', { path: '../outside.txt' }),
    tool('5', 'write', { path: 'failed.txt' }, 'error'),
    tool('6', 'read', { path: 'README.md' }),
    tool('7', 'write', { path: 'out/summary.md' }),
    answer('完成：`out/summary.md`、README.md、/home/u/site/docs/guide.md、/etc/hosts 和 missing.txt。'),
  ];
  const existing = new Set(['README.md', 'docs/guide.md', 'out/summary.md', 'out/chart.png', 'src/a.ts']);

  it('takes written and edited files first, then files the final answer names that exist', () => {
    expect(taskArtifacts({ items }, root, existing)).toEqual(['out/summary.md', 'out/chart.png', 'src/a.ts', 'README.md', 'docs/guide.md']);
  });

  it('names nothing from the answer before the workspace is listed or while it streams', () => {
    expect(taskArtifacts({ items }, root, null)).toEqual(['out/summary.md', 'out/chart.png', 'src/a.ts']);
    expect(taskArtifacts({ items: [answer('README.md', true)] }, root, existing)).toEqual([]);
  });

  it('previews pictures only and knows each artifact folder', () => {
    expect(['a.PNG', 'b.jpeg', 'c.webp', 'd.gif', 'png'].map(isPreviewable)).toEqual([true, true, true, false, false]);
    expect(artifactFolder('out/chart.png')).toBe('out');
    expect(artifactFolder('a.md')).toBe('');
  });
});
