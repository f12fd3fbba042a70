import { describe, expect, it } from 'vitest';
import { checkSessionName, filterSummaries, groupByDay, readSummaries, relativeTime, sessionTitle, type SessionSummary } from '../src/state/history';

// Local times; the core counts whole seconds, the page's clock milliseconds.
const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).getTime() / 1000;
const NOW = at(2026, 12, 17, 15) * 1000;
const NOW_S = NOW / 1000;
const row = (id: string, updatedAt: number | null, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  id, sessionId: id, name: null, preview: '', cwd: '', updatedAt, path: `/s/${id}.jsonl`, ...extra,
});

describe('session summaries', () => {
  it('reads the core records and drops what is not one', () => {
    const list = readSummaries([
      { id: 'task-1', sessionId: 's1', name: null, preview: '修复登录', cwd: '/p/site', updatedAt: 5, path: '/s/a.jsonl' },
      { id: 'x' },
      null,
      { id: 'task-2', sessionId: 's2', name: '整理', preview: '整理', cwd: '', updatedAt: 0, path: '/s/b.jsonl' },
    ]);
    // 0 is the core's "time unknown".
    expect(list.map((s) => [s.id, s.updatedAt])).toEqual([['task-1', 5], ['task-2', null]]);
    expect(readSummaries({ not: 'a list' })).toEqual([]);
  });

  it('shows the name, else the preview, else the untitled text', () => {
    expect(sessionTitle(row('a', 1, { name: '发布说明', preview: 'p' }))).toBe('发布说明');
    expect(sessionTitle(row('a', 1, { name: '  ', preview: '帮我看看' }))).toBe('帮我看看');
    expect(sessionTitle(row('a', 1))).toBe('未命名任务');
  });

  it('filters over name, preview and the folder name, every word, any case', () => {
    const list = [
      row('a', 1, { name: 'Release Notes', preview: '写发布说明', cwd: '/home/demo/orvendale-site' }),
      row('b', 1, { preview: '修复 CI', cwd: '/home/demo/报告' }),
      row('c', 1, { preview: 'site 以外', cwd: '/home/orvendale-site/sub' }),
    ];
    const ids = (query: string) => filterSummaries(list, query).map((s) => s.id);
    expect(ids('')).toEqual(['a', 'b', 'c']);
    expect(ids('release')).toEqual(['a']);
    expect(ids('报告')).toEqual(['b']);
    expect(ids('ORVENDALE')).toEqual(['a']); // the folder's own name, not its parents
    expect(ids('site 以外')).toEqual(['c']);
    expect(ids('ci 发布')).toEqual([]);
  });

  it('groups consecutive rows by local day, keeping the newest-first order', () => {
    const groups = groupByDay(
      [row('a', at(2026, 12, 17, 14)), row('b', at(2026, 12, 17, 0, )), row('c', at(2026, 12, 16, 23)), row('d', at(2026, 12, 1)), row('e', at(2025, 12, 31)), row('f', null)],
      NOW,
    );
    expect(groups.map((g) => [g.label, g.items.map((s) => s.id)])).toEqual([
      ['今天', ['a', 'b']],
      ['昨天', ['c']],
      ['12月1日', ['d']],
      ['2025年12月31日', ['e']],
      ['时间未知', ['f']],
    ]);
  });

  it.each([
    [NOW_S - 10, '刚刚'],
    [NOW_S - 5 * 60, '5 分钟前'],
    [NOW_S - 3 * 3600, '3 小时前'],
    [NOW_S - 2 * 86_400, '2 天前'],
    [at(2026, 11, 2), '2026-11-02'],
    [NOW_S + 60, '刚刚'],
  ])('relative time of %s', (ms, text) => {
    expect(relativeTime(ms, NOW)).toBe(text);
  });
});

describe('the session name check (as the core makes it)', () => {
  const cjk = (n: number) => '名'.repeat(n);
  it.each([
    ['200 Chinese characters', cjk(200), cjk(200)],
    ['201 Chinese characters', cjk(201), null],
    ['200 characters outside the basic plane count once each', '😀'.repeat(200), '😀'.repeat(200)],
    ['surrounding whitespace is trimmed before counting', `\u3000 ${cjk(200)}\t\n`, cjk(200)],
    ['a tab inside', '周报\t草稿', null],
    ['a C1 control inside', '周报\u0090x', null],
    ['DEL inside', 'a\u007fb', null],
    ['only whitespace', ' \u2003\t', null],
    ['empty', '', null],
    ['one character', 'a', 'a'],
  ])('%s', (_name, input, expected) => {
    expect(checkSessionName(input)).toBe(expected);
  });
});
