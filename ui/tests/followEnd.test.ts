import { describe, expect, it } from 'vitest';
import { EndFollower, FOLLOW_SLACK_PX, isAtEnd } from '../src/hooks/useFollowEnd';

const at = (scrollTop: number, scrollHeight = 2000, clientHeight = 500) => ({ scrollTop, scrollHeight, clientHeight });

describe('following the end of a growing list', () => {
  it.each([
    [at(1500), true],
    [at(1500 - FOLLOW_SLACK_PX + 1), true],
    [at(1500 - FOLLOW_SLACK_PX), false],
    [at(0, 400, 500), true],
    [at(200), false],
  ])('%o is at the end: %s', (metrics, expected) => {
    expect(isAtEnd(metrics)).toBe(expected);
  });

  it('follows until the reader scrolls up, stays put while content grows, and follows again from the end', () => {
    const follower = new EndFollower();
    expect(follower.grown(at(1500, 2400))).toBe(2400);
    follower.scrolled(at(600, 2400));
    expect(follower.grown(at(600, 3000))).toBeNull();
    expect(follower.grown(at(600, 3600))).toBeNull();
    // Scrolling back down to the end starts following again…
    follower.scrolled(at(3100, 3600));
    expect(follower.grown(at(3100, 4000))).toBe(4000);
    // …and so does the way back.
    follower.scrolled(at(0, 4000));
    expect(follower.toEnd(at(0, 4000))).toBe(4000);
    expect(follower.grown(at(3500, 4400))).toBe(4400);
  });
});
