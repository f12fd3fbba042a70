// Past tasks: the session files the agent left behind, newest first, to continue, rename or delete.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import { core } from '../core';
import {
  checkSessionName,
  filterSummaries,
  groupByDay,
  relativeTime,
  SESSION_NAME_INVALID,
  sessionTitle,
  type SessionSummary,
} from '../state/history';
import { folderName } from '../state/prefs';
import { currentModels } from '../state/models';
import { isGone } from '../state/tasks';
import { conversationImageThreads, forgetTaskDraftImages } from '../state/images';
import { conversationStore } from '../conversationStore';
import { ConfirmDialog } from './ConfirmDialog';
import { useTasks } from './TasksView';
import { taskStore } from '../taskStore';
import { forgetTaskImages } from './TaskImageHistory';
import { useImageHistory } from './ImageViews';
import './history.css';

interface Props {
  /** Shows a task (a running one, or one just continued) in the task view. */
  onOpenTask: (taskId: string) => void;
  /** Shows the chat conversation of an image thread. */
  onOpenConversation: () => void;
}

/** The image threads of the chat's conversations, as the image history in the durable state names them. */
function useConversationThreads(): Set<string> {
  const history = useImageHistory();
  return useMemo(() => conversationImageThreads(history), [history]);
}

export function HistoryView({ onOpenTask, onOpenConversation }: Props) {
  const [list, setList] = useState<SessionSummary[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<SessionSummary | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const loadingRef = useRef(false);
  const { order, tasks } = useTasks();
  const conversationThreads = useConversationThreads();
  const isConversation = (summary: SessionSummary) => conversationThreads.has(summary.id);

  // The listing reads every session file in the core: one call at a time, never repeated on its own.
  const refresh = useCallback(async () => {
    if (loadingRef.current) return;
    loadingRef.current = true;
    setLoading(true);
    try {
      setList(await core.sessionList());
      setError(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      loadingRef.current = false;
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // A task that closes or ends has written its session: list again then.
  const ended = order.filter((id) => tasks[id] && isGone(tasks[id]!)).join('\n');
  const known = useRef({ order, ended });
  useEffect(() => {
    const before = known.current;
    known.current = { order, ended };
    const closed = before.order.some((id) => !order.includes(id));
    if (closed || (ended !== before.ended && ended !== '')) void refresh();
  }, [order, ended, refresh]);

  const act = async (id: string, body: () => Promise<void>) => {
    setBusy(id);
    setError(null);
    try {
      await body();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(null);
    }
  };

  // An image conversation goes back to the chat: no agent is started on its thread.
  const openConversation = (summary: SessionSummary) =>
    act(summary.id, async () => {
      await conversationStore.openImageThread(summary.id, sessionTitle(summary));
      onOpenConversation();
    });

  const resume = (summary: SessionSummary) =>
    act(summary.id, async () => {
      const running = taskStore.task(summary.id);
      if (running && !isGone(running)) {
        onOpenTask(summary.id);
        return;
      }
      let folder: string | null = null;
      if (summary.cwd !== '') {
        // The project goes with the task only while its folder is still there.
        folder = await core.workspaceFiles(summary.cwd).then(() => summary.cwd, () => null);
      }
      const title = sessionTitle(summary);
      const id = await taskStore.create(
        { folder, model: currentModels().defaultId, effort: 'medium', text: '', images: [], resume: { taskId: summary.id, sessionPath: summary.path, title } },
        onOpenTask,
      );
      const task = taskStore.task(id);
      if (task?.phase === 'failed' && task.error) throw new Error(task.error);
    });

  const rename = (summary: SessionSummary, name: string) =>
    act(summary.id, async () => {
      const checked = checkSessionName(name);
      if (checked === null) throw new Error(SESSION_NAME_INVALID);
      setEditing(null);
      if (checked === summary.name) return;
      await core.sessionRename(summary.id, checked);
      const conversation = isConversation(summary) ? conversationStore.withImageThread(summary.id) : null;
      if (conversation) conversationStore.rename(conversation.id, checked);
      await refresh();
    });

  const remove = (summary: SessionSummary) =>
    act(summary.id, async () => {
      setDeleting(null);
      const removed = await core.sessionDelete(summary.id);
      // The pictures kept for the task's draft go with it; a failure there does not undo the deletion.
      if (removed) forgetTaskDraftImages(invoke, localStorage, summary.id).catch((failure) => console.warn('delete_recovery_images:', errorText(failure)));
      // So do the pictures of its sent messages, and its entry of the image history (else the core would
      // write the session file of an image thread again at the next save).
      if (removed) forgetTaskImages(summary.id);
      // An image conversation's session is the conversation: it goes from the chat's list too.
      const conversation = removed && isConversation(summary) ? conversationStore.withImageThread(summary.id) : null;
      if (conversation) await conversationStore.remove(conversation.id);
      if (removed) setList((items) => items?.filter((item) => item.id !== summary.id) ?? items);
      await refresh();
    });

  const shown = list ? filterSummaries(list, query) : [];
  const now = Date.now();
  return (
    <div className="page history" data-testid="history">
      <header className="page-header history-header">
        <div>
          <h1>历史任务</h1>
          <p className="muted">以前的任务和图片对话保存在这里，可以继续、重命名或删除。</p>
        </div>
        <button className="button button-small" onClick={() => void refresh()} disabled={loading}>
          {loading ? '正在加载…' : '刷新'}
        </button>
      </header>
      <input
        className="history-filter"
        type="search"
        aria-label="筛选历史任务"
        placeholder="按名称、内容或项目筛选"
        value={query}
        onChange={(event) => setQuery(event.target.value)}
      />
      {error && <div className="banner banner-error history-error" role="alert">{error}</div>}
      {list === null ? (
        <p className="muted history-note" data-testid="history-loading">{loading ? '正在加载历史任务…' : ''}</p>
      ) : list.length === 0 ? (
        <div className="empty empty-inline">
          <h2>还没有历史任务</h2>
          <p>完成或关闭的任务会出现在这里。</p>
        </div>
      ) : shown.length === 0 ? (
        <p className="muted history-note">没有符合条件的任务。</p>
      ) : (
        groupByDay(shown, now).map((group) => (
          <section key={group.key} className="history-group">
            <h2 className="history-day">{group.label}</h2>
            <ul className="history-list">
              {group.items.map((summary) => (
                <li key={summary.path} className="history-row" data-testid="history-row" data-kind={isConversation(summary) ? 'conversation' : 'task'}>
                  <div className="history-text">
                    {editing === summary.id ? (
                      <RenameField
                        initial={summary.name ?? sessionTitle(summary)}
                        onSave={(name) => void rename(summary, name)}
                        onCancel={() => setEditing(null)}
                      />
                    ) : (
                      <div className="history-name">
                        {isConversation(summary) && <span className="history-kind">图片对话</span>}
                        {sessionTitle(summary)}
                      </div>
                    )}
                    <div className="history-preview">{summary.preview}</div>
                    <div className="history-meta">
                      {/* An image conversation's folder is the data folder's images folder, nothing the user chose. */}
                      {isConversation(summary) ? (
                        <span>对话</span>
                      ) : (
                        <span title={summary.cwd}>{summary.cwd ? folderName(summary.cwd) : '独立工作区'}</span>
                      )}
                      {summary.updatedAt !== null && <span> · {relativeTime(summary.updatedAt, now)}</span>}
                    </div>
                  </div>
                  <div className="history-actions">
                    <button className="button button-small button-quiet" disabled={busy !== null} onClick={() => setEditing(summary.id)}>
                      重命名
                    </button>
                    <button className="button button-small button-quiet" disabled={busy !== null} onClick={() => setDeleting(summary)}>
                      删除
                    </button>
                    {isConversation(summary) ? (
                      <button className="button button-small button-primary" disabled={busy !== null} onClick={() => void openConversation(summary)}>
                        打开对话
                      </button>
                    ) : (
                      <button className="button button-small button-primary" disabled={busy !== null} onClick={() => void resume(summary)}>
                        继续
                      </button>
                    )}
                  </div>
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
      {deleting && (
        <ConfirmDialog
          title={isConversation(deleting) ? '删除这个图片对话？' : '删除这个任务？'}
          body={
            isConversation(deleting)
              ? `“${sessionTitle(deleting)}”的对话和其中的图片记录都会被删除，且无法恢复。`
              : `“${sessionTitle(deleting)}”的会话文件、附件和任务生成的图片都会被删除，且无法恢复。`
          }
          confirm="删除"
          onConfirm={() => void remove(deleting)}
          onCancel={() => setDeleting(null)}
        />
      )}
    </div>
  );
}

function RenameField({ initial, onSave, onCancel }: { initial: string; onSave: (name: string) => void; onCancel: () => void }) {
  const [value, setValue] = useState(initial);
  const valid = checkSessionName(value) !== null;
  const keys = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter' && !event.nativeEvent.isComposing) {
      event.preventDefault();
      onSave(value);
    } else if (event.key === 'Escape') {
      onCancel();
    }
  };
  return (
    <div className="history-rename">
      <input aria-label="任务名称" value={value} autoFocus onChange={(event) => setValue(event.target.value)} onKeyDown={keys} aria-invalid={!valid} />
      <button className="button button-small button-primary" onClick={() => onSave(value)}>保存</button>
      <button className="button button-small button-quiet" onClick={onCancel}>取消</button>
      {!valid && <span className="history-rename-hint">{SESSION_NAME_INVALID}</span>}
    </div>
  );
}
