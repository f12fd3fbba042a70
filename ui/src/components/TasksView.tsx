// The task workspace: the list of agent tasks, the form that starts one, and the open task with its
// timeline and composer. A task can also open in a window of its own (`TaskWindow`).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import { useAction } from '../hooks/useAction';
import { useFollowEnd } from '../hooks/useFollowEnd';
import { ESCAPE_PAGE, useEscape } from '../hooks/useEscape';
import { currentModels, offeredModel, subscribeModels } from '../state/models';
import { useTakeReferences } from '../state/references';
import { core } from '../core';
import { useTaskSeen, useUnreadThreads } from '../state/unread';
import { durableStore } from '../durableStore';
import { useGitSummary } from './ProjectView';
import { folderName } from '../state/prefs';
import { folderProblem } from '../state/projectFolders';
import { ChooseFolderButton, useProjectFolders } from './projectFolders';
import {
  EFFORTS,
  isActive,
  isGone,
  modelConfigFor,
  newTask,
  taskStartText,
  tasksNeedingSeconds,
  type TaskPhase,
  type TaskState,
} from '../state/tasks';
import { TaskDraftImages, type ImageOptions } from '../state/images';
import { Composer } from './Composer';
import { BookIcon, CloseIcon, FolderIcon, ImageIcon, NewWindowIcon, PlusIcon, StopIcon } from './icons';
import { GalleryPanel, ImageLightbox, ImageTurnView, useImageThread } from './ImageViews';
import { TaskTimeline } from './TaskTimeline';
import { EarlierTaskImages, keepSentImages, liveTaskDrafts, useKeepFailure } from './TaskImageHistory';
import { TaskArtifacts } from './ArtifactChips';
import { ReferencesView } from './ReferencesView';
import { onTaskPromptSent, taskStore } from '../taskStore';
import './tasks.css';

// Prompts are sent from this code only: the pictures they sent are kept here, at once.
onTaskPromptSent((task, sent) => void keepSentImages(task, sent));

/** Asks the host to close this task window; the page's own close where the host cannot. */
function closeTaskWindow() {
  core.closeWindow().catch(() => window.close());
}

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

/** Idle after a failed turn is not 就绪: the badge says the answer failed. */
const turnFailedShown = (task: Pick<TaskState, 'phase' | 'turnFailed'>) => task.phase === 'ready' && !!task.turnFailed;
const phaseLabel = (task: Pick<TaskState, 'phase' | 'turnFailed'>) => (turnFailedShown(task) ? '回答失败' : phaseLabels[task.phase]);

function HeaderAction(p: { label: string; icon: ReactNode; onClick: () => void; pressed?: boolean; disabled?: boolean; className?: string }) {
  return (
    <button
      className={`button button-small button-quiet task-action${p.className ? ` ${p.className}` : ''}`}
      onClick={p.onClick}
      aria-pressed={p.pressed}
      aria-label={p.label}
      title={p.label}
      disabled={p.disabled}
    >
      {p.icon}
      <span className="task-action-label">{p.label}</span>
    </button>
  );
}

export function PhaseBadge({ phase, turnFailed = false }: { phase: TaskPhase; turnFailed?: boolean }) {
  const failed = turnFailedShown({ phase, turnFailed });
  return (
    <span className={`task-badge task-badge-${failed ? 'failed' : phase}`} data-testid="task-phase">
      {phaseLabel({ phase, turnFailed })}
    </span>
  );
}

interface ComposerProps {
  placeholder: string;
  disabled?: boolean;
  busy?: boolean;
  onSend: (text: string, images: string[], image?: ImageOptions) => void;
  onStop?: () => void;
  autoFocus?: boolean;
  imageGeneration?: boolean;
  imageBusy?: boolean;
  images?: string[];
  onImagesChange?: (change: (images: string[]) => string[]) => void;
  /** A draft held by the caller, who may put a text back; the composer keeps its own without. */
  draft?: string;
  onDraftChange?: (change: (draft: string) => string) => void;
}

// A task's messages may be sent while it works: they are queued for the end of the current step. Project files
// referenced from the project panel land in its draft.
function TaskComposer({ draft: heldDraft, onDraftChange, ...props }: ComposerProps) {
  const [ownDraft, setOwnDraft] = useState('');
  const draft = heldDraft ?? ownDraft;
  const setDraft = onDraftChange ?? setOwnDraft;
  useTakeReferences('task', setDraft);
  return (
    <Composer
      {...props}
      draft={draft}
      onDraftChange={(text) => setDraft(() => text)}
      pictureTarget="task"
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
  /** A task starts in this project folder: it joins the workspaces. */
  onFolderUsed?: (folder: string) => void;
}

const CUSTOM_FOLDER = '__custom';

function NewTaskForm({ folders, folder: initialFolder, onCreated, onFolderUsed }: NewTaskProps) {
  const remembered = useProjectFolders();
  const [folder, setFolder] = useState<string>(initialFolder ?? remembered.folders.last ?? folders[folders.length - 1] ?? '');
  // The last folder used comes with the durable store, which may load after the form shows.
  const touched = useRef(initialFolder !== null);
  const [custom, setCustom] = useState('');
  const models = useSyncExternalStore(subscribeModels, currentModels);
  const [chosenModel, setModel] = useState<string | null>(null);
  const model = offeredModel(chosenModel ?? models.defaultId, models);
  const [effort, setEffort] = useState('medium');
  const [creating, setCreating] = useState(false);
  const [worktree, setWorktree] = useState(false);
  const [draft, setDraft] = useState('');
  const [images, setImages] = useState<string[]>([]);
  const [problem, setProblem] = useState<{ path: string; reason: string } | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const pick = (value: string) => {
    touched.current = true;
    setProblem(null);
    setFolder(value);
  };
  useEffect(() => {
    if (initialFolder) pick(initialFolder);
  }, [initialFolder]);
  const last = remembered.folders.last;
  useEffect(() => {
    if (!touched.current && last !== null) setFolder(last);
  }, [last]);
  const choices = [...new Set([...(folder && folder !== CUSTOM_FOLDER ? [folder] : []), ...remembered.folders.recent, ...[...folders].reverse()])];
  const chosen = folder === CUSTOM_FOLDER ? custom.trim() || null : folder || null;
  // The worktree choice is offered only for a project that is a git repository.
  const { summary: repository } = useGitSummary(folder === CUSTOM_FOLDER ? null : chosen);
  const start = async (text: string, pictures: string[]) => {
    if (folder === CUSTOM_FOLDER && !custom.trim()) return;
    setCreating(true);
    setProblem(null);
    try {
      // A folder that cannot be used is named with its reason, and the message stays for another try.
      if (chosen !== null) {
        const reason = await folderProblem(chosen, (path) => core.workspaceFiles(path), errorText);
        if (reason !== null) {
          setProblem({ path: chosen, reason });
          setDraft(() => text);
          setImages(pictures);
          return;
        }
      }
      remembered.remember(chosen, true);
      if (chosen) onFolderUsed?.(chosen);
      await taskStore.create({ folder: chosen, model, effort, text, images: pictures, worktree: worktree && repository !== null }, onCreated);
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
            <span className="task-folder-row">
              <select className="select task-select" value={folder} onChange={(e) => pick(e.target.value)} aria-label="项目文件夹">
                {choices.map((path) => <option key={path} value={path}>{folderName(path)} — {path}</option>)}
                <option value="">不使用文件夹（独立任务）</option>
                <option value={CUSTOM_FOLDER}>输入其他路径…</option>
              </select>
              <ChooseFolderButton
                defaultPath={chosen}
                onChosen={(path) => {
                  setPickError(null);
                  remembered.remember(path, false);
                  pick(path);
                }}
                onError={setPickError}
              />
            </span>
          </label>
          {folder === CUSTOM_FOLDER && (
            <label className="field">
              文件夹路径
              <input className="task-input" value={custom} onChange={(e) => { setProblem(null); setCustom(e.target.value); }} placeholder="/home/me/projects/app" aria-label="文件夹路径" />
            </label>
          )}
          <label className="field">
            模型
            <select className="select task-select" value={model} onChange={(e) => setModel(e.target.value)} aria-label="模型">
              {models.models.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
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
        {problem && (
          <div className="form-error task-folder-problem" role="alert" data-testid="folder-problem">
            项目文件夹不可用：<span className="task-folder-path">{problem.path}</span>（{problem.reason}）
          </div>
        )}
        {pickError && <div className="form-error" role="alert">无法打开文件夹选择器：{pickError}</div>}
        {repository && (
          <label className="task-worktree-choice">
            <input type="checkbox" checked={worktree} onChange={(e) => setWorktree(e.target.checked)} /> 在独立工作树中运行
          </label>
        )}
        <TaskComposer
          placeholder="描述要完成的工作，例如：读一下 README，总结这个项目怎么构建"
          disabled={creating || (folder === CUSTOM_FOLDER && !custom.trim())}
          draft={draft}
          onDraftChange={setDraft}
          images={images}
          onImagesChange={setImages}
          onSend={(text, pictures) => void start(text, pictures)}
          autoFocus
        />
        <p className="composer-note">Enter 开始任务 · 智能体的操作只在所选文件夹内进行</p>
      </div>
    </div>
  );
}

export function TaskPanel({ task, inWindow = false, onClosed }: { task: TaskState; inWindow?: boolean; onClosed?: () => void }) {
  const { run: act, error: actionError } = useAction();
  const [references, setReferences] = useState(false);
  useTaskSeen(durableStore, task.id);
  const follow = useFollowEnd<HTMLDivElement>([task.items]);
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
  const imageThread = useImageThread(task.id);
  const draftImages = useTaskDraftImages(task.id);
  const [gallery, setGallery] = useState(false);
  const [large, setLarge] = useState<string | null>(null);
  const keepFailure = useKeepFailure(task.id);
  const shownCalls = imageThread.turns.map((turn) => turn.callId);
  const stopImage = () => imageThread.stop();
  const busy = isActive(task);
  const gone = isGone(task) || task.phase === 'closing';
  // Escape stops the running work, once no dialog is open over it.
  useEscape(() => void act(() => (imageThread.running ? stopImage() : taskStore.abort(task.id))), {
    active: busy || !!imageThread.running,
    layer: ESCAPE_PAGE,
  });
  return (
    <section className="task-panel" data-task={task.id}>
      <header className="task-header">
        <div className="task-header-text">
          <div className="task-title-row">
            <h1 className="task-title" title={task.title}>{task.title}</h1>
            <PhaseBadge phase={task.phase} turnFailed={task.turnFailed} />
          </div>
          <div className="task-meta">
            <span className="task-meta-item task-meta-folder" title={task.folder ? (task.runtime?.cwd ?? task.folder) : '任务自己的独立文件夹'}>
              <FolderIcon /> <span className="task-meta-text">{task.folder ? folderName(task.folder) : '独立工作区'}</span>
            </span>
            {task.worktreeOf && (
              <span className="task-meta-item task-meta-long" data-testid="task-worktree" title={task.folder ?? ''}>
                <span className="task-meta-text">工作树 {task.folder}</span>
              </span>
            )}
            <span className="task-meta-item task-meta-fixed" data-testid="task-started">{taskStartText(task.createdAt)} 开始</span>
            <span className="task-meta-item" title={`${model.name} · 推理强度 ${EFFORTS.find((e) => e.value === task.effort)?.label ?? task.effort}`}>
              <span className="task-meta-text">{model.name} · 推理强度 {EFFORTS.find((e) => e.value === task.effort)?.label ?? task.effort}</span>
            </span>
          </div>
        </div>
        {/* Where the panel is narrow the secondary actions keep only their icons (named on hover and to
            assistive technology), so the title and the badge keep their room. */}
        <div className="task-header-actions">
          {busy && <button className="button button-small" onClick={() => void act(() => taskStore.abort(task.id))}><StopIcon /> 停止</button>}
          <HeaderAction label="图库" icon={<ImageIcon />} className={gallery ? 'on' : ''} pressed={gallery} onClick={() => setGallery((v) => !v)} />
          <HeaderAction label="打开任务文件夹" icon={<FolderIcon />} onClick={() => void act(() => taskStore.openFolder(task.id, ''))} />
          <HeaderAction label="参考资料" icon={<BookIcon />} pressed={references} onClick={() => setReferences((v) => !v)} />
          {!inWindow && <HeaderAction label="在新窗口打开" icon={<NewWindowIcon />} onClick={() => void openWindow()} />}
          <HeaderAction label="关闭任务" icon={<CloseIcon />} onClick={() => void close()} disabled={task.phase === 'closing'} />
        </div>
      </header>
      {actionError && <div className="banner banner-error" role="alert">{actionError}</div>}
      {keepFailure && <div className="banner banner-error" role="alert" data-testid="keep-failure">{keepFailure}</div>}
      {references && (
        <div className="task-refs">
          <ReferencesView home={{ project: task.folder, threadId: task.id }} targets={['task']} />
        </div>
      )}
      <div
        className="task-scroll"
        ref={follow.ref}
        onScroll={follow.onScroll}
      >
        <EarlierTaskImages task={task} shownCalls={shownCalls} onOpen={setLarge} />
        {task.items.length === 0 && imageThread.turns.length === 0 && task.phase !== 'starting' ? (
          <div className="task-empty">
            <h2>{task.phase === 'ready' ? '运行时已就绪' : phaseLabels[task.phase]}</h2>
            {/* A task without a project works in a folder of the data folder, which is no place of the user's. */}
            <p className="muted">{task.runtime?.cwd && task.folder ? `工作目录：${task.runtime.cwd}` : '告诉智能体要做什么。'}</p>
          </div>
        ) : (
          <>
            <TaskTimeline
              task={task}
              actions={{
                answer: (id, reply) => void taskStore.answer(task.id, id, reply),
                retry: () => void taskStore.retry(task.id),
              }}
            />
            {imageThread.turns.length > 0 && (
              <div className="messages task-images">
                {imageThread.turns.map((turn) => <ImageTurnView key={turn.callId} turn={turn} onStop={stopImage} onOpen={setLarge} />)}
              </div>
            )}
          </>
        )}
        <TaskArtifacts task={task} />
      </div>
      {!follow.atEnd && (
        <button className="button button-small to-end" onClick={follow.toEnd}>回到底部</button>
      )}
      {gallery && <GalleryPanel threadId={task.id} version={imageThread.finished} onClose={() => setGallery(false)} />}
      {large && <ImageLightbox src={large} onClose={() => setLarge(null)} />}
      <div className="composer-wrap">
        {draftImages.missing.length > 0 && (
          <div className="recovery-missing" data-testid="recovery-missing">
            {draftImages.missing.map((item) => (
              <span className="recovery-missing-item" key={item.reference} role="alert">
                {item.error}
                <button aria-label="移除图片" onClick={() => draftImages.drop(item.reference)}><CloseIcon /></button>
              </span>
            ))}
          </div>
        )}
        {draftImages.problem && <div className="form-error" role="alert">{draftImages.problem}</div>}
        {gone ? (
          <div className="task-ended" data-testid="task-ended">
            <span>
              {task.phase === 'closing'
                ? '正在关闭任务…'
                : task.phase === 'closed'
                  ? '任务已在另一个窗口关闭。'
                  : `任务的运行时已结束${task.error ? `：${task.error}` : ''}`}
            </span>
            {task.phase !== 'closing' && (
              <button className="button button-small" onClick={() => void close()}>
                {task.phase !== 'closed' ? '关闭任务' : inWindow ? '关闭窗口' : '从列表移除'}
              </button>
            )}
          </div>
        ) : (
          <TaskComposer
            placeholder={busy ? '补充说明，会在当前步骤结束后交给智能体' : '给智能体发消息，Enter 发送，Shift + Enter 换行'}
            busy={busy || !!imageThread.running}
            imageGeneration
            imageBusy={!!imageThread.running}
            images={draftImages.images}
            onImagesChange={draftImages.change}
            onSend={(text, images, image) =>
              image
                ? void imageThread.generate({ prompt: text, referenceImages: images, options: image, after: task.items.length, workspace: task.runtime?.cwd ?? task.folder })
                : void taskStore.prompt(task.id, text, images)
            }
            onStop={() => void act(() => (imageThread.running ? stopImage() : taskStore.abort(task.id)))}
            autoFocus
          />
        )}
      </div>
    </section>
  );
}

/**
 * The pictures of a task's draft, kept as recovery references so they survive a restart: restored when the task
 * opens, cached as they are attached, deleted as they are removed or sent. A picture whose file is gone shows
 * the core's text instead and does not hold back the others.
 */
function useTaskDraftImages(taskId: string) {
  const drafts = useMemo(
    () => new TaskDraftImages(taskId, invoke, pageStorage(), errorText),
    [taskId],
  );
  const [images, setImages] = useState<string[]>([]);
  const [missing, setMissing] = useState<{ reference: string; error: string }[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [restored, setRestored] = useState(false);
  useEffect(() => {
    liveTaskDrafts.set(taskId, drafts);
    return () => {
      if (liveTaskDrafts.get(taskId) === drafts) liveTaskDrafts.delete(taskId);
    };
  }, [taskId, drafts]);
  useEffect(() => {
    let gone = false;
    drafts.restore().then(
      (list) => {
        if (gone) return;
        setImages(list.flatMap((item) => (item.src !== null ? [item.src] : [])));
        setMissing(list.flatMap((item) => (item.error !== null ? [{ reference: item.reference, error: item.error }] : [])));
        setRestored(true);
      },
      (failure) => {
        if (gone) return;
        setProblem(errorText(failure));
        setRestored(true);
      },
    );
    return () => {
      gone = true;
    };
  }, [drafts]);
  const missingReferences = missing.map((item) => item.reference).join('\n');
  useEffect(() => {
    if (!restored) return;
    let gone = false;
    void drafts.update(images, missingReferences === '' ? [] : missingReferences.split('\n')).then((failure) => !gone && setProblem(failure));
    return () => {
      gone = true;
    };
  }, [drafts, restored, images, missingReferences]);
  const drop = (reference: string) => {
    setMissing((list) => list.filter((item) => item.reference !== reference));
    drafts.drop(reference).catch((failure) => setProblem(errorText(failure)));
  };
  return { images, change: setImages, missing, problem, drop };
}

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

interface Props {
  folders: string[];
  /** A folder the user asked to start a task in, from elsewhere in the interface. */
  newTaskFolder: string | null;
  /** A task to show, asked for elsewhere (a continued past task); a new object each time. */
  openTask?: { id: string } | null;
  onFolderUsed?: (folder: string) => void;
}

export function TasksView({ folders, newTaskFolder, openTask, onFolderUsed }: Props) {
  const { order, tasks } = useTasks();
  const unread = useUnreadThreads(durableStore);
  const [selected, setSelected] = useState<string | null>(openTask?.id ?? order[0] ?? null);
  // A task read in a window of its own loses its mark there: read the store again on coming back.
  useEffect(() => {
    const focus = () => void durableStore.refresh();
    window.addEventListener('focus', focus);
    return () => window.removeEventListener('focus', focus);
  }, []);
  useEffect(() => {
    if (newTaskFolder) setSelected(null);
  }, [newTaskFolder]);
  useEffect(() => {
    if (openTask) setSelected(openTask.id);
  }, [openTask]);
  const task = selected ? tasks[selected] : undefined;
  // Tasks started with the same message in the same folder and minute: their list entries give the seconds.
  const alike = tasksNeedingSeconds(order.map((id) => tasks[id]!));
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
                  <button className={`task-list-item${selected === id ? ' active' : ''}`} onClick={() => setSelected(id)} data-testid="task-list-item" data-unread={unread.includes(id) || undefined}>
                    <span className={`task-dot task-dot-${t.phase}`} aria-hidden="true" />
                    <span className="task-list-text">
                      <span className="task-list-title">{t.title}</span>
                      <span className="task-list-sub" title={t.folder ?? undefined}>
                        {t.folder ? folderName(t.folder) : '独立工作区'} · <span data-testid="task-started">{taskStartText(t.createdAt, Date.now(), alike.has(id))}</span> · {phaseLabel(t)}
                      </span>
                      {unread.includes(id) && <span className="task-list-unread" aria-label="未读">未读</span>}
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
        <NewTaskForm folders={folders} folder={newTaskFolder} onCreated={setSelected} onFolderUsed={onFolderUsed} />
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
        : { ...newTask({ id: threadId, title: '任务', folder: null, model: currentModels().defaultId, effort: 'medium', createdAt: Date.now() }), phase: 'ready' },
    );
    taskStore.start();
    void taskStore.refreshStatus(threadId);
  }, [threadId]);
  const task = tasks[threadId];
  if (!task) {
    return (
      <div className="task-window task-window-empty">
        <p className="muted">任务已关闭。</p>
        <button className="button button-small" onClick={closeTaskWindow}>关闭窗口</button>
      </div>
    );
  }
  return (
    <div className="task-window">
      <TaskPanel task={task} inWindow onClosed={closeTaskWindow} />
    </div>
  );
}
