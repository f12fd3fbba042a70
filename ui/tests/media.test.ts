import { describe, expect, it } from 'vitest';
import {
  clipProblem,
  CLIP_EMPTY,
  CLIP_TOO_LARGE,
  insertAtCursor,
  MAX_CLIP_BYTES,
  readPiece,
  microphoneProblem,
  MICROPHONE_BUSY,
  MICROPHONE_FAILED,
  MICROPHONE_MISSING,
  MICROPHONE_REFUSED,
  recorderMimeType,
  TranscriptionRuns,
  VideoSession,
  webmCodecs,
  type VideoSource,
} from '../src/state/media';

const source = (token: string): VideoSource => ({
  token, name: `${token}.webm`, mimeType: 'video/webm', size: 10, lastModified: 0, playbackUrl: `http://127.0.0.1:1/${token}`,
});

/** A registry whose registrations answer when the test says so. */
function fakeRegistry() {
  const log: string[] = [];
  const waiting: { path: string; resolve: (v: VideoSource) => void; reject: (e: Error) => void }[] = [];
  let next = 1;
  return {
    log,
    answer(index = 0) {
      const [call] = waiting.splice(index, 1);
      call!.resolve(source(`t${next++}`));
    },
    refuse(text: string) {
      waiting.shift()!.reject(new Error(text));
    },
    core: {
      register: (path: string) => {
        log.push(`register ${path}`);
        return new Promise<VideoSource>((resolve, reject) => waiting.push({ path, resolve, reject }));
      },
      release: async (token: string) => {
        log.push(`release ${token}`);
        return null;
      },
    },
  };
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the video session', () => {
  it('releases the video on close and when another one is opened', async () => {
    const registry = fakeRegistry();
    const shown: (string | null)[] = [];
    const session = new VideoSession(registry.core, (video) => shown.push(video?.token ?? null));
    const first = session.open('/v/a.webm');
    registry.answer();
    await first;
    const second = session.open('/v/b.mp4');
    registry.answer();
    await second;
    session.close();
    session.close();
    expect(registry.log).toEqual(['register /v/a.webm', 'release t1', 'register /v/b.mp4', 'release t2']);
    expect(shown).toEqual(['t1', null, 't2', null]);
    expect(session.current).toBeNull();
  });

  it('releases a registration that answers after its video was closed or replaced', async () => {
    const registry = fakeRegistry();
    const session = new VideoSession(registry.core);
    const late = session.open('/v/slow.webm');
    const fresh = session.open('/v/fast.webm');
    registry.answer(1); // fast answers first: t1
    expect(await fresh).toMatchObject({ token: 't1' });
    registry.answer(0); // slow answers after it was replaced: t2
    expect(await late).toBeNull();
    await settle();
    expect(session.current?.token).toBe('t1');
    expect(registry.log).toContain('release t2');
    expect(registry.log).not.toContain('release t1');
  });

  it('lets go of the old video even when the new one is refused, and passes the core text on', async () => {
    const registry = fakeRegistry();
    const session = new VideoSession(registry.core);
    const first = session.open('/v/a.webm');
    registry.answer();
    await first;
    const refused = session.open('/v/notes.txt');
    registry.refuse('仅支持 MP4、MOV 和 WebM 视频');
    await expect(refused).rejects.toThrow('仅支持 MP4、MOV 和 WebM 视频');
    expect(session.current).toBeNull();
    expect(registry.log).toContain('release t1');
  });
});

describe('running transcriptions', () => {
  it('knows each call id until its reply, and cancels only a running one', async () => {
    const cancels: string[] = [];
    const runs = new TranscriptionRuns(async (id) => (cancels.push(id), true));
    const ids: string[] = [];
    const finish: Record<string, (text: string) => void> = {};
    const call = (kind: 'video' | 'voice') =>
      runs.run(kind, (id) => new Promise<string>((resolve, reject) => {
        ids.push(id);
        finish[id] = (text) => (text === 'fail' ? reject(new Error('已取消视频处理')) : resolve(text));
      }));
    const video = call('video');
    const voice = call('voice');
    const [videoId, voiceId] = ids as [string, string];
    expect(ids[0]).toMatch(/^video-[0-9a-f-]{36}$/);
    expect(ids[1]).toMatch(/^voice-[0-9a-f-]{36}$/);
    expect(runs.ids()).toEqual(ids);

    finish[videoId]!('heard 2.0 s of speech');
    await expect(video).resolves.toBe('heard 2.0 s of speech');
    expect(await runs.cancel(videoId)).toBe(false);
    expect(await runs.cancel(voiceId)).toBe(true);
    finish[voiceId]!('fail');
    await expect(voice).rejects.toThrow('已取消视频处理');
    expect(runs.ids()).toEqual([]);
    expect(cancels).toEqual([voiceId]);
  });
});

describe('voice clips', () => {
  it.each([
    [0, CLIP_EMPTY],
    [1, null],
    [MAX_CLIP_BYTES, null],
    [MAX_CLIP_BYTES + 1, CLIP_TOO_LARGE],
  ])('a clip of %i bytes: %s', (size, problem) => {
    expect(clipProblem(size)).toBe(problem);
  });
  expect(CLIP_TOO_LARGE).toBe('语音内容超过 25MB，请分段转写');

  it('records WebM with Opus, else Ogg, else MP4, else in the recorder\'s own format', () => {
    expect(recorderMimeType(() => true)).toBe('audio/webm;codecs=opus');
    expect(recorderMimeType((type) => type.startsWith('audio/ogg'))).toBe('audio/ogg;codecs=opus');
    expect(recorderMimeType((type) => {
      if (type.includes('webm')) throw new Error('unknown');
      return type === 'audio/ogg';
    })).toBe('audio/ogg');
    expect(recorderMimeType((type) => type === 'audio/mp4')).toBe('audio/mp4');
    expect(recorderMimeType(() => false)).toBe('');
  });

  const domError = (name: string, extra: object = {}) => Object.assign(new Error('English text'), { name }, extra);
  it.each([
    ['a refusal', domError('NotAllowedError'), true, MICROPHONE_REFUSED],
    ['an insecure page', domError('SecurityError'), null, MICROPHONE_REFUSED],
    ['no device found', domError('NotFoundError'), null, MICROPHONE_MISSING],
    ["WebKit's answer without a device", domError('OverconstrainedError', { constraint: '' }), null, MICROPHONE_MISSING],
    ['an unmet constraint while a device is listed', domError('OverconstrainedError', { constraint: 'sampleRate' }), true, MICROPHONE_FAILED],
    ['any failure with no input listed', domError('TypeError'), false, MICROPHONE_MISSING],
    ['a device another program holds', domError('NotReadableError'), true, MICROPHONE_BUSY],
    ['something else', 'boom', true, MICROPHONE_FAILED],
  ])('a microphone that cannot be opened: %s', (_name, error, listed, text) => {
    expect(microphoneProblem(error, listed)).toBe(text);
    expect(text).not.toMatch(/[A-Za-z]/);
  });

  it.each([
    ['into an empty draft', '', 0, 0, 'hello', 'hello', 5],
    ['between words, spaced', 'say now', 3, 3, 'hello', 'say hello now', 9],
    ['over a selection', 'one two three', 4, 7, '二', 'one 二 three', 5],
    ['after Chinese text, unspaced', '请总结：', 4, 4, '会议内容', '请总结：会议内容', 8],
    ['with a cursor past the end', 'ab', 9, 9, 'cd', 'ab cd', 5],
    ['after full-width punctuation, before a full stop', '请整理：。', 4, 4, 'hello', '请整理：hello。', 9],
  ])('a transcript %s', (_name, value, start, end, text, expected, cursor) => {
    expect(insertAtCursor(value, start, end, text)).toEqual({ value: expected, cursor });
  });
});

describe('playing through media source pieces', () => {
  it('names the codecs a WebM head declares', () => {
    const head = (ids: string) => new TextEncoder().encode(`\x1a\x45\xdf\xa3....${ids}....`);
    expect(webmCodecs(head('V_VP8..A_VORBIS'))).toBe('video/webm; codecs="vp8, vorbis"');
    expect(webmCodecs(head('V_VP9..A_OPUS'))).toBe('video/webm; codecs="vp9, opus"');
    expect(webmCodecs(head('V_MPEG4'))).toBeNull();
  });

  it('reads a 1 MiB piece in range reads of 128 KiB and stops at the registered size', async () => {
    const size = 1_048_576 + 200_000;
    const file = new Uint8Array(size);
    for (let i = 0; i < size; i += 1) file[i] = i % 251;
    const reads: [number, number][] = [];
    const readRange = async (_token: string, offset: number, length: number) => {
      reads.push([offset, length]);
      return [...file.subarray(offset, Math.min(size, offset + length))];
    };
    const first = await readPiece(readRange, 't', 0, size);
    expect(first.length).toBe(1_048_576);
    expect(reads.length).toBe(8);
    expect(reads.every(([, length]) => length === 131_072)).toBe(true);
    const last = await readPiece(readRange, 't', 1_048_576, size);
    expect(last.length).toBe(200_000);
    expect(reads.slice(8)).toEqual([[1_048_576, 131_072], [1_179_648, 68_928]]);
    expect([...last.subarray(0, 3)]).toEqual([...file.subarray(1_048_576, 1_048_579)]);
    await expect(readPiece(async () => [], 't', 0, size)).rejects.toThrow('读取视频片段失败');
  });
});
