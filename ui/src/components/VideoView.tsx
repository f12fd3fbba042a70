// Local videos: open one through the system's dialog, play it from the core's loopback address (or, for WebM
// when that address cannot be reached, through Media Source Extensions), and transcribe its speech locally.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { queueText, type ReferenceTarget } from '../state/references';
import {
  copyText,
  formatBytes,
  formatDate,
  mediaCore,
  TranscriptionRuns,
  VideoSession,
  type VideoSource,
} from '../state/media';
import { playThroughMediaSource } from './mediaSourcePlayer';
import { CloseIcon } from './icons';
import './video.css';
import { VideoIcon } from './icons';

interface Props {
  /** After the transcript went to a composer: show that composer. */
  onInserted: (target: ReferenceTarget) => void;
}

type Transcription =
  | { state: 'running'; callId: string; cancelling: boolean }
  | { state: 'done'; text: string }
  | { state: 'failed'; error: string };

export function VideoView({ onInserted }: Props) {
  const [video, setVideo] = useState<VideoSource | null>(null);
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [transcription, setTranscription] = useState<Transcription | null>(null);
  const [copied, setCopied] = useState(false);
  const session = useMemo(() => new VideoSession(mediaCore, setVideo), []);
  const runs = useMemo(() => new TranscriptionRuns(mediaCore.cancelTranscription), []);

  // Leaving the page lets go of the video, and of a transcription nobody would see the end of.
  useEffect(() => {
    const leave = () => {
      runs.cancelAll();
      session.close();
    };
    window.addEventListener('pagehide', leave);
    return () => {
      window.removeEventListener('pagehide', leave);
      leave();
    };
  }, [session, runs]);

  const forget = () => {
    runs.cancelAll();
    setTranscription(null);
    setCopied(false);
  };

  const open = async () => {
    setOpenError(null);
    setOpening(true);
    try {
      const path = await mediaCore.pickVideo();
      if (path === null) return;
      forget();
      await session.open(path);
    } catch (error) {
      setOpenError(errorText(error));
    } finally {
      setOpening(false);
    }
  };

  const close = () => {
    forget();
    session.close();
  };

  const transcribe = async () => {
    if (!video || transcription?.state === 'running') return;
    const token = video.token;
    setCopied(false);
    try {
      const text = await runs.run('video', (callId) => mediaCore.transcribeVideo(token, callId), (callId) =>
        setTranscription({ state: 'running', callId, cancelling: false }),
      );
      if (session.current?.token === token) setTranscription({ state: 'done', text });
    } catch (error) {
      if (session.current?.token === token) setTranscription({ state: 'failed', error: errorText(error) });
    }
  };

  const cancel = async () => {
    if (transcription?.state !== 'running') return;
    const { callId } = transcription;
    setTranscription({ ...transcription, cancelling: true });
    try {
      await runs.cancel(callId);
    } catch (error) {
      setTranscription({ state: 'failed', error: errorText(error) });
    }
  };

  const copy = async (text: string) => {
    try {
      await copyText(text);
      setCopied(true);
    } catch (error) {
      setTranscription({ state: 'failed', error: errorText(error) });
    }
  };

  const insert = (target: ReferenceTarget, text: string) => {
    queueText(target, text);
    onInserted(target);
  };

  return (
    <div className="video-page" data-testid="video-page">
      <header className="video-header">
        <VideoIcon className="video-header-icon" />
        <h1>本地视频</h1>
        <button className="button button-primary" onClick={() => void open()} disabled={opening}>
          {opening ? '正在打开…' : '打开视频'}
        </button>
      </header>
      {openError && <div className="banner banner-error" role="alert">{openError}</div>}
      {!video ? (
        <div className="page-center">
          <div className="empty">
            <div className="empty-icon"><VideoIcon /></div>
            <h2>打开一个本地视频</h2>
            <p>支持 MP4、MOV 和 WebM。视频只在本机播放和转写，不会上传。</p>
          </div>
        </div>
      ) : (
        <div className="video-body">
          <section className="video-card" data-testid="video-card">
            <div className="video-meta">
              <div className="video-meta-text">
                <strong className="video-name" data-testid="video-name" title={video.name}>{video.name}</strong>
                <span className="muted">{formatBytes(video.size)} · {formatDate(video.lastModified)}</span>
              </div>
              <button className="icon-button" onClick={close} aria-label="关闭视频" title="关闭视频">
                <CloseIcon />
              </button>
            </div>
            <VideoPlayer key={video.token} video={video} />
          </section>
          <section className="video-transcript" aria-label="转写">
            <div className="video-transcript-bar">
              <h2>转写</h2>
              {transcription?.state === 'running' ? (
                <button className="button button-small" onClick={() => void cancel()} disabled={transcription.cancelling}>
                  取消
                </button>
              ) : (
                <button className="button button-small button-primary" onClick={() => void transcribe()}>
                  转写
                </button>
              )}
            </div>
            {transcription === null && <p className="muted">在本机识别视频中的语音，较长的视频可能需要几分钟。</p>}
            {transcription?.state === 'running' && (
              <p className="video-running" role="status" data-testid="transcribing">
                <span className="media-spinner" aria-hidden="true" />
                {transcription.cancelling ? '正在取消…' : '正在转写，可能需要几分钟…'}
              </p>
            )}
            {transcription?.state === 'failed' && (
              <div className="form-error" role="alert" data-testid="transcript-error">{transcription.error}</div>
            )}
            {transcription?.state === 'done' && (
              <>
                <div className="video-transcript-text" data-testid="transcript">{transcription.text}</div>
                <div className="video-transcript-actions">
                  <button className="button button-small" onClick={() => void copy(transcription.text)}>
                    {copied ? '已复制' : '复制'}
                  </button>
                  <button className="button button-small" onClick={() => insert('chat', transcription.text)}>插入对话</button>
                  <button className="button button-small" onClick={() => insert('task', transcription.text)}>插入任务</button>
                </div>
              </>
            )}
          </section>
        </div>
      )}
    </div>
  );
}

/**
 * The player of one video: the loopback address first; WebM falls back to Media Source Extensions.
 * Preloaded whole ("auto"): WebKit's player then keeps the file from its first byte. With "metadata" it
 * turns that on only at play, and when the loopback reply has already all arrived by then, playback can
 * stop for buffering that never ends (seen a fraction of a second in, on a busy machine).
 */
function VideoPlayer({ video }: { video: VideoSource }) {
  const element = useRef<HTMLVideoElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [mode, setMode] = useState<'direct' | 'pieces'>(video.playbackUrl ? 'direct' : 'pieces');
  const started = useRef(false);

  useEffect(() => {
    const player = element.current;
    if (!player || mode !== 'pieces') return;
    if (video.mimeType !== 'video/webm') {
      setError('无法连接本地视频服务，此视频无法播放');
      return;
    }
    return playThroughMediaSource(player, video, mediaCore.readRange, setError);
  }, [mode, video]);

  const onError = () => {
    const player = element.current;
    if (mode === 'direct' && !started.current && video.mimeType === 'video/webm') {
      setMode('pieces');
      return;
    }
    if (mode === 'pieces') return; // the pieces' own failure is reported by their reader
    setError(player?.error?.message || '视频无法播放');
  };

  return (
    <>
      <video
        ref={element}
        className="video-player"
        data-testid="video-player"
        data-mode={mode}
        controls
        preload="auto"
        src={mode === 'direct' ? video.playbackUrl : undefined}
        onLoadedMetadata={() => (started.current = true)}
        onError={onError}
      />
      {error && <div className="form-error" role="alert" data-testid="player-error">{error}</div>}
    </>
  );
}
