// The design studio: 画面 (a design image from a scene description and reference pictures), 分镜 (storyboard
// text from a creative description) and 视频 (video tasks on the Ark service, followed until they finish).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type MouseEvent } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import { core } from '../core';
import { renderMarkdown } from '../markdown';
import { useAction } from '../hooks/useAction';
import {
  charCount,
  clampDuration,
  durationBounds,
  IMAGE_MODELS,
  IMAGE_PROMPT_LIMIT,
  isFinished,
  MAX_REFERENCE_FILE_BYTES,
  MAX_REFERENCES,
  readVideoTask,
  REFERENCE_FILE_TYPES,
  referenceLabel,
  referenceUrlProblem,
  statusLabel,
  STORYBOARD_PROMPT_LIMIT,
  uploadReferences,
  VIDEO_MODELS,
  VIDEO_PROMPT_LIMIT,
  VIDEO_RATIOS,
  VIDEO_RESOLUTIONS,
  videoPromptFrom,
  type DesignReference,
  type UploadState,
} from '../state/design';
import { type VideoCard } from '../state/designVideos';
import { CloseIcon } from './icons';
import { ImageLightbox, SaveCopyButton } from './ImageViews';
import { designVideoStore } from '../designVideoStore';
import './design.css';

type Tab = 'image' | 'storyboard' | 'video';
const tabs: { tab: Tab; label: string }[] = [
  { tab: 'image', label: '画面' },
  { tab: 'storyboard', label: '分镜' },
  { tab: 'video', label: '视频' },
];

// What the user wrote and got stays while other views show.
const drafts = {
  tab: 'image' as Tab,
  imageModel: IMAGE_MODELS[0]!.id,
  imagePrompt: '',
  imageReferences: [] as DesignReference[],
  imageUrl: null as string | null,
  storyPrompt: '',
  storyboard: null as { text: string; model: string } | null,
  videoModel: VIDEO_MODELS[0]!.id,
  videoPrompt: '',
  videoCutNote: null as string | null,
  ratio: '16:9',
  resolution: '720p',
  duration: 5,
  videoReferences: [] as DesignReference[],
};

function useDraft<K extends keyof typeof drafts>(key: K) {
  const [value, setValue] = useState<(typeof drafts)[K]>(drafts[key]);
  useEffect(() => {
    drafts[key] = value;
  }, [key, value]);
  return [value, setValue] as const;
}

function openExternal(url: string, onError: (text: string) => void) {
  core.openExternalUrl(url).catch((failure) => onError(errorText(failure)));
}

export function DesignView() {
  const [tab, setTab] = useDraft('tab');
  const [videoPrompt, setVideoPrompt] = useDraft('videoPrompt');
  const [cutNote, setCutNote] = useDraft('videoCutNote');
  return (
    <div className="page design" data-testid="design">
      <header className="page-header">
        <h1>设计</h1>
        <p className="muted">用文字和参考图生成画面、分镜和视频。</p>
      </header>
      <div className="design-tabs" role="tablist" aria-label="设计工具">
        {tabs.map(({ tab: id, label }) => (
          <button key={id} role="tab" id={`design-tab-${id}`} aria-selected={tab === id} className={tab === id ? 'on' : ''} onClick={() => setTab(id)}>
            {label}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-labelledby={`design-tab-${tab}`}>
        {tab === 'image' && <ImageTab />}
        {tab === 'storyboard' && (
          <StoryboardTab
            onUseAsVideo={(text) => {
              const cut = videoPromptFrom(text);
              setVideoPrompt(cut.text);
              setCutNote(cut.dropped > 0 ? `分镜较长，已截取前 ${VIDEO_PROMPT_LIMIT} 个字符（省略了 ${cut.dropped} 个字符）` : null);
              setTab('video');
            }}
          />
        )}
        {tab === 'video' && (
          <VideoTab
            prompt={videoPrompt}
            onPrompt={(text) => {
              setVideoPrompt(text);
              setCutNote(null);
            }}
            cutNote={cutNote}
          />
        )}
      </div>
    </div>
  );
}

function Counter({ text, limit }: { text: string; limit: number }) {
  const count = charCount(text.trim());
  return (
    <span className={`design-count${count > limit ? ' over' : ''}`} aria-live="polite">
      {count.toLocaleString('zh-CN')} / {limit.toLocaleString('zh-CN')}
    </span>
  );
}

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.readAsDataURL(file);
  });
}

/** Reference pictures: local files (read as data URLs) or pasted https addresses, at most nine. */
function ReferencePicker({
  references,
  onChange,
  disabled,
  uploads,
  testId,
}: {
  references: DesignReference[];
  onChange: (change: (list: DesignReference[]) => DesignReference[]) => void;
  disabled: boolean;
  uploads?: Record<number, UploadState>;
  testId: string;
}) {
  const input = useRef<HTMLInputElement>(null);
  const [address, setAddress] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const full = references.length >= MAX_REFERENCES;

  const addFiles = async (files: File[]) => {
    setProblem(null);
    const added: DesignReference[] = [];
    for (const file of files) {
      if (references.length + added.length >= MAX_REFERENCES) {
        setProblem(`参考图最多 ${MAX_REFERENCES} 张`);
        break;
      }
      if (!REFERENCE_FILE_TYPES.includes(file.type)) {
        setProblem(`「${file.name}」不是 PNG、JPEG 或 WebP 图片`);
        continue;
      }
      if (file.size > MAX_REFERENCE_FILE_BYTES) {
        setProblem(`「${file.name}」超过 10 MB`);
        continue;
      }
      try {
        added.push({ kind: 'file', name: file.name, dataUrl: await readAsDataUrl(file) });
      } catch (failure) {
        setProblem(`「${file.name}」：${errorText(failure)}`);
      }
    }
    if (added.length > 0) onChange((list) => [...list, ...added].slice(0, MAX_REFERENCES));
  };
  const addAddress = () => {
    const url = address.trim();
    const reason = referenceUrlProblem(url);
    if (reason) {
      setProblem(reason);
      return;
    }
    setProblem(null);
    onChange((list) => (list.length >= MAX_REFERENCES ? list : [...list, { kind: 'url', url }]));
    setAddress('');
  };

  return (
    <div className="design-references" data-testid={testId}>
      <div className="design-references-head">
        <span className="design-label">参考图（{references.length}/{MAX_REFERENCES}）</span>
        <button type="button" className="button button-small" disabled={disabled || full} onClick={() => input.current?.click()}>
          添加本地图片
        </button>
        <input
          ref={input}
          type="file"
          accept={REFERENCE_FILE_TYPES.join(',')}
          multiple
          hidden
          data-testid={`${testId}-file`}
          onChange={(e) => {
            if (e.target.files) void addFiles([...e.target.files]);
            e.target.value = '';
          }}
        />
        <input
          className="design-address"
          type="url"
          placeholder="或粘贴 https:// 图片地址"
          aria-label="参考图地址"
          value={address}
          disabled={disabled || full}
          onChange={(e) => setAddress(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              addAddress();
            }
          }}
        />
        <button type="button" className="button button-small" disabled={disabled || full || address.trim() === ''} onClick={addAddress}>
          添加地址
        </button>
      </div>
      {problem && <p className="form-error" role="alert">{problem}</p>}
      {references.length > 0 && (
        <ul className="design-reference-list">
          {references.map((reference, index) => {
            const upload = uploads?.[index];
            return (
              <li key={index} className="design-reference" data-state={upload?.state ?? 'idle'}>
                <img src={reference.kind === 'file' ? reference.dataUrl : reference.url} alt="" referrerPolicy="no-referrer" />
                <span className="design-reference-text">
                  <span className="design-reference-name" title={referenceLabel(reference)}>{referenceLabel(reference)}</span>
                  <span className="design-reference-state">
                    {upload?.state === 'waiting' && '等待上传'}
                    {upload?.state === 'uploading' && <span className="design-progress" role="progressbar" aria-label="正在上传" />}
                    {upload?.state === 'done' && '已上传'}
                    {upload?.state === 'failed' && <span className="design-reference-error" role="alert">{upload.error}</span>}
                    {!upload && (reference.kind === 'file' ? '本地图片' : '网络地址')}
                  </span>
                </span>
                <button
                  type="button"
                  className="icon-button design-reference-remove"
                  aria-label={`移除参考图 ${index + 1}`}
                  disabled={disabled}
                  onClick={() => onChange((list) => list.filter((_, i) => i !== index))}
                >
                  <CloseIcon />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function ImageTab() {
  const [model, setModel] = useDraft('imageModel');
  const [prompt, setPrompt] = useDraft('imagePrompt');
  const [references, setReferences] = useDraft('imageReferences');
  const [imageUrl, setImageUrl] = useDraft('imageUrl');
  const [large, setLarge] = useState(false);
  const { run, busy, error, setError } = useAction();

  const generate = () =>
    void run(async () => {
      const reply = (await invoke('design_image_generate', {
        model,
        prompt,
        referenceImages: references.map((reference) => (reference.kind === 'file' ? reference.dataUrl : reference.url)),
      })) as { imageUrl?: unknown };
      setImageUrl(typeof reply?.imageUrl === 'string' ? reply.imageUrl : '');
    });

  return (
    <section className="card design-card">
      <label className="field">
        模型
        <select className="select design-select" value={model} disabled={busy} onChange={(e) => setModel(e.target.value)} aria-label="画面模型">
          {IMAGE_MODELS.map((m) => (
            <option key={m.id} value={m.id}>{m.label}</option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="design-label-row">画面描述 <Counter text={prompt} limit={IMAGE_PROMPT_LIMIT} /></span>
        <textarea className="design-text" rows={5} value={prompt} onChange={(e) => setPrompt(e.target.value)} placeholder="描述想要的画面：主体、场景、光线、风格……" aria-label="画面描述" />
      </label>
      <ReferencePicker references={references} onChange={(change) => setReferences(change)} disabled={busy} testId="image-references" />
      <div className="design-actions">
        <button className="button button-primary" disabled={busy} onClick={generate}>{busy ? '正在生成…' : '生成'}</button>
      </div>
      {error && <p className="form-error" role="alert" data-testid="image-error">{error}</p>}
      {imageUrl !== null && (
        <figure className="design-result" data-testid="image-result">
          {imageUrl ? (
            <button type="button" className="design-result-open" onClick={() => setLarge(true)} title="放大查看">
              <img src={imageUrl} alt="生成的画面" referrerPolicy="no-referrer" />
            </button>
          ) : (
            <p className="muted">服务返回了空的图片地址</p>
          )}
          <figcaption className="image-actions">
            <button className="button button-small" disabled={!imageUrl} onClick={() => setLarge(true)}>放大</button>
            {imageUrl && <SaveCopyButton imageDataUrl={imageUrl} />}
            <button className="button button-small" disabled={!imageUrl} onClick={() => openExternal(imageUrl, setError)}>在浏览器中打开</button>
          </figcaption>
        </figure>
      )}
      {large && imageUrl && <ImageLightbox src={imageUrl} onClose={() => setLarge(false)} />}
    </section>
  );
}

function StoryboardTab({ onUseAsVideo }: { onUseAsVideo: (text: string) => void }) {
  const [prompt, setPrompt] = useDraft('storyPrompt');
  const [storyboard, setStoryboard] = useDraft('storyboard');
  const { run, busy, error, setError } = useAction();
  const html = useMemo(() => (storyboard ? renderMarkdown(storyboard.text) : ''), [storyboard]);

  const complete = () =>
    void run(async () => {
      const reply = (await invoke('design_storyboard_complete', { prompt })) as { text?: unknown; model?: unknown };
      setStoryboard({ text: typeof reply?.text === 'string' ? reply.text : '', model: typeof reply?.model === 'string' ? reply.model : '' });
    });
  // Links in the storyboard open in the system browser; nothing navigates the window.
  const onClick = (event: MouseEvent<HTMLDivElement>) => {
    const link = (event.target as HTMLElement).closest('a');
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute('href');
    if (href && /^https?:/i.test(href)) openExternal(href, setError);
  };

  return (
    <section className="card design-card">
      <label className="field">
        <span className="design-label-row">创作描述 <Counter text={prompt} limit={STORYBOARD_PROMPT_LIMIT} /></span>
        <textarea className="design-text" rows={6} value={prompt} onChange={(e) => setPrompt(e.target.value)} placeholder="故事、人物、节奏和想要的镜头感" aria-label="创作描述" />
      </label>
      <div className="design-actions">
        <button className="button button-primary" disabled={busy} onClick={complete}>{busy ? '正在生成…' : '生成分镜'}</button>
      </div>
      {error && <p className="form-error" role="alert" data-testid="storyboard-error">{error}</p>}
      {storyboard && (
        <div className="design-storyboard" data-testid="storyboard">
          <div className="design-storyboard-head">
            <span className="muted" data-testid="storyboard-model">由 {storyboard.model} 生成</span>
            <button className="button button-small" disabled={busy || storyboard.text.trim() === ''} onClick={() => onUseAsVideo(storyboard.text)}>用作视频描述</button>
          </div>
          <div className="markdown" onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />
        </div>
      )}
    </section>
  );
}

function VideoTab({ prompt, onPrompt, cutNote }: { prompt: string; onPrompt: (text: string) => void; cutNote: string | null }) {
  const [model, setModel] = useDraft('videoModel');
  const [ratio, setRatio] = useDraft('ratio');
  const [resolution, setResolution] = useDraft('resolution');
  const [duration, setDuration] = useDraft('duration');
  const [references, setReferences] = useDraft('videoReferences');
  const [uploads, setUploads] = useState<Record<number, UploadState>>({});
  const { run, busy, error } = useAction();
  const cards = useSyncExternalStore(designVideoStore.subscribe, designVideoStore.getSnapshot);
  const bounds = durationBounds(model);

  const create = () =>
    void run(async () => {
      setUploads({});
      const uploaded = await uploadReferences(
        references,
        (dataUrl) => invoke('design_reference_upload', { dataUrl }),
        (index, state) => setUploads((all) => ({ ...all, [index]: state })),
        errorText,
      );
      if ('error' in uploaded) return uploaded.error;
      const task = readVideoTask(
        await invoke('design_video_create', { model, prompt, ratio, resolution, duration, referenceImages: uploaded.urls }),
      );
      designVideoStore.add(task, { model, prompt: prompt.trim() });
      return null;
    });

  return (
    <>
      <section className="card design-card">
        <div className="design-row">
          <label className="field">
            模型
            <select
              className="select design-select"
              aria-label="视频模型"
              value={model}
              disabled={busy}
              onChange={(e) => {
                setModel(e.target.value);
                setDuration((seconds) => clampDuration(e.target.value, seconds));
              }}
            >
              {VIDEO_MODELS.map((m) => (
                <option key={m.id} value={m.id}>{m.label}</option>
              ))}
            </select>
          </label>
          <label className="field">
            分辨率
            <select className="select design-select" aria-label="分辨率" value={resolution} disabled={busy} onChange={(e) => setResolution(e.target.value)}>
              {VIDEO_RESOLUTIONS.map((r) => (
                <option key={r} value={r}>{r}</option>
              ))}
            </select>
          </label>
          <label className="field design-duration">
            <span>时长 <strong data-testid="duration-value">{duration} 秒</strong></span>
            {/* A new slider for new bounds: the browser clamps the old one's value behind React's back. */}
            <input
              key={bounds.max}
              type="range"
              aria-label="时长（秒）"
              min={bounds.min}
              max={bounds.max}
              step={1}
              value={duration}
              disabled={busy}
              onChange={(e) => setDuration(clampDuration(model, Number(e.target.value)))}
            />
            <span className="design-hint">{bounds.min}–{bounds.max} 秒</span>
          </label>
        </div>
        <div className="field">
          画面比例
          <div className="design-ratios" role="radiogroup" aria-label="画面比例">
            {VIDEO_RATIOS.map((r) => (
              <button key={r} type="button" role="radio" aria-checked={ratio === r} className={ratio === r ? 'on' : ''} disabled={busy} onClick={() => setRatio(r)}>
                {r}
              </button>
            ))}
          </div>
        </div>
        <label className="field">
          <span className="design-label-row">视频描述 <Counter text={prompt} limit={VIDEO_PROMPT_LIMIT} /></span>
          <textarea className="design-text" rows={5} value={prompt} onChange={(e) => onPrompt(e.target.value)} placeholder="镜头里发生什么、怎么运动、什么氛围" aria-label="视频描述" />
        </label>
        {cutNote && <p className="form-notice" data-testid="video-cut-note">{cutNote}</p>}
        <ReferencePicker
          references={references}
          onChange={(change) => {
            setUploads({});
            setReferences(change);
          }}
          disabled={busy}
          uploads={uploads}
          testId="video-references"
        />
        <p className="design-hint">本地图片会在创建任务前上传，上传后的地址 10 分钟内有效。</p>
        <div className="design-actions">
          <button className="button button-primary" disabled={busy} onClick={create}>{busy ? '正在提交…' : '生成视频'}</button>
        </div>
        {error && <p className="form-error" role="alert" data-testid="video-error">{error}</p>}
      </section>
      {cards.length > 0 && (
        <section className="design-cards" aria-label="视频任务">
          {cards.map((card) => (
            <VideoTaskCard key={card.taskId} card={card} />
          ))}
        </section>
      )}
    </>
  );
}

function VideoTaskCard({ card }: { card: VideoCard }) {
  const [openError, setOpenError] = useState<string | null>(null);
  const finished = isFinished(card.status);
  const label = VIDEO_MODELS.find((m) => m.id === card.model)?.label ?? card.model;
  return (
    <article className="card design-task" data-testid="video-task" data-task={card.taskId} data-status={card.status}>
      <header className="design-task-head">
        <span className={`design-status design-status-${card.status}`} data-testid="video-status">{statusLabel(card.status)}</span>
        <span className="design-task-model">{label}</span>
        <span className="design-task-id muted" title="任务标识">{card.taskId}</span>
        {(finished || card.error) && (
          <button className="icon-button" aria-label="移除任务卡片" onClick={() => designVideoStore.dismiss(card.taskId)}>
            <CloseIcon />
          </button>
        )}
      </header>
      {card.prompt && <p className="design-task-prompt">{card.prompt}</p>}
      {card.status === 'succeeded' && card.videoUrl && (
        <video className="design-video" src={card.videoUrl} controls playsInline preload="metadata" data-testid="video-player" />
      )}
      {card.status === 'succeeded' && !card.videoUrl && <p className="muted">服务没有给出视频地址</p>}
      {!finished && !card.error && <p className="muted design-task-wait">正在等待生成结果…</p>}
      {card.error && (
        <p className="form-error" role="alert" data-testid="video-task-error">
          {card.error}{' '}
          <button className="link" onClick={() => designVideoStore.retry(card.taskId)}>重新查询</button>
        </p>
      )}
      {card.cancelNote && <p className="form-error" role="status" data-testid="video-cancel-note">{card.cancelNote}</p>}
      {openError && <p className="form-error" role="alert">{openError}</p>}
      <footer className="design-task-actions">
        {!finished && (
          <button className="button button-small" disabled={card.cancelling} onClick={() => void designVideoStore.cancel(card.taskId)}>
            {card.cancelling ? '正在取消…' : '取消'}
          </button>
        )}
        {card.status === 'succeeded' && card.videoUrl && (
          <button className="button button-small" onClick={() => openExternal(card.videoUrl!, setOpenError)}>在浏览器中打开</button>
        )}
      </footer>
    </article>
  );
}
