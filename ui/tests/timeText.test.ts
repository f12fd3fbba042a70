import { describe, expect, it } from 'vitest';
import { ledgerTime } from '../src/state/timeText';

// The local time zone of these cases; Node reads the variable again when it changes.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = 'Asia/Shanghai';

describe('ledger times', () => {
  const now = new Date('2026-12-18T12:00:00+08:00');
  it.each([
    ['2026-12-17T18:02:11+08:00', '12月17日 18:02'],
    ['2026-12-17T10:02:11Z', '12月17日 18:02'],
    ['2026-12-17T05:02:11-05:00', '12月17日 18:02'],
    ['2026-12-17T18:02:11+0800', '12月17日 18:02'],
    ['2025-01-02T03:04:05+08:00', '2025年1月2日 03:04'],
    ['2026-12-31T23:30:00-01:00', '2027年1月1日 08:30'],
    ['2026-12-17 13:02:11', '12月17日 13:02'],
    ['昨天', '昨天'],
    ['', ''],
  ])('%s reads as %s', (text, shown) => {
    expect(ledgerTime(text, now)).toBe(shown);
  });
});
