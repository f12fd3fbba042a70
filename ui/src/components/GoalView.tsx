// The application's goal: one long-running objective with a four-step plan, the same in every window.
import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import { goalView, type Goal } from '../state/goal';
import { ConfirmDialog } from './ConfirmDialog';
import './history.css';

type Change = 'goal_pause' | 'goal_resume' | 'goal_complete' | 'goal_clear';

export function GoalView() {
  const [goal, setGoal] = useState<Goal | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);

  const refresh = useCallback(async () => {
    try {
      setGoal(await core.goalGet());
      setLoaded(true);
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  // Another window may have changed the goal: read it again whenever this one gains focus.
  useEffect(() => {
    void refresh();
    const focus = () => void refresh();
    window.addEventListener('focus', focus);
    return () => window.removeEventListener('focus', focus);
  }, [refresh]);

  const run = async (body: () => Promise<Goal | null>) => {
    setBusy(true);
    setError(null);
    try {
      setGoal(await body());
      return true;
    } catch (failure) {
      setError(errorText(failure));
      return false;
    } finally {
      setBusy(false);
    }
  };
  const change = (name: Change) => void run(() => core.goalChange(name));

  const view = goalView(goal);
  return (
    <div className="page goal" data-testid="goal">
      <header className="page-header history-header">
        <div>
          <h1>目标</h1>
          <p className="muted">为长期工作设定一个目标，按检查点推进。所有窗口共享同一个目标。</p>
        </div>
        {!editing && loaded && (
          <button className="button button-small button-primary" onClick={() => setEditing(true)}>新建目标</button>
        )}
      </header>
      {error && <div className="banner banner-error history-error" role="alert">{error}</div>}
      {editing ? (
        <GoalForm
          busy={busy}
          onCancel={() => setEditing(false)}
          onSubmit={async (input) => {
            if (await run(() => core.goalSet(input))) setEditing(false);
          }}
        />
      ) : !loaded ? (
        <p className="muted history-note">正在读取目标…</p>
      ) : view.empty ? (
        <div className="empty empty-inline" data-testid="goal-empty">
          <h2>{view.title}</h2>
          <p>{view.subtitle}</p>
        </div>
      ) : (
        <section className="card goal-card">
          <div className="goal-head">
            <h2 className="goal-objective">{view.title}</h2>
            <span className={`goal-status goal-status-${view.status}`} data-testid="goal-status">{view.statusLabel}</span>
          </div>
          <p className="goal-criteria"><span className="muted">成功条件：</span>{view.subtitle}</p>
          {goal?.context && <p className="goal-context"><span className="muted">上下文：</span>{goal.context}</p>}
          <ol className="goal-plan">
            {goal?.checkpoints.map((checkpoint, index) => (
              <li
                key={checkpoint.id}
                className={`goal-checkpoint${view.current === index ? ' current' : ''}${checkpoint.done ? ' done' : ''}`}
                aria-current={view.current === index ? 'step' : undefined}
              >
                <label>
                  <input
                    type="checkbox"
                    checked={checkpoint.done}
                    disabled={busy}
                    onChange={() => void run(() => core.goalToggle(index))}
                  />
                  <span className="goal-checkpoint-text">
                    <span className="goal-checkpoint-title">{checkpoint.title}</span>
                    <span className="goal-checkpoint-detail">{checkpoint.detail}</span>
                  </span>
                </label>
              </li>
            ))}
          </ol>
          <div className="goal-actions">
            {view.canPause && <button className="button button-small" disabled={busy} onClick={() => change('goal_pause')}>暂停</button>}
            {view.canResume && <button className="button button-small" disabled={busy} onClick={() => change('goal_resume')}>继续</button>}
            {view.canComplete && <button className="button button-small button-primary" disabled={busy} onClick={() => change('goal_complete')}>完成</button>}
            {view.canClear && <button className="button button-small button-quiet" disabled={busy} onClick={() => setConfirmClear(true)}>清除目标</button>}
          </div>
        </section>
      )}
      {confirmClear && (
        <ConfirmDialog
          title="清除目标？"
          body="当前目标和检查点的进度都会被清除。"
          confirm="清除"
          onConfirm={() => {
            setConfirmClear(false);
            change('goal_clear');
          }}
          onCancel={() => setConfirmClear(false)}
        />
      )}
    </div>
  );
}

function GoalForm({ busy, onSubmit, onCancel }: { busy: boolean; onSubmit: (input: { objective: string; successCriteria: string; context: string }) => void; onCancel: () => void }) {
  const [objective, setObjective] = useState('');
  const [successCriteria, setSuccessCriteria] = useState('');
  const [context, setContext] = useState('');
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit({ objective, successCriteria, context });
  };
  return (
    <form className="card goal-form" onSubmit={submit}>
      <label className="field">
        目标
        <textarea value={objective} onChange={(e) => setObjective(e.target.value)} rows={2} placeholder="想要达成什么" autoFocus />
      </label>
      <label className="field">
        成功条件
        <textarea value={successCriteria} onChange={(e) => setSuccessCriteria(e.target.value)} rows={2} placeholder="怎样算完成，例如：所有测试通过" />
      </label>
      <label className="field">
        上下文（可选）
        <textarea value={context} onChange={(e) => setContext(e.target.value)} rows={3} placeholder="相关文件、约束或背景" />
      </label>
      <div className="goal-actions">
        <button type="button" className="button button-small button-quiet" onClick={onCancel}>取消</button>
        <button type="submit" className="button button-small button-primary" disabled={busy}>设定目标</button>
      </div>
    </form>
  );
}
