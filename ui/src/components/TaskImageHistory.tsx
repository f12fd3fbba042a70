// A task's pictures across restarts. The pictures of every message sent to the agent are kept as recovery
// references in the task's entry of the image history (the durable state); its image requests are there too,
// with their saved images' paths. When the task shows again in a window that did not see them (after a
// restart or a reload), they show above its timeline: the sent pictures read back with
// `load_recovery_images`, the generated ones with `load_generated_image`. A picture whose file is gone shows
// the core's text in its place.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import {
  cacheRecoveryImages,
  earlierItems,
  finishTurn,
  forgetThread,
  recordSentImages,
  restoreRecoveryImages,
  type EarlierItem,
  type ImageTurn,
  type RestoredImage,
  type TaskDraftImages,
} from '../state/images';
import type { TaskState } from '../state/tasks';
import { changeImageHistory, ImageTurnView, useImageHistory } from './ImageViews';

/** The draft of each task shown in this window: a sent draft hands its pictures' references to the message. */
export const liveTaskDrafts = new Map<string, TaskDraftImages>();

// Why a task's sent pictures could not be kept, by task, for its panel.
const keepFailures = new Map<string, string>();
const failureListeners = new Set<() => void>();
function setKeepFailure(taskId: string, text: string | null) {
  if ((keepFailures.get(taskId) ?? null) === text) return;
  if (text === null) keepFailures.delete(taskId);
  else keepFailures.set(taskId, text);
  for (const listener of [...failureListeners]) listener();
}
const subscribeFailures = (listener: () => void) => {
  failureListeners.add(listener);
  return () => void failureListeners.delete(listener);
};

export function useKeepFailure(taskId: string): string | null {
  return useSyncExternalStore(subscribeFailures, () => keepFailures.get(taskId) ?? null);
}

/**
 * Keeps the pictures of a message sent to a task: the draft's references when the draft holds them (no second
 * copy), else new ones; then the message goes into the task's history entry.
 */
export async function keepSentImages(task: TaskState, sent: { requestId: string; text: string; images: string[] }): Promise<void> {
  if (sent.images.length === 0) return;
  try {
    // Taken at once, before the emptied composer tells the draft its pictures are gone.
    const draft = liveTaskDrafts.get(task.id);
    const references = await (draft ? draft.take(sent.images) : cacheRecoveryImages(invoke, sent.images));
    changeImageHistory((history) =>
      recordSentImages(history, task.id, {
        requestId: sent.requestId, text: sent.text, references, title: task.title, workspace: task.runtime?.cwd ?? task.folder, now: Date.now(),
      }),
    );
    setKeepFailure(task.id, null);
  } catch (failure) {
    setKeepFailure(task.id, errorText(failure));
  }
}

/** A deleted task's entry leaves the history, and the files of its kept pictures are deleted. */
export function forgetTaskImages(taskId: string) {
  changeImageHistory((history) => forgetThread(history, taskId).history);
}

function useEarlierItems(task: TaskState, shownCalls: string[]): EarlierItem[] {
  const requestIds = task.items.flatMap((item) => (item.kind === 'user' && item.requestId !== '' ? [item.requestId] : []));
  return useEarlierThreadItems(task.id, requestIds, shownCalls);
}

/** The recorded messages of an image thread that this window does not show (they came before a restart). */
export function useEarlierThreadItems(threadId: string, shownRequests: string[], shownCalls: string[]): EarlierItem[] {
  const history = useImageHistory();
  const requestIds = shownRequests.join('\n');
  const callIds = shownCalls.join('\n');
  return useMemo(
    () => earlierItems(history[threadId], { requestIds: new Set(requestIds.split('\n')), callIds: new Set(callIds.split('\n')) }),
    [history, threadId, requestIds, callIds],
  );
}

/** What the task showed before this window knew it; nothing when the window has seen it all. */
export function EarlierTaskImages({ task, shownCalls, onOpen }: { task: TaskState; shownCalls: string[]; onOpen: (src: string) => void }) {
  const items = useEarlierItems(task, shownCalls);
  if (items.length === 0) return null;
  return (
    <section className="messages task-earlier" data-testid="task-earlier" aria-label="之前的图片">
      <div className="task-earlier-head">之前的图片</div>
      {items.map((item) => (item.kind === 'sent' ? <EarlierSent key={item.id} item={item} onOpen={onOpen} /> : <EarlierImage key={item.id} item={item} onOpen={onOpen} />))}
    </section>
  );
}

function EarlierSent({ item, onOpen }: { item: Extract<EarlierItem, { kind: 'sent' }>; onOpen: (src: string) => void }) {
  const [restored, setRestored] = useState<RestoredImage[] | null>(null);
  const references = item.references.join('\n');
  useEffect(() => {
    let gone = false;
    void restoreRecoveryImages(invoke, references.split('\n'), errorText).then((list) => !gone && setRestored(list));
    return () => {
      gone = true;
    };
  }, [references]);
  return (
    <div className="msg-user task-user" data-testid="earlier-sent">
      <div className="msg-images">
        {restored === null
          ? item.references.map((reference) => <span key={reference} className="task-earlier-loading" aria-label="正在读取图片" />)
          : restored.map((image, i) =>
              image.src !== null ? (
                <button key={`${i}:${image.reference}`} className="task-earlier-picture" onClick={() => onOpen(image.src)} aria-label="查看大图">
                  <img src={image.src} alt={`附图 ${i + 1}`} data-testid="earlier-image" />
                </button>
              ) : (
                <span key={`${i}:${image.reference}`} className="task-earlier-missing" role="alert">{image.error}</span>
              ),
            )}
      </div>
      {item.text && <div className="bubble">{item.text}</div>}
    </div>
  );
}

export function EarlierImage({ item, onOpen }: { item: Extract<EarlierItem, { kind: 'image' }>; onOpen: (src: string) => void }) {
  const path = item.outcome && 'path' in item.outcome ? item.outcome.path : null;
  const [loaded, setLoaded] = useState<{ src: string } | { error: string } | null>(null);
  useEffect(() => {
    if (path === null) return;
    let gone = false;
    invoke('load_generated_image', { path }).then(
      (src) => !gone && setLoaded({ src }),
      (failure) => !gone && setLoaded({ error: errorText(failure) }),
    );
    return () => {
      gone = true;
    };
  }, [path]);
  const base: ImageTurn = {
    callId: item.callId, threadId: '', prompt: item.prompt, size: item.size, quality: item.quality, referenceCount: item.referenceCount,
    after: 0, status: 'waiting', image: null, error: null,
  };
  let turn: ImageTurn | null = null;
  if (item.outcome && 'error' in item.outcome) turn = finishTurn(base, { error: item.outcome.error });
  else if (loaded && 'error' in loaded) turn = finishTurn(base, { error: loaded.error });
  else if (loaded && path !== null) turn = finishTurn(base, { image: { imageDataUrl: loaded.src, path, size: item.size, quality: item.quality } });
  if (turn) return <ImageTurnView turn={turn} onStop={async () => undefined} onOpen={onOpen} />;
  return (
    <div className="image-turn" data-status="earlier" data-call={item.callId}>
      <div className="msg msg-user">
        <div className="bubble">{item.prompt}</div>
      </div>
      <div className="image-result">
        {path !== null ? <span className="task-earlier-loading" aria-label="正在读取图片" /> : <div className="answer-meta">这次生成没有结果</div>}
      </div>
    </div>
  );
}
