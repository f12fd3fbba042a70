// The application's one goal, as the core's goal commands return it.
import type { Goal, GoalCheckpoint, GoalInput } from '../generated/commands';
export type { Goal, GoalCheckpoint, GoalInput };

/** The id of the goal the core keeps after a clear: a stand-in with its own texts, not a goal. */
export const PLACEHOLDER_GOAL_ID = 'empty';

export type GoalStatus = 'running' | 'paused' | 'completed' | 'other';

export interface GoalView {
  /** No goal yet, or the cleared placeholder: the empty state. */
  empty: boolean;
  title: string;
  subtitle: string;
  status: GoalStatus;
  statusLabel: string;
  /** The highlighted checkpoint; null when there is no plan. */
  current: number | null;
  canPause: boolean;
  canResume: boolean;
  canComplete: boolean;
  canClear: boolean;
}

const EMPTY_TITLE = '尚未创建目标';
const EMPTY_SUBTITLE = '点击“新建目标”开始长期任务。';

const statusLabels: Record<GoalStatus, string> = { running: '进行中', paused: '已暂停', completed: '已完成', other: '未开始' };

/** What the goal panel shows for a reply of `goal_get` or of any goal change (null: no goal was ever set). */
export function goalView(goal: Goal | null): GoalView {
  if (!goal || goal.id === PLACEHOLDER_GOAL_ID) {
    return {
      empty: true,
      title: goal?.objective || EMPTY_TITLE,
      subtitle: goal?.successCriteria || EMPTY_SUBTITLE,
      status: 'other',
      statusLabel: statusLabels.other,
      current: null,
      canPause: false,
      canResume: false,
      canComplete: false,
      canClear: false,
    };
  }
  const status: GoalStatus = goal.status === 'running' || goal.status === 'paused' || goal.status === 'completed' ? goal.status : 'other';
  const plan = goal.checkpoints.length;
  const current = plan === 0 ? null : Math.min(Math.max(0, goal.currentCheckpoint), plan - 1);
  return {
    empty: false,
    title: goal.objective,
    subtitle: goal.successCriteria,
    status,
    statusLabel: statusLabels[status],
    current: status === 'completed' ? null : current,
    canPause: status === 'running',
    canResume: status === 'paused',
    canComplete: status === 'running' || status === 'paused',
    canClear: true,
  };
}

/** The reply of a goal command, or null when it is not a goal record. */
export function readGoal(value: unknown): Goal | null {
  if (!value || typeof value !== 'object') return null;
  const goal = value as Partial<Goal>;
  if (typeof goal.id !== 'string' || !Array.isArray(goal.checkpoints)) return null;
  return goal as Goal;
}
