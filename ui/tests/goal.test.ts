import { describe, expect, it } from 'vitest';
import { goalView, readGoal, type Goal } from '../src/state/goal';

// Replies as the core writes them.
const plan = (done: boolean[]) =>
  ['理解目标与上下文', '制定可验证计划', '持续执行与修正', '验证成功条件'].map((title, i) => ({ id: i + 1, title, detail: 'd', done: done[i]! }));
const goal = (status: string, done: boolean[], currentCheckpoint: number): Goal => ({
  id: '1765990000000', objective: '把测试迁到 vitest', successCriteria: '全部通过', context: '', status,
  checkpoints: plan(done), currentCheckpoint, createdAt: 1, updatedAt: 2, inputTokens: 0, outputTokens: 0,
});
const placeholder: Goal = {
  id: 'empty', objective: '尚未创建目标', successCriteria: '点击“新建目标”开始长期任务。', context: '', status: 'idle',
  checkpoints: [], currentCheckpoint: 0, createdAt: 1, updatedAt: 1, inputTokens: 0, outputTokens: 0,
};

describe('the goal panel state', () => {
  it('shows the placeholder and a missing goal as the empty state with the placeholder texts', () => {
    for (const reply of [placeholder, null]) {
      const view = goalView(reply);
      expect(view).toMatchObject({ empty: true, title: '尚未创建目标', subtitle: '点击“新建目标”开始长期任务。', current: null });
      expect([view.canPause, view.canResume, view.canComplete, view.canClear]).toEqual([false, false, false, false]);
    }
  });

  it.each([
    ['running', goal('running', [true, false, false, false], 1), { statusLabel: '进行中', current: 1, canPause: true, canResume: false, canComplete: true }],
    ['paused', goal('paused', [true, true, false, false], 2), { statusLabel: '已暂停', current: 2, canPause: false, canResume: true, canComplete: true }],
    ['completed', goal('completed', [true, true, true, true], 3), { statusLabel: '已完成', current: null, canPause: false, canResume: false, canComplete: false }],
    ['all ticked while running: the last one is current', goal('running', [true, true, true, true], 3), { current: 3, canComplete: true }],
    ['an index past the plan stays on it', goal('running', [false, false, false, false], 9), { current: 3 }],
  ])('%s', (_name, reply, expected) => {
    expect(goalView(reply)).toMatchObject({ empty: false, canClear: true, ...expected });
  });

  it('reads only goal records', () => {
    expect(readGoal(null)).toBeNull();
    expect(readGoal({ id: 'x' })).toBeNull();
    expect(readGoal(placeholder)).toBe(placeholder);
  });
});
