import { looseInvoke } from './fakeCore';
import { describe, expect, it } from 'vitest';
import { MAX_SYNC_BATCH, readTokens, UsageReporter, usageRecord } from '../src/state/usage';

describe('usage of an answer', () => {
  it.each([
    ['Responses', { input_tokens: 10, output_tokens: 5, total_tokens: 15 }, { inputTokens: 10, outputTokens: 5 }],
    ['Chat Completions', { prompt_tokens: 7, completion_tokens: 3 }, { inputTokens: 7, outputTokens: 3 }],
    ['the agent runtime', { input: 1200, output: 80, cacheRead: 0, totalTokens: 1280 }, { inputTokens: 1200, outputTokens: 80 }],
    ['output only', { output_tokens: 42 }, { inputTokens: 0, outputTokens: 42 }],
    ['nothing', { total: 3 }, null],
    ['not an object', 'lots', null],
    ['negative or broken numbers', { input_tokens: -1, output_tokens: Number.NaN }, null],
  ])('%s', (_name, usage, tokens) => {
    expect(readTokens(usage)).toEqual(tokens);
  });

  it('prices a record by points per thousand tokens', () => {
    const record = usageRecord({ requestId: 'r1', model: 'gpt-5.2', source: 'chat' }, { input_tokens: 812, output_tokens: 96 }, { input: 1.25, output: 10 }, new Date('2026-12-17T10:02:00Z'));
    expect(record).toEqual({ id: 'r1', source: 'chat', model: 'gpt-5.2', inputTokens: 812, outputTokens: 96, points: 1.975, createdAt: '2026-12-17T10:02:00.000Z' });
    expect(usageRecord({ requestId: 'r1', model: 'x', source: 'task' }, { input: 1 }, undefined, new Date(0))).not.toHaveProperty('points');
  });
});

describe('reporting usage', () => {
  function reporter({ failSync = 0, failPricing = false } = {}) {
    const calls: { name: string; args?: Record<string, unknown> }[] = [];
    let syncFailures = failSync;
    let synced = 0;
    const usage = new UsageReporter({
      invoke: looseInvoke(async (name, args) => {
        calls.push({ name, args });
        if (name === 'billing_pricing') {
          if (failPricing) throw new Error('模型价格：网络异常');
          return { success: true, data: { models: [{ modelId: 'gpt-5.2', inputPointsPer1kTokens: 1, outputPointsPer1kTokens: 2 }] } };
        }
        if (syncFailures > 0) {
          syncFailures -= 1;
          throw new Error('Token 用量同步：网络异常');
        }
        return { success: true, data: { accepted: 1 } };
      }),
      deviceId: () => 'device-1',
      now: () => new Date(0),
      onSynced: () => void (synced += 1),
    });
    const syncs = () => calls.filter((c) => c.name === 'billing_sync').map((c) => c.args!);
    return { usage, calls, syncs, synced: () => synced };
  }
  const answer = (id: string, model = 'gpt-5.2') => ({ requestId: id, model, source: 'chat' as const });

  it('sends each answer with the device id, priced; nothing for an answer without usage', async () => {
    const { usage, syncs, synced, calls } = reporter();
    await usage.report(answer('r1'), { input_tokens: 1000, output_tokens: 500 });
    await usage.report(answer('r2'), null);
    expect(syncs()).toEqual([{ deviceId: 'device-1', records: [expect.objectContaining({ id: 'r1', points: 2, inputTokens: 1000 })] }]);
    expect(synced()).toBe(1);
    expect(calls.filter((c) => c.name === 'billing_pricing').length).toBe(1);
  });

  it('keeps what failed for the next report, and sends a backlog in batches the service takes', async () => {
    const { usage, syncs } = reporter({ failSync: 1 });
    await usage.report(answer('r1'), { output_tokens: 1 });
    expect(usage.queued).toBe(1);
    await usage.report(answer('r2'), { output_tokens: 1 });
    expect(usage.queued).toBe(0);
    expect(syncs().map((s) => (s.records as { id: string }[]).map((r) => r.id))).toEqual([['r1'], ['r1', 'r2']]);


    // 250 answers while the service is away, then it is back: they go in batches of at most 200.
    let down = true;
    const sent: number[] = [];
    const backlog = new UsageReporter({
      invoke: looseInvoke(async (name, args) => {
        if (name === 'billing_pricing') return {};
        if (down) throw new Error('away');
        sent.push((args!.records as unknown[]).length);
        return {};
      }),
      deviceId: () => 'd',
    });
    for (let i = 0; i < 250; i += 1) await backlog.report(answer(`b${i}`), { output_tokens: 1 });
    expect(backlog.queued).toBe(250);
    down = false;
    await backlog.flush();
    expect(sent).toEqual([MAX_SYNC_BATCH, 50]);
    expect(backlog.queued).toBe(0);
  });

  it('sends records without points while prices cannot be read, and reads them again later', async () => {
    const { usage, syncs, calls } = reporter({ failPricing: true });
    await usage.report(answer('r1'), { output_tokens: 10 });
    await usage.report(answer('r2'), { output_tokens: 10 });
    expect(syncs().every((s) => (s.records as object[]).every((r) => !('points' in r)))).toBe(true);
    expect(calls.filter((c) => c.name === 'billing_pricing').length).toBe(2);
  });
});
