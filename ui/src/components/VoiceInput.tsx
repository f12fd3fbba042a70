// Voice input of the composers: the microphone button records a clip, and on the second press the clip is
// transcribed on this machine and its text handed to the composer. Pressed during the transcription, the
// button cancels it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../bridge';
import {
  clipProblem,
  hasAudioInput,
  mediaCore,
  MICROPHONE_CONSTRAINTS,
  microphoneProblem,
  recorderMimeType,
  TranscriptionRuns,
} from '../state/media';
import './video.css';

export const MicIcon = (p: { className?: string }) => (
  <svg width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" className={p.className} aria-hidden="true">
    <rect x="9" y="3" width="6" height="11" rx="3" /><path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
  </svg>
);

type Voice =
  | { state: 'idle' }
  | { state: 'starting' }
  | { state: 'recording'; recorder: MediaRecorder; stream: MediaStream }
  | { state: 'transcribing'; callId: string | null };

export function VoiceInputButton({ disabled, onText }: { disabled?: boolean; onText: (text: string) => void }) {
  const [voice, setVoice] = useState<Voice>({ state: 'idle' });
  const [problem, setProblem] = useState<string | null>(null);
  const runs = useMemo(() => new TranscriptionRuns(mediaCore.cancelTranscription), []);
  const cancelled = useRef(new Set<string>());
  const live = useRef({ voice, onText, gone: false });
  live.current.voice = voice;
  live.current.onText = onText;

  useEffect(() => {
    const current = live.current;
    current.gone = false;
    return () => {
      current.gone = true;
      const now = current.voice;
      if (now.state === 'recording') {
        now.recorder.onstop = null;
        if (now.recorder.state !== 'inactive') now.recorder.stop();
        now.stream.getTracks().forEach((track) => track.stop());
      }
      runs.cancelAll();
    };
  }, [runs]);

  const send = async (clip: Blob, mimeType: string) => {
    const refused = clipProblem(clip.size);
    if (refused) {
      setProblem(refused);
      setVoice({ state: 'idle' });
      return;
    }
    setVoice({ state: 'transcribing', callId: null });
    let callId = '';
    try {
      const audio = new Uint8Array(await clip.arrayBuffer());
      const text = await runs.run('voice', (id) => mediaCore.transcribeAudio(audio, mimeType, id), (id) => {
        callId = id;
        if (!live.current.gone) setVoice({ state: 'transcribing', callId: id });
      });
      if (!live.current.gone) live.current.onText(text);
    } catch (error) {
      // A transcription the user stopped ends with the core's cancellation text, which needs no banner.
      if (!live.current.gone && !cancelled.current.has(callId)) setProblem(errorText(error));
    } finally {
      cancelled.current.delete(callId);
      if (!live.current.gone) setVoice({ state: 'idle' });
    }
  };

  const start = async () => {
    setProblem(null);
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') {
      setProblem('当前环境不支持录音');
      return;
    }
    setVoice({ state: 'starting' });
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia(MICROPHONE_CONSTRAINTS);
    } catch (error) {
      console.warn('getUserMedia:', error);
      const problem = microphoneProblem(error, await hasAudioInput());
      if (!live.current.gone) {
        setProblem(problem);
        setVoice({ state: 'idle' });
      }
      return;
    }
    if (live.current.gone) {
      stream.getTracks().forEach((track) => track.stop());
      return;
    }
    try {
      const wanted = recorderMimeType((type) => MediaRecorder.isTypeSupported(type));
      const recorder = new MediaRecorder(stream, wanted ? { mimeType: wanted } : undefined);
      const pieces: Blob[] = [];
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) pieces.push(event.data);
      };
      recorder.onstop = () => {
        stream.getTracks().forEach((track) => track.stop());
        const mimeType = recorder.mimeType || wanted || pieces[0]?.type || '';
        void send(new Blob(pieces, { type: mimeType }), mimeType);
      };
      recorder.start();
      setVoice({ state: 'recording', recorder, stream });
    } catch (error) {
      stream.getTracks().forEach((track) => track.stop());
      // The engine's reason is English and names its own formats; the user only needs to know it failed.
      console.warn('MediaRecorder:', error);
      setProblem('无法开始录音，当前环境不支持可用的录音格式');
      setVoice({ state: 'idle' });
    }
  };

  const press = () => {
    if (voice.state === 'idle') {
      void start();
    } else if (voice.state === 'recording') {
      if (voice.recorder.state !== 'inactive') voice.recorder.stop();
    } else if (voice.state === 'transcribing' && voice.callId) {
      const { callId } = voice;
      cancelled.current.add(callId);
      runs.cancel(callId).catch((error) => setProblem(errorText(error)));
    }
  };

  const label =
    voice.state === 'recording' ? '停止录音并转写' : voice.state === 'transcribing' ? '取消语音转写' : '语音输入';
  return (
    <>
      <button
        className={`icon-button voice-button ${voice.state}`}
        onClick={press}
        disabled={(disabled && voice.state === 'idle') || voice.state === 'starting'}
        aria-label={label}
        title={label}
        data-testid="voice-input"
        data-state={voice.state}
      >
        {voice.state === 'transcribing' ? <span className="media-spinner" aria-hidden="true" /> : <MicIcon />}
      </button>
      {voice.state === 'recording' && <span className="voice-status" role="status">正在录音…</span>}
      {voice.state === 'transcribing' && <span className="voice-status" role="status">正在转写…</span>}
      {problem && <span className="form-error inline" data-testid="voice-error">{problem}</span>}
    </>
  );
}
