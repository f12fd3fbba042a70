import { describe, expect, it } from 'vitest';
import {
  connectWithToken, marketplaceIdOf, pageCount, pollDingTalkBinding, readDingTalk, readEntry, readPage, submissionProblem,
  type DingTalkInfo, type SubmissionForm,
} from '../src/state/market';

describe('marketplace directory', () => {
  it('reads a page of the service envelope, entries by their documented fields, and counts pages of 20', () => {
    const page = readPage({ success: true, data: { items: [
      { id: 'sk_1', name: 'weekly-report', displayName: '周报助手', description: '整理周报', capabilityType: 'skill', sha256: 'ab', archiveBytes: 10, installedCurrent: true },
      { id: 'sk_2', name: 'no-display' },
      { name: 'no-id' },
    ], total: 41, page: 3, limit: 20 } }, readEntry);
    expect(page.total).toBe(41);
    expect(page.page).toBe(3);
    expect(page.items.map((e) => [e.id, e.displayName])).toEqual([['sk_1', '周报助手'], ['sk_2', 'no-display']]);
    expect(page.items.map((e) => e.installedCurrent)).toEqual([true, false]);
    expect([0, 1, 20, 21, 40, 41].map((n) => pageCount(n))).toEqual([1, 1, 1, 2, 2, 3]);
    expect(readPage('oops', readEntry)).toEqual({ items: [], total: 0, page: 1 });
  });

  it('takes the marketplace id from the folder of a marketplace row only', () => {
    const row = (folder: string, scope: string) => ({ name: 'x', description: '', path: `/h/skills/${folder}/SKILL.md`, scope, enabled: true });
    expect(marketplaceIdOf(row('orvendale-market-sk_1001', 'admin'))).toBe('sk_1001');
    expect(marketplaceIdOf(row('orvendale-public-x', 'admin'))).toBeNull();
    expect(marketplaceIdOf(row('orvendale-market-a.b', 'admin'))).toBeNull();
    expect(marketplaceIdOf(row('orvendale-market-sk_1', 'user'))).toBeNull();
  });
});

describe('submission form', () => {
  const form = (patch: Partial<SubmissionForm>): SubmissionForm => ({
    displayName: '周报助手', reason: '按团队模板整理周报，省去重复劳动', capabilityType: 'skill', expertProfile: '', confirmedSafe: true, ...patch,
  });
  const han = (n: number) => '周'.repeat(n);
  it.each([
    ['60 Chinese characters', { displayName: han(60) }, null],
    ['61 Chinese characters', { displayName: han(61) }, '上榜名称必须为 1～60 个字符'],
    ['59 characters with two spaces around (61 as typed)', { displayName: ` ${han(59)} ` }, '上榜名称必须为 1～60 个字符'],
    ['a name of spaces only', { displayName: ' \u3000 ' }, '上榜名称必须为 1～60 个字符'],
    ['a name of 60 characters outside the basic plane', { displayName: '😀'.repeat(60) }, null],
    ['a reason of 9 characters', { reason: han(9) }, '推荐理由必须为 10～300 个字符'],
    ['9 characters padded with spaces to 12', { reason: ` ${han(9)}  ` }, '推荐理由必须为 10～300 个字符'],
    ['a reason of 10 characters', { reason: han(10) }, null],
    ['a reason of 300 characters', { reason: han(300) }, null],
    ['a reason of 301 characters', { reason: han(301) }, '推荐理由必须为 10～300 个字符'],
    ['the safety confirmation unticked', { confirmedSafe: false }, '请先确认 Skill 不含密钥、账号或客户隐私'],
  ])('%s', (_name, patch, expected) => {
    expect(submissionProblem(form(patch))).toBe(expected);
  });
});

describe('connectors', () => {
  const info = (binding: boolean): DingTalkInfo => readDingTalk({ installed: true, binding, profiles: [] });
  function manualTimers() {
    const queue: { callback: () => void; ms: number }[] = [];
    return {
      queue,
      timers: { set: (callback: () => void, ms: number) => queue.push({ callback, ms }) && queue.length - 1, clear: (id: unknown) => void (queue[id as number] = { callback: () => {}, ms: -1 }) },
      async fire() {
        const next = queue.find((t) => t.ms >= 0);
        if (!next) return false;
        next.ms = -1;
        next.callback();
        await new Promise((r) => setTimeout(r, 0));
        return true;
      },
    };
  }

  it('polls DingTalk while binding and stops once binding is false', async () => {
    const answers = [info(true), info(true), info(false)];
    const seen: boolean[] = [];
    const clock = manualTimers();
    pollDingTalkBinding(async () => answers.shift()!, { onInfo: (i) => seen.push(i.binding), onError: () => {} }, clock.timers, 3000);
    while (await clock.fire()) { /* every scheduled ask */ }
    expect(seen).toEqual([true, true, false]);
    expect(clock.queue.every((t) => t.ms === -1)).toBe(true);
  });

  it('stops polling when the page closes, even with an ask on its way, and goes on after a failed ask', async () => {
    const clock = manualTimers();
    const seen: string[] = [];
    let fail = true;
    let release: (value: DingTalkInfo) => void = () => {};
    const stop = pollDingTalkBinding(() => {
      if (fail) { fail = false; return Promise.reject(new Error('钉钉工具没有响应')); }
      return new Promise<DingTalkInfo>((resolve) => (release = resolve));
    }, { onInfo: () => seen.push('info'), onError: (e) => seen.push(String((e as Error).message)) }, clock.timers);
    await clock.fire();
    expect(seen).toEqual(['钉钉工具没有响应']);
    await clock.fire(); // the second ask is now waiting for the core
    stop();
    release(info(true));
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual(['钉钉工具没有响应']);
    expect(await clock.fire()).toBe(false);
  });

  it('clears the token field before the core answers, on success and on failure', async () => {
    for (const outcome of ['ok', 'refused'] as const) {
      let field = 'ghp_typed_token_0123456789';
      const sent: string[] = [];
      const connect = async (token: string) => {
        sent.push(token);
        expect(field).toBe('');
        if (outcome === 'refused') throw new Error('GitHub Token 无效或没有访问权限');
        return { configured: true, enabled: true, account: 'a', displayName: null };
      };
      const result = connectWithToken(field, () => (field = ''), connect);
      await (outcome === 'ok' ? expect(result).resolves.toMatchObject({ configured: true }) : expect(result).rejects.toThrow('无效'));
      expect(sent).toEqual(['ghp_typed_token_0123456789']);
      expect(field).toBe('');
    }
  });
});
