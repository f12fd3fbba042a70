// The task workspace: the list of agent tasks, the form that starts one, and the open task with its
// timeline and composer. A task can also open in a window of its own (`TaskWindow`).
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { errorText, invoke, listenWithRetry } from '../bridge';
import { useAction } from '../hooks/useAction';
import { DEFAULT_MODEL, MODELS } from '../state/models';
import { useTakeReferences } from '../state/references';
import { useGitSummary } from './ProjectView';
import { folderName } from '../state/prefs';
import {
  EFFORTS,
  isActive,
  isGone,
  modelConfigFor,
  newTask,
  TaskStore,
  type TaskPhase,
  type TaskState,
} from '../state/tasks';
import { Composer } from './Composer';
import { FolderIcon, PlusIcon, StopIcon } from './icons';
import { TaskTimeline } from './TaskTimeline';
import './tasks.css';

export const taskStore = new TaskStore(
  { invoke: (name, args) => invoke(name, args), listen: (name, handler) => listenWithRetry(name, handler) },
  { errorText },
);

export function useTasks() {
  return useSyncExternalStore(taskStore.subscribe, taskStore.getSnapshot);
}

const WINDOW_KEY = (id: string) => `orv.taskWindow.${id}`;

const phaseLabels: Record<TaskPhase, string> = {
  starting: '启动中',
  ready: '就绪',
  working: '工作中',
  waiting: '等你回复',
  failed: '出错',
  exited: '已退出',
  closing: '正在关闭',
  closed: '已关闭',
};

export function PhaseBadge({ phase }: { phase: TaskPhase }) {
  return <span className={`task-badge task-badge-${phase}`} data-testid="task-phase">{phaseLabels[phase]}</span>;
}

interface ComposerProps {
  placeholder: string;
  disabled?: boolean;
  busy?: boolean;
  onSend: (text: string, images: string[]) => void;
  onStop?: () => void;
  autoFocus?: boolean;
}

// A task's messages may be sent while it works: they are queued for the end of the current step. Project files
// referenced from the project panel land in its draft.
function TaskComposer(props: ComposerProps) {
  const [draft, setDraft] = useState('');
  useTakeReferences('task', setDraft);
  return (
    <Composer
      {...props}
      draft={draft}
      onDraftChange={setDraft}
      className="task-composer"
      label="任务消息"
      imageInputId="task-image-input"
      sendWhileBusy
      stop={{ label: '停止任务', title: '停止当前步骤' }}
    />
  );
}

interface NewTaskProps {
  folders: string[];
  folder: string | null;
  onCreated: (id: string) => void;
}

function NewTaskForm({ folders, folder: initialFolder, onCreated }: NewTaskProps) {
  const [folder, setFolder] = useState<string>(initialFolder ?? folders[folders.length - 1] ?? '');
  const [custom, setCustom] = useState('');
  const [model, setModel] = useState(DEFAULT_MODEL);
  const [effort, setEffort] = useState('medium');
  const [creating, setCreating] = useState(false);
  const [worktree, setWorktree] = useState(false);
  useEffect(() => {
    if (initialFolder) setFolder(initialFolder);
  }, [initialFolder]);
  const choices = [...new Set([...folders].reverse())];
  const chosen = folder === '__custom' ? custom.trim() || null : folder || null;
  // The worktree choice is offered only for a project that is a git repository.
  const { summary: repository } = useGitSummary(folder === '__custom' ? null : chosen);
  const start = async (text: string, images: string[]) => {
    if (folder === '__custom' && !custom.trim()) return;
    setCreating(true);
    try {
      await taskStore.create({ folder: chosen, model, effort, text, images, worktree: worktree && repository !== null }, onCreated);
    } finally {
      setCreating(false);
    }
  };
  return (
    <div className="task-new">
      <div className="task-new-inner">
        <h1>新建任务</h1>
        <p className="muted">智能体会在你选择的项目文件夹里读文件、运行命令和修改代码；不选文件夹时，它在一个独立的临时工作区中工作。</p>
        <div className="task-new-grid">
          <label className="field">
            项目文件夹
            <select className="select task-select" value={folder} onChange={(e) => setFolder(e.target.value)} aria-label="项目文件夹">
              {choices.map((path) => <option key={path} value={path}>{folderName(path)} — {path}</option>)}
              <option value="">不使用文件夹（独立任务）</option>
              <option value="__custom">输入其他路径…</option>
            </select>
          </label>
          {folder === '__custom' && (
            <label className="field">
              文件夹路径
              <input className="task-input" value={custom} onChange={(e) => setCustom(e.target.value)} placeholder="/home/me/projects/app" aria-label="文件夹路径" />
            </label>
          )}
          <label className="field">
            模型
            <select className="select task-select" value={model} onChange={(e) => setModel(e.target.value)} aria-label="模型">
              {MODELS.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
            </select>
          </label>
          <div className="field">
            推理强度
            <div className="segmented task-effort" role="radiogroup" aria-label="推理强度">
              {EFFORTS.map((e) => (
                <button key={e.value} role="radio" aria-checked={effort === e.value} className={effort === e.value ? 'on' : ''} onClick={() => setEffort(e.value)}>
                  {e.label}
                </button>
              ))}
            </div>
          </div>
        </div>
        {repository && (
          <label className="task-worktree-choice">
            <input type="checkbox" checked={worktree} onChange={(e) => setWorktree(e.target.checked)} /> 在独立工作树中运行
          </label>
        )}
        <TaskComposer
          placeholder="描述要完成的工作，例如：读一下 README，总结这个项目怎么构建"
          disabled={creating || (folder === '__custom' && !custom.trim())}
          onSend={(text, images) => void start(text, images)}
          autoFocus
        />
        <p className="composer-note">Enter 开始任务 · 智能体的操作只在所选文件夹内进行</p>
      </div>
    </div>
  );
}

export function TaskPanel({ task, inWindow = false, onClosed }: { task: TaskState; inWindow?: boolean; onClosed?: () => void }) {
  const { run: act, error: actionError } = useAction();
  const scroller = useRef<HTMLDivElement>(null);
  const pinned = useRef(true);
  useEffect(() => {
    const el = scroller.current;
    if (el && pinned.current) el.scrollTop = el.scrollHeight;
  }, [task.items]);
  const openWindow = () =>
    act(() => {
      try {
        localStorage.setItem(WINDOW_KEY(task.id), JSON.stringify(task));
      } catch {
        // The new window then starts with an empty timeline.
      }
      return taskStore.openWindow(task.id);
    });
  const close = async () => {
    const failure = await act(() => taskStore.close(task.id));
    if (!failure) onClosed?.();
  };
  const model = modelConfigFor(task.model);
  const busy = isActive(task);
  const gone = isGone(task) || task.phase === 'closing';
  return (
    <section className="task-panel" data-task={task.id}>
      <header className="task-header">
        <div className="task-header-text">
          <div className="task-title-row">
            <h1 className="task-title" title={task.title}>{task.title}</h1>
            <PhaseBadge phase={task.phase} />
          </div>
          <div className="task-meta">
            <span className="task-meta-item" title={task.runtime?.cwd ?? task.folder ?? ''}>
              <FolderIcon /> {task.folder ? folderName(task.folder) : '独立工作区'}
            </span>
            {task.worktreeOf && (
              <span className="task-meta-item" data-testid="task-worktree" title={task.folder ?? ''}>工作树 {task.folder}</span>
            )}
            <span className="task-meta-item">{model.name} · 推理强度 {EFFORTS.find((e) => e.value === task.effort)?.label ?? task.effort}</span>
          </div>
        </div>
        <div className="task-header-actions">
          {busy && <button className="button button-small" onClick={() => void act(() => taskStore.abort(task.id))}><StopIcon /> 停止</button>}
          {!inWindow && <button className="button button-small button-quiet" onClick={() => void openWindow()}>在新窗口打开</button>}
          <button className="button button-small button-quiet" onClick={() => void close()} disabled={task.phase === 'closing'}>关闭任务</button>
        </div>
      </header>
      {actionError && <div className="banner banner-error" role="alert">{actionError}</div>}
      <div
        className="task-scroll"
        ref={scroller}
        onScroll={(e) => {
          const el = e.currentTarget;
          pinned.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
        }}
      >
        {task.items.length === 0 && task.phase !== 'starting' ? (
          <div className="task-empty">
            <h2>{task.phase === 'ready' ? '运行时已就绪' : phaseLabels[task.phase]}</h2>
            <p className="muted">{task.runtime?.cwd ? `工作目录：${task.runtime.cwd}` : '告诉智能体要做什么。'}</p>
          </div>
        ) : (
          <TaskTimeline task={task} actions={{ answer: (id, reply) => void taskStore.answer(task.id, id, reply) }} />
        )}
      </div>
      <div className="composer-wrap">
        {gone ? (
          <div className="task-ended" data-testid="task-ended">
            <span>{task.phase === 'closing' ? '正在关闭任务…' : `任务的运行时已结束${task.error ? `：${task.error}` : ''}`}</span>
            {task.phase !== 'closing' && <button className="button button-small" onClick={() => void close()}>关闭任务</button>}
          </div>
        ) : (
          <TaskComposer
            placeholder={busy ? '补充说明，会在当前步骤结束后交给智能体' : '给智能体发消息，Enter 发送，Shift + Enter 换行'}
            busy={busy}
            onSend={(text, images) => void taskStore.prompt(task.id, text, images)}
            onStop={() => void act(() => taskStore.abort(task.id))}
          />
        )}
      </div>
    </section>
  );
}

interface Props {
  folders: string[];
  /** A folder the user asked to start a task in, from elsewhere in the interface. */
  newTaskFolder: string | null;
  /** A task to show, asked for elsewhere (a continued past task); a new object each time. */
  openTask?: { id: string } | null;
}

export function TasksView({ folders, newTaskFolder, openTask }: Props) {
  const { order, tasks } = useTasks();
  const [selected, setSelected] = useState<string | null>(openTask?.id ?? order[0] ?? null);
  useEffect(() => {
    if (newTaskFolder) setSelected(null);
  }, [newTaskFolder]);
  useEffect(() => {
    if (openTask) setSelected(openTask.id);
  }, [openTask]);
  const task = selected ? tasks[selected] : undefined;
  return (
    <div className="tasks">
      <aside className="task-list" aria-label="任务列表">
        <button className={`task-list-new${task ? '' : ' active'}`} onClick={() => setSelected(null)}>
          <PlusIcon /> 新建任务
        </button>
        {order.length === 0 ? (
          <p className="task-list-empty">还没有任务。</p>
        ) : (
          <ul>
            {order.map((id) => {
              const t = tasks[id]!;
              return (
                <li key={id}>
                  <button className={`task-list-item${selected === id ? ' active' : ''}`} onClick={() => setSelected(id)} data-testid="task-list-item">
                    <span className={`task-dot task-dot-${t.phase}`} aria-hidden="true" />
                    <span className="task-list-text">
                      <span className="task-list-title">{t.title}</span>
                      <span className="task-list-sub">{t.folder ? folderName(t.folder) : '独立工作区'} · {phaseLabels[t.phase]}</span>
                    </span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </aside>
      {task ? (
        <TaskPanel key={task.id} task={task} onClosed={() => setSelected(null)} />
      ) : (
        <NewTaskForm folders={folders} folder={newTaskFolder} onCreated={setSelected} />
      )}
    </div>
  );
}

/** A task in a window of its own: it starts from what the opening window knew and follows the events. */
export function TaskWindow({ threadId }: { threadId: string }) {
  const { tasks } = useTasks();
  useEffect(() => {
    let known: TaskState | null = null;
    try {
      const kept = localStorage.getItem(WINDOW_KEY(threadId));
      localStorage.removeItem(WINDOW_KEY(threadId));
      if (kept) known = JSON.parse(kept) as TaskState;
    } catch {
      known = null;
    }
    taskStore.adopt(
      known && known.id === threadId
        ? known
        : { ...newTask({ id: threadId, title: '任务', folder: null, model: DEFAULT_MODEL, effort: 'medium', createdAt: Date.now() }), phase: 'ready' },
    );
    taskStore.start();
    void taskStore.refreshStatus(threadId);
  }, [threadId]);
  const task = tasks[threadId];
  if (!task) {
    return (
      <div className="task-window task-window-empty">
        <p className="muted">任务已关闭。</p>
      </div>
    );
  }
  return (
    <div className="task-window">
      <TaskPanel task={task} inWindow onClosed={() => window.close()} />
    </div>
  );
}
