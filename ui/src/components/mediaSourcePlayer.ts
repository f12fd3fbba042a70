// Plays a registered WebM video through Media Source Extensions when the loopback address cannot be reached:
// the file is read in 1 MiB pieces through the range command and appended in order. Pieces are read ahead only
// while less than two minutes lie buffered beyond the playing position, so a long file does not fill memory.
import { readPiece, webmCodecs, type MediaCore, type VideoSource } from '../state/media';

const MSE_AHEAD_SECONDS = 120;

export function playThroughMediaSource(
  element: HTMLVideoElement,
  video: VideoSource,
  readRange: MediaCore['readRange'],
  onError: (text: string) => void,
): () => void {
  if (typeof MediaSource === 'undefined') {
    onError('当前环境无法播放此视频');
    return () => {};
  }
  const source = new MediaSource();
  const url = URL.createObjectURL(source);
  let stopped = false;
  let offset = 0;
  let buffer: SourceBuffer | null = null;
  let pending = false;

  const aheadSeconds = () => {
    const ranges = element.buffered;
    return ranges.length === 0 ? 0 : ranges.end(ranges.length - 1) - element.currentTime;
  };
  const feed = async () => {
    if (stopped || pending || !buffer || buffer.updating) return;
    if (offset >= video.size) {
      if (source.readyState === 'open') source.endOfStream();
      return;
    }
    if (offset > 0 && aheadSeconds() > MSE_AHEAD_SECONDS) return;
    pending = true;
    try {
      const piece = await readPiece(readRange, video.token, offset, video.size);
      if (stopped) return;
      offset += piece.length;
      buffer.appendBuffer(piece);
    } catch (error) {
      if (!stopped) onError(error instanceof Error ? error.message : String(error));
    } finally {
      pending = false;
    }
  };

  source.addEventListener('sourceopen', async () => {
    try {
      const head = await readPiece(readRange, video.token, 0, video.size);
      if (stopped) return;
      const type = webmCodecs(head) ?? 'video/webm; codecs="vp8, vorbis"';
      buffer = source.addSourceBuffer(type);
      buffer.addEventListener('updateend', () => void feed());
      buffer.addEventListener('error', () => !stopped && onError('视频数据无法解码'));
      offset = head.length;
      buffer.appendBuffer(head);
    } catch (error) {
      if (!stopped) onError(error instanceof Error ? error.message : String(error));
    }
  }, { once: true });
  const resume = () => void feed();
  element.addEventListener('timeupdate', resume);
  element.addEventListener('seeking', resume);
  element.src = url;

  return () => {
    stopped = true;
    element.removeEventListener('timeupdate', resume);
    element.removeEventListener('seeking', resume);
    element.removeAttribute('src');
    element.load();
    URL.revokeObjectURL(url);
  };
}

