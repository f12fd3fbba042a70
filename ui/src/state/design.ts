// The design studio: design images, storyboards and video tasks on the Ark service. The limits and texts the
// core checks are repeated here only to guide the user; the core's answer always decides.
import type { DesignVideoTask } from '../generated/commands';
export type { DesignVideoTask };

export interface ModelChoice {
  id: string;
  label: string;
}

export const IMAGE_MODELS: ModelChoice[] = [
  { id: 'seedream-5-0-pro', label: 'Seedream 5.0 Pro' },
  { id: 'seedream-5-0-260128', label: 'Seedream 5.0' },
];

export const VIDEO_MODELS: ModelChoice[] = [
  { id: 'doubao-seedance-2-5-260628', label: 'Seedance 2.5' },
  { id: 'doubao-seedance-2-0-260128', label: 'Seedance 2.0' },
  { id: 'doubao-seedance-2-0-fast-260128', label: 'Seedance 2.0 Fast' },
  { id: 'doubao-seedance-2-0-mini-260615', label: 'Seedance 2.0 Mini' },
];

export const VIDEO_RATIOS = ['16:9', '9:16', '1:1', '4:3', '3:4', '21:9'] as const;
export const VIDEO_RESOLUTIONS = ['480p', '720p', '1080p'] as const;

export const IMAGE_PROMPT_LIMIT = 12000;
export const STORYBOARD_PROMPT_LIMIT = 8000;
export const VIDEO_PROMPT_LIMIT = 2000;
export const MAX_REFERENCES = 9;
/** A local picture is read whole into the page; the core takes at most 10 MiB of one picture anyway. */
export const MAX_REFERENCE_FILE_BYTES = 10 * 1024 * 1024;
export const REFERENCE_FILE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];

/** Characters as the core counts them: Unicode scalar values. */
export function charCount(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

/** The durations a video model takes, in seconds: Seedance 2.5 models (ids containing "2-5") up to 30. */
export function durationBounds(model: string): { min: number; max: number } {
  return { min: 4, max: model.includes('2-5') ? 30 : 15 };
}

export function clampDuration(model: string, seconds: number): number {
  const { min, max } = durationBounds(model);
  if (!Number.isFinite(seconds)) return min;
  return Math.min(max, Math.max(min, Math.round(seconds)));
}

export interface VideoPromptCut {
  text: string;
  /** Characters of the trimmed source that did not fit; 0 when it fit whole. */
  dropped: number;
}

/** A storyboard as a video description: trimmed as the core trims, then cut to the video prompt's limit. */
export function videoPromptFrom(storyboard: string): VideoPromptCut {
  const characters = Array.from(storyboard.trim());
  if (characters.length <= VIDEO_PROMPT_LIMIT) return { text: characters.join(''), dropped: 0 };
  return { text: characters.slice(0, VIDEO_PROMPT_LIMIT).join(''), dropped: characters.length - VIDEO_PROMPT_LIMIT };
}

// Polling of a video task: every 5 s for the first three queries, then doubling up to every 30 s.
export const POLL_FIRST_MS = 5000;
export const POLL_MAX_MS = 30000;
const POLL_STEADY_QUERIES = 3;

/** The wait before the next query, after `queries` queries of this task. */
export function pollDelay(queries: number): number {
  if (queries < POLL_STEADY_QUERIES) return POLL_FIRST_MS;
  return Math.min(POLL_MAX_MS, POLL_FIRST_MS * 2 ** (queries - POLL_STEADY_QUERIES + 1));
}

export const FINISHED_STATUSES = ['succeeded', 'failed', 'cancelled'] as const;
export function isFinished(status: string): boolean {
  return (FINISHED_STATUSES as readonly string[]).includes(status);
}

export function statusLabel(status: string): string {
  switch (status) {
    case 'queued':
      return '排队中';
    case 'running':
      return '生成中';
    case 'succeeded':
      return '已完成';
    case 'failed':
      return '生成失败';
    case 'cancelled':
      return '已取消';
    default:
      return status;
  }
}

/** The reply of `design_video_create` and `design_video_query`. */
export function readVideoTask(value: unknown): DesignVideoTask {
  const record = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  return {
    taskId: typeof record.taskId === 'string' ? record.taskId : '',
    status: typeof record.status === 'string' ? record.status : 'queued',
    videoUrl: typeof record.videoUrl === 'string' ? record.videoUrl : null,
  };
}

/** A reference picture: a local file held as a data URL, or an https address the service fetches itself. */
export type DesignReference = { kind: 'file'; name: string; dataUrl: string } | { kind: 'url'; url: string };

/** Why a pasted address cannot be a reference, or null. The core takes only public https addresses. */
export function referenceUrlProblem(text: string): string | null {
  return text.startsWith('https://') && text.length > 'https://'.length ? null : '请粘贴以 https:// 开头的图片地址';
}

export function referenceLabel(reference: DesignReference): string {
  return reference.kind === 'file' ? reference.name : reference.url;
}

export type UploadState = { state: 'waiting' } | { state: 'uploading' } | { state: 'done'; url: string } | { state: 'failed'; error: string };

/**
 * The video task's reference addresses: local pictures are uploaded now (their addresses last 600 s), all at
 * once, each reporting its own state. A failed upload ends with a text naming the first picture that failed.
 */
export async function uploadReferences(
  references: DesignReference[],
  upload: (dataUrl: string) => Promise<string>,
  onState: (index: number, state: UploadState) => void,
  errorText: (error: unknown) => string,
): Promise<{ urls: string[] } | { error: string }> {
  references.forEach((reference, index) => reference.kind === 'file' && onState(index, { state: 'waiting' }));
  const results = await Promise.all(
    references.map(async (reference, index): Promise<{ url: string } | { error: string }> => {
      if (reference.kind === 'url') return { url: reference.url };
      onState(index, { state: 'uploading' });
      try {
        const url = await upload(reference.dataUrl);
        onState(index, { state: 'done', url });
        return { url };
      } catch (failure) {
        const error = errorText(failure);
        onState(index, { state: 'failed', error });
        return { error };
      }
    }),
  );
  const failed = results.findIndex((result) => 'error' in result);
  if (failed >= 0) {
    const result = results[failed] as { error: string };
    return { error: `参考图「${referenceLabel(references[failed]!)}」上传失败：${result.error}` };
  }
  return { urls: results.map((result) => (result as { url: string }).url) };
}
