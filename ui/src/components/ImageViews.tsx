// Image generation on screen: the composer's "图片" mode, the image turns of a chat or task thread (waiting,
// stopped, failed, the image with its save-copy button), and the gallery of a thread's generated images.
import { useEscape } from '../hooks/useEscape';
import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import { durableStore } from '../durableStore';
import {
  deleteRecoveryImages,
  droppedReferences,
  finishTurn,
  IMAGE_HISTORY_KEY,
  IMAGE_QUALITIES,
  IMAGE_SIZES,
  imageThreads,
  ImageGenerations,
  MAX_REFERENCE_IMAGES,
  readImageHistory,
  recordImageOutcome,
  recordImageRequest,
  type ImageHistory,
  type ImageOptions,
  type ImageTurn,
} from '../state/images';
import { CloseIcon, ImageIcon, StopIcon } from './icons';
import './images.css';

export const imageGenerations = new ImageGenerations(invoke);

// The image turns of every thread of this window, so a task keeps its turns while another view shows.
const turnsByThread = new Map<string, ImageTurn[]>();
const turnListeners = new Set<() => void>();
const noTurns: ImageTurn[] = [];
function changeTurns(threadId: string, change: (turns: ImageTurn[]) => ImageTurn[]) {
  turnsByThread.set(threadId, change(turnsByThread.get(threadId) ?? []));
  for (const listener of [...turnListeners]) listener();
}
const subscribeTurns = (listener: () => void) => {
  turnListeners.add(listener);
  return () => void turnListeners.delete(listener);
};

export function useImageMode() {
  const [on, setOn] = useState(false);
  const [options, setOptions] = useState<ImageOptions>({ size: 'auto', quality: 'auto' });
  return { on, setOn, options, setOptions };
}

/** The mode switch and, while it is on, the size, the quality and the reference count. */
export function ImageModeTools({ mode, references }: { mode: ReturnType<typeof useImageMode>; references: number }) {
  return (
    <>
      <button className={`chip${mode.on ? ' on' : ''}`} onClick={() => mode.setOn((on) => !on)} aria-pressed={mode.on} title="生成图片">
        <ImageIcon /> 图片
      </button>
      {mode.on && (
        <>
          <select className="select image-option" aria-label="图片尺寸" value={mode.options.size} onChange={(e) => mode.setOptions((o) => ({ ...o, size: e.target.value }))}>
            {IMAGE_SIZES.map((s) => <option key={s.value} value={s.value}>{s.label}</option>)}
          </select>
          <select className="select image-option" aria-label="图片质量" value={mode.options.quality} onChange={(e) => mode.setOptions((o) => ({ ...o, quality: e.target.value }))}>
            {IMAGE_QUALITIES.map((q) => <option key={q.value} value={q.value}>质量 {q.label}</option>)}
          </select>
          <span className="image-ref-count" data-testid="reference-count">参考图 {references}/{MAX_REFERENCE_IMAGES}</span>
        </>
      )}
    </>
  );
}

/**
 * Changes the image history in the durable state. Recovery references the change lets go of (a deleted task,
 * turns or threads that gave way to the bound) have their files deleted, once the change has met the stored
 * history (a change made before the durable state has loaded is applied to it when it arrives).
 */
export function changeImageHistory(change: (history: ImageHistory) => ImageHistory) {
  durableStore.update(
    IMAGE_HISTORY_KEY,
    (text) => {
      const before = readImageHistory(parseHistoryText(text));
      const after = change(before);
      return after === before ? text : JSON.stringify(after);
    },
    (beforeText, afterText) => {
      const dropped = droppedReferences(readImageHistory(parseHistoryText(beforeText)), readImageHistory(parseHistoryText(afterText)));
      if (dropped.length > 0) deleteRecoveryImages(invoke, dropped).catch((failure) => console.warn('delete_recovery_images:', errorText(failure)));
    },
  );
}

function parseHistoryText(text: string | null): unknown {
  try {
    return text === null ? {} : JSON.parse(text);
  } catch {
    return {};
  }
}

/** The image history in the durable state, read again only when its text changes. */
export function useImageHistory(): ImageHistory {
  const text = useSyncExternalStore(durableStore.subscribe, () => durableStore.get(IMAGE_HISTORY_KEY));
  return useMemo(() => readImageHistory(parseHistoryText(text)), [text]);
}

/** The image turns of one thread and the way to ask for more. */
export function useImageThread(threadId: string) {
  const turns = useSyncExternalStore(subscribeTurns, () => turnsByThread.get(threadId) ?? noTurns);
  const running = useSyncExternalStore(imageGenerations.subscribe, () => imageGenerations.runningCall(threadId));
  const generate = useCallback(
    async (request: { prompt: string; referenceImages: string[]; options: ImageOptions; after: number; workspace: string | null }) => {
      const { callId, started, done } = imageGenerations.start(threadId, { prompt: request.prompt, referenceImages: request.referenceImages, ...request.options });
      if (!started) return;
      const turn: ImageTurn = {
        callId, threadId, prompt: request.prompt, ...request.options, referenceCount: request.referenceImages.length,
        after: request.after, status: 'waiting', image: null, error: null,
      };
      changeTurns(threadId, (list) => [...list, turn]);
      changeImageHistory((history) =>
        recordImageRequest(history, threadId, {
          callId, prompt: request.prompt, ...request.options, referenceCount: turn.referenceCount, workspace: request.workspace, now: Date.now(), after: request.after,
        }),
      );
      let outcome: { image: NonNullable<ImageTurn['image']> } | { error: string };
      try {
        outcome = { image: await done };
      } catch (failure) {
        outcome = { error: errorText(failure) };
      }
      changeTurns(threadId, (list) => list.map((t) => (t.callId === callId ? finishTurn(t, outcome) : t)));
      changeImageHistory((history) =>
        recordImageOutcome(history, threadId, callId, 'image' in outcome ? { path: outcome.image.path } : { error: outcome.error }, Date.now()),
      );
    },
    [threadId],
  );
  const stop = useCallback(() => imageGenerations.stop(threadId), [threadId]);
  return { turns, running, generate, stop, finished: turns.filter((t) => t.status !== 'waiting').length };
}

/**
 * A picture's bytes as a PNG data URL: a data URL as it is; an image of another origin drawn once (which its
 * server must allow, or the page may not read the drawing).
 */
export async function imageAsDataUrl(src: string): Promise<string> {
  if (src.startsWith('data:')) return src;
  const unreadable = '无法读取这张图片的内容，请在浏览器中打开后保存';
  const image = new Image();
  image.crossOrigin = 'anonymous';
  image.referrerPolicy = 'no-referrer';
  image.src = src;
  try {
    await image.decode();
  } catch {
    throw new Error(unreadable);
  }
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const drawing = canvas.getContext('2d');
  if (!drawing) throw new Error(unreadable);
  drawing.drawImage(image, 0, 0);
  try {
    return canvas.toDataURL('image/png');
  } catch {
    throw new Error(unreadable);
  }
}

/** Asks where to put a copy (the save dialog) and writes it there; answers what to show, or null. */
async function saveCopy(source: string): Promise<{ ok: boolean; text: string } | null> {
  try {
    const imageDataUrl = await imageAsDataUrl(source);
    const destination = await invoke('plugin:dialog|save', {
      options: { title: '保存图片副本', defaultPath: `图片-${new Date().toISOString().slice(0, 10)}.png`, filters: [{ name: 'PNG 图片', extensions: ['png'] }] },
    });
    if (typeof destination !== 'string' || destination === '') return null;
    await invoke('save_image_copy', { imageDataUrl, destination });
    return { ok: true, text: `已保存到 ${destination}` };
  } catch (failure) {
    return { ok: false, text: errorText(failure) };
  }
}

export function SaveCopyButton({ imageDataUrl }: { imageDataUrl: string }) {
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  return (
    <span className="image-save">
      <button
        className="button button-small"
        disabled={busy}
        onClick={async () => {
          setBusy(true);
          setNote(null);
          setNote(await saveCopy(imageDataUrl));
          setBusy(false);
        }}
      >
        保存副本
      </button>
      {note && <span className={note.ok ? 'image-note' : 'form-error inline'} role={note.ok ? 'status' : 'alert'}>{note.text}</span>}
    </span>
  );
}

/** One image request in a timeline: the prompt, then the wait with its stop button, the image or the failure. */
export function ImageTurnView({ turn, onStop, onOpen }: { turn: ImageTurn; onStop: () => Promise<unknown>; onOpen: (src: string) => void }) {
  const [stopError, setStopError] = useState<string | null>(null);
  const stop = () => {
    setStopError(null);
    onStop().catch((failure) => setStopError(errorText(failure)));
  };
  const options = [
    IMAGE_SIZES.find((s) => s.value === turn.size)?.label ?? turn.size,
    `质量 ${IMAGE_QUALITIES.find((q) => q.value === turn.quality)?.label ?? turn.quality}`,
    ...(turn.referenceCount > 0 ? [`${turn.referenceCount} 张参考图`] : []),
  ];
  return (
    <div className="image-turn" data-status={turn.status} data-call={turn.callId}>
      <div className="msg msg-user">
        <div className="bubble">{turn.prompt}</div>
      </div>
      <div className="image-result">
        <div className="image-meta">生成图片 · {options.join(' · ')}</div>
        {turn.status === 'waiting' && (
          <div className="image-waiting" role="status">
            <span className="image-spinner" aria-hidden="true" /> 正在生成图片…
            <button className="button button-small" onClick={stop}><StopIcon /> 停止</button>
            {stopError && <span className="form-error inline" role="alert">{stopError}</span>}
          </div>
        )}
        {turn.status === 'done' && turn.image && (
          <>
            <button className="image-frame" onClick={() => onOpen(turn.image!.imageDataUrl)} aria-label="查看大图">
              <img src={turn.image.imageDataUrl} alt={turn.prompt} data-testid="generated-image" />
            </button>
            <div className="image-actions"><SaveCopyButton imageDataUrl={turn.image.imageDataUrl} /></div>
          </>
        )}
        {turn.status === 'stopped' && <div className="answer-meta" role="status">{turn.error}</div>}
        {turn.status === 'error' && <div className="answer-error" role="alert">{turn.error}</div>}
      </div>
    </div>
  );
}

/** The image large, over the page; Escape or a click outside closes it. */
export function ImageLightbox({ src, onClose }: { src: string; onClose: () => void }) {
  useEscape(onClose);
  return (
    <div className="image-lightbox" role="dialog" aria-label="图片" onClick={onClose}>
      <div className="image-lightbox-body" onClick={(e) => e.stopPropagation()}>
        <img src={src} alt="大图" data-testid="lightbox-image" />
        <div className="image-actions">
          <SaveCopyButton imageDataUrl={src} />
          <button className="button button-small button-quiet" onClick={onClose} aria-label="关闭"><CloseIcon /> 关闭</button>
        </div>
      </div>
    </div>
  );
}

type Thumb = { src: string; error: null } | { src: null; error: string };

/** A thread's generated images: listed on open and whenever `version` changes, loaded one by one, newest last. */
export function ImageGallery({ threadId, version }: { threadId: string; version: number }) {
  const [paths, setPaths] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [thumbs, setThumbs] = useState<Record<string, Thumb>>({});
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    setError(null);
    (async () => {
      let listed: string[];
      try {
        const value = await invoke('list_generated_images', { threadId });
        listed = Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];
      } catch (failure) {
        if (!gone) setError(errorText(failure));
        return;
      }
      if (gone) return;
      setPaths(listed);
      for (const path of listed) {
        let thumb: Thumb;
        try {
          thumb = { src: await invoke('load_generated_image', { path }), error: null };
        } catch (failure) {
          thumb = { src: null, error: errorText(failure) };
        }
        if (gone) return;
        setThumbs((all) => ({ ...all, [path]: thumb }));
      }
    })();
    return () => {
      gone = true;
    };
  }, [threadId, version]);
  return (
    <div className="image-gallery" data-testid="image-gallery">
      {error && <div className="banner banner-error" role="alert">{error}</div>}
      {paths !== null && paths.length === 0 && !error && <p className="muted">这个任务还没有生成图片。</p>}
      {paths === null && !error && <p className="muted">正在读取图片…</p>}
      <div className="image-grid">
        {(paths ?? []).map((path) => {
          const thumb = thumbs[path];
          return (
            <div className="image-thumb" key={path} title={path}>
              {thumb?.src ? (
                <button onClick={() => setOpen(thumb.src)} aria-label="查看大图"><img src={thumb.src} alt="生成的图片" data-testid="gallery-image" /></button>
              ) : thumb?.error ? (
                <span className="image-thumb-error" role="alert">{thumb.error}</span>
              ) : (
                <span className="image-spinner" aria-label="正在加载" />
              )}
            </div>
          );
        })}
      </div>
      {open && <ImageLightbox src={open} onClose={() => setOpen(null)} />}
    </div>
  );
}

/** The gallery beside a chat or a task: the current thread, or any thread of the image history. */
export function GalleryPanel({ threadId, version, onClose }: { threadId: string; version: number; onClose: () => void }) {
  const history = useImageHistory();
  const threads = useMemo(() => imageThreads(history), [history]);
  const [chosen, setChosen] = useState<string | null>(null);
  // The current thread first; one without images yet gives way to the latest thread that has some.
  const shown = chosen ?? (threads.some((t) => t.threadId === threadId) || threads.length === 0 ? threadId : threads[0]!.threadId);
  const choices = threads.some((t) => t.threadId === threadId) ? threads : [{ threadId, title: '当前任务', updatedAt: 0 }, ...threads];
  useEscape(onClose);
  return (
    <aside className="gallery-panel" aria-label="图库">
      <header className="gallery-header">
        <h2>图库</h2>
        <button className="icon-button" onClick={onClose} aria-label="关闭图库" title="关闭图库"><CloseIcon /></button>
      </header>
      {choices.length > 1 && (
        <select className="select gallery-thread" aria-label="图片任务" value={shown} onChange={(e) => setChosen(e.target.value)}>
          {choices.map((t) => <option key={t.threadId} value={t.threadId}>{t.threadId === threadId ? `当前 · ${t.title}` : t.title}</option>)}
        </select>
      )}
      <ImageGallery threadId={shown} version={shown === threadId ? version : 0} />
    </aside>
  );
}
