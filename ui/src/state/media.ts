// Local videos and speech: the video sources the core holds for the page (by token), their transcription, and
// the voice clips of the composers. Everything here is free of React so the rules can be tested alone.
import { errorText } from '../bridge';
import { invoke, type VideoSourceInfo } from '../generated/commands';

/** The reply of `register_video_source`; its `playbackUrl`, the loopback address the player loads, is empty when
 * the core could not offer one. */
export type VideoSource = VideoSourceInfo;

/** The largest voice clip the core takes (25 MiB, inclusive) and its wording for larger and empty ones. */
export const MAX_CLIP_BYTES = 26_214_400;
export const CLIP_TOO_LARGE = '语音内容超过 25MB，请分段转写';
export const CLIP_EMPTY = '没有收到语音内容';
/** The largest piece `read_video_source_range` answers. */
export const RANGE_READ_BYTES = 131_072;
/** The size of one piece fed to Media Source Extensions. */
export const MSE_PIECE_BYTES = 1_048_576;
export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'webm'];

export const mediaCore = {
  /** The system's file dialog: the chosen path, or null when it was closed without one. */
  pickVideo: async (): Promise<string | null> => {
    const answer = await invoke('plugin:dialog|open', {
      options: { title: '打开视频', multiple: false, directory: false, filters: [{ name: '视频', extensions: VIDEO_EXTENSIONS }] },
    });
    return typeof answer === 'string' && answer !== '' ? answer : null;
  },
  register: (path: string) => invoke('register_video_source', { path }),
  release: (token: string) => invoke('release_video_source', { token }),
  readRange: (token: string, offset: number, length: number) =>
    invoke('read_video_source_range', { token, offset, length }),
  transcribeVideo: (token: string, callId: string) => invoke('transcribe_video_source', { token, callId }),
  transcribeAudio: (audio: Uint8Array, mimeType: string, callId: string) =>
    invoke('transcribe_audio', { audio, mimeType, callId }),
  cancelTranscription: (callId: string) => invoke('cancel_local_transcription', { callId }),
};

/** Puts `text` on the clipboard from a click (the page's clipboard, else the editing command). */
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Some web views keep the asynchronous clipboard from pages; the copy command still works from a click.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('无法复制到剪贴板');
}
export type MediaCore = typeof mediaCore;

export function newCallId(kind: 'video' | 'voice'): string {
  return `${kind}-${crypto.randomUUID()}`;
}

/**
 * The one video the player shows. The core keeps a registered file readable until it is released, so every
 * way of letting go of a video (closing it, opening another, leaving the page) releases its token, and a
 * registration that answers after the video was let go of is released at once.
 */
export class VideoSession {
  current: VideoSource | null = null;
  private generation = 0;

  constructor(
    private readonly core: Pick<MediaCore, 'register' | 'release'>,
    private readonly onChange: (video: VideoSource | null) => void = () => {},
  ) {}

  /** Registers `path` in place of the current video. Rejects with the core's text; the old one is gone then too. */
  async open(path: string): Promise<VideoSource | null> {
    this.letGo();
    const generation = this.generation;
    const video = await this.core.register(path);
    if (generation !== this.generation) {
      this.releaseToken(video.token);
      return null;
    }
    this.current = video;
    this.onChange(video);
    return video;
  }

  close() {
    this.letGo();
  }

  private letGo() {
    this.generation += 1;
    const previous = this.current;
    this.current = null;
    if (previous) {
      this.onChange(null);
      this.releaseToken(previous.token);
    }
  }

  private releaseToken(token: string) {
    this.core.release(token).catch((error) => console.warn('release_video_source:', errorText(error)));
  }
}

/**
 * The transcriptions this page started, by call id: each runs until its reply, or until `cancel` asks the
 * core to stop it (the reply then carries the core's cancellation text).
 */
export class TranscriptionRuns {
  private readonly running = new Set<string>();

  constructor(private readonly cancelCall: (callId: string) => Promise<boolean>) {}

  /** Runs `call` under a new call id of `kind`; the id is known until the call has answered. */
  async run<T>(kind: 'video' | 'voice', call: (callId: string) => Promise<T>, onStart?: (callId: string) => void): Promise<T> {
    const callId = newCallId(kind);
    this.running.add(callId);
    onStart?.(callId);
    try {
      return await call(callId);
    } finally {
      this.running.delete(callId);
    }
  }

  ids(): string[] {
    return [...this.running];
  }

  isRunning(callId: string): boolean {
    return this.running.has(callId);
  }

  /** Asks the core to stop one run (false when it is not running any more). */
  async cancel(callId: string): Promise<boolean> {
    if (!this.running.has(callId)) return false;
    return this.cancelCall(callId);
  }

  cancelAll() {
    for (const callId of this.ids()) {
      this.cancelCall(callId).catch((error) => console.warn('cancel_local_transcription:', errorText(error)));
    }
  }
}

/** What keeps a clip from being sent, in the core's words; null when it may go. */
export function clipProblem(size: number): string | null {
  if (size <= 0) return CLIP_EMPTY;
  if (size > MAX_CLIP_BYTES) return CLIP_TOO_LARGE;
  return null;
}

/**
 * The recording format: WebM with Opus, else Ogg, else MP4 (WebKitGTK records only MP4 with AAC), else
 * whatever the recorder picks ('').
 */
export function recorderMimeType(isTypeSupported: (type: string) => boolean): string {
  for (const type of ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/ogg', 'audio/mp4']) {
    try {
      if (isTypeSupported(type)) return type;
    } catch {
      // A recorder that cannot answer for one type may still answer for the next.
    }
  }
  return '';
}

/**
 * What the microphone is asked for. A sample rate must be named: WebKitGTK's recorder takes the track's rate
 * for its encoder, and a PulseAudio or PipeWire source opened without one reports 0, so the recording comes
 * out empty. As an ideal it never keeps a device from opening.
 */
export const MICROPHONE_CONSTRAINTS: MediaStreamConstraints = { audio: { sampleRate: { ideal: 48_000 } } };

export const MICROPHONE_MISSING = '没有找到麦克风，请连接麦克风后重试';
export const MICROPHONE_REFUSED = '没有使用麦克风的权限，请在系统设置中允许后重试';
export const MICROPHONE_BUSY = '麦克风无法打开，可能正被其他程序使用';
export const MICROPHONE_FAILED = '无法使用麦克风，请检查麦克风设置后重试';

/**
 * The user's words for a refused `getUserMedia`, from the error's name and whether any audio input is known.
 * WebKit answers a machine without an input with an OverconstrainedError ("Invalid constraint") that names
 * no constraint, so that one counts as a missing device too.
 */
export function microphoneProblem(error: unknown, hasAudioInput: boolean | null): string {
  const { name, constraint } = (typeof error === 'object' && error !== null ? error : {}) as { name?: unknown; constraint?: unknown };
  if (name === 'NotAllowedError' || name === 'SecurityError') return MICROPHONE_REFUSED;
  if (name === 'NotFoundError' || hasAudioInput === false) return MICROPHONE_MISSING;
  if (name === 'OverconstrainedError' && !constraint) return MICROPHONE_MISSING;
  if (name === 'NotReadableError' || name === 'AbortError') return MICROPHONE_BUSY;
  return MICROPHONE_FAILED;
}

/** Whether the system lists an audio input; null when it cannot tell. */
export async function hasAudioInput(): Promise<boolean | null> {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices.some((device) => device.kind === 'audioinput');
  } catch {
    return null;
  }
}

/** `text` put in place of the selection of `value`; the cursor lands after it. */
export function insertAtCursor(value: string, start: number, end: number, text: string): { value: string; cursor: number } {
  const from = Math.max(0, Math.min(start, value.length));
  const to = Math.max(from, Math.min(end, value.length));
  const before = value.slice(0, from);
  const after = value.slice(to);
  // Dictated Latin words are kept apart from the words they land between, but not from blanks or full-width
  // punctuation.
  const lead = before !== '' && !/[\s\u3000-\u303f\uff00-\uffef]$/.test(before) && /^[A-Za-z0-9]/.test(text) ? ' ' : '';
  const trail = after !== '' && !/^[\s\u3000-\u303f\uff00-\uffef]/.test(after) && /[A-Za-z0-9]$/.test(text) ? ' ' : '';
  const inserted = lead + text + trail;
  return { value: before + inserted + after, cursor: before.length + inserted.length };
}

/**
 * The codecs string of a WebM file for Media Source Extensions, from the codec ids in its first bytes (the
 * track list comes before the first cluster). Null when no known video or audio codec shows.
 */
export function webmCodecs(head: Uint8Array): string | null {
  const limit = Math.min(head.length, MSE_PIECE_BYTES);
  const text = new TextDecoder('latin1').decode(head.subarray(0, limit));
  const found: string[] = [];
  const known: [string, string][] = [['V_VP9', 'vp9'], ['V_VP8', 'vp8'], ['V_AV1', 'av01.0.08M.08'], ['A_OPUS', 'opus'], ['A_VORBIS', 'vorbis']];
  for (const [id, codec] of known) {
    if (text.includes(id) && !found.includes(codec)) found.push(codec);
  }
  return found.length > 0 ? `video/webm; codecs="${found.join(', ')}"` : null;
}

/** One 1 MiB piece of a registered video from `offset`, read with range commands of at most 128 KiB. */
export async function readPiece(
  readRange: MediaCore['readRange'],
  token: string,
  offset: number,
  size: number,
): Promise<Uint8Array<ArrayBuffer>> {
  const length = Math.max(0, Math.min(MSE_PIECE_BYTES, size - offset));
  const piece = new Uint8Array(length);
  let filled = 0;
  while (filled < length) {
    const bytes = await readRange(token, offset + filled, Math.min(RANGE_READ_BYTES, length - filled));
    if (!Array.isArray(bytes) || bytes.length === 0) throw new Error('读取视频片段失败');
    piece.set(bytes.slice(0, length - filled), filled);
    filled += bytes.length;
  }
  return piece;
}

export function formatBytes(size: number): string {
  if (size < 1024) return `${size} B`;
  if (size < 1024 * 1024) return `${(size / 1024).toFixed(1)} KB`;
  if (size < 1024 * 1024 * 1024) return `${(size / 1024 / 1024).toFixed(1)} MB`;
  return `${(size / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export function formatDate(ms: number): string {
  if (!ms) return '—';
  const date = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}
