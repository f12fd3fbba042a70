import { describe, expect, it } from 'vitest';
import { formatExpiry } from '../src/state/prefs';

describe('formatExpiry', () => {
  it.each([
    ['2027-12-18T00:15:49+08:00', '2027-12-18'],
    ['2027-12-18 08:00:00', '2027-12-18'],
    ['2027-12-18', '2027-12-18'],
    [' 2027-12-18T00:00:00Z ', '2027-12-18'],
    ['下个月', '下个月'],
    ['2027-12-180', '2027-12-180'],
  ])('%s -> %s', (text, shown) => {
    expect(formatExpiry(text)).toBe(shown);
  });
});
