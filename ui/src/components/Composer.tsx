// The message composer of chat and of agent tasks: text, attached images (picked, pasted or dropped), the send
// button and, while an answer runs, the stop button; dictated text lands at the cursor.
import { useCallback, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { MAX_IMAGES } from '../state/chat';
import { insertAtCursor } from '../state/media';
import { useTakePictures, type ReferenceTarget } from '../state/references';
import { SendIcon, StopIcon } from './icons';
import { AttachedImages, AttachImageButton, useImages } from './images';
import { VoiceInputButton } from './VoiceInput';

interface Props {
  placeholder: string;
  /** The text box's accessible name. */
  label: string;
  /** The test id of the hidden file input. */
  imageInputId: string;
  className?: string;
  disabled?: boolean;
  /** An answer is running: the stop button shows (when `onStop` is given). */
  busy?: boolean;
  /** While busy, sending is still offered (the message is queued) instead of the stop button taking its place. */
  sendWhileBusy?: boolean;
  stop?: { label: string; title: string };
  onSend: (text: string, images: string[]) => void;
  onStop?: () => void;
  autoFocus?: boolean;
  /** Controlled draft (a suggestion can fill it); the composer keeps its own when not given. */
  draft?: string;
  onDraftChange?: (draft: string) => void;
  /** More tools beside the image button. */
  tools?: ReactNode;
  /** Image references attached from elsewhere for this composer join its pictures. */
  pictureTarget?: ReferenceTarget;
}

export function Composer(props: Props) {
  const { placeholder, label, imageInputId, className, disabled, busy, sendWhileBusy, stop, onSend, onStop, autoFocus, tools } = props;
  const [ownDraft, setOwnDraft] = useState('');
  const draft = props.draft ?? ownDraft;
  const setDraft = props.onDraftChange ?? setOwnDraft;
  const input = useRef<HTMLTextAreaElement>(null);
  // A transcript arrives after the user may have typed on: it goes in at the cursor of the text as it is then.
  const latest = useRef(draft);
  latest.current = draft;
  const insertText = (text: string) => {
    const el = input.current;
    const value = latest.current;
    const next = insertAtCursor(value, el?.selectionStart ?? value.length, el?.selectionEnd ?? value.length, text);
    latest.current = next.value;
    setDraft(next.value);
    requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.setSelectionRange(next.cursor, next.cursor);
    });
  };
  const { images, setImages, problem, attach, onPaste } = useImages();
  const addPictures = useCallback((pictures: string[]) => setImages((list) => [...list, ...pictures].slice(0, MAX_IMAGES)), [setImages]);
  useTakePictures(props.pictureTarget, addPictures);
  const empty = draft.trim() === '' && images.length === 0;
  const showStop = !!busy && !!onStop;
  const canSend = !disabled && !empty && (!busy || !!sendWhileBusy);

  const send = () => {
    if (!canSend) return;
    onSend(draft.trim(), images);
    setDraft('');
    setImages([]);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };
  const stopButton = showStop && (
    <button className="send stop" onClick={onStop} aria-label={stop?.label ?? '停止'} title={stop?.title ?? stop?.label ?? '停止'}>
      <StopIcon />
    </button>
  );
  const sendButton = (
    <button className="send" onClick={send} disabled={disabled || empty} aria-label="发送" title={busy && sendWhileBusy ? '排队发送' : '发送'}>
      <SendIcon />
    </button>
  );

  return (
    <div className={`composer${className ? ` ${className}` : ''}`} onDragOver={(e) => e.preventDefault()} onDrop={(e) => { e.preventDefault(); void attach(e.dataTransfer.files); }}>
      <AttachedImages images={images} onRemove={(i) => setImages((list) => list.filter((_, j) => j !== i))} />
      <textarea
        ref={input}
        className="composer-input"
        placeholder={placeholder}
        value={draft}
        rows={2}
        disabled={disabled}
        autoFocus={autoFocus}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        aria-label={label}
      />
      <div className="composer-bar">
        <div className="composer-tools">
          <AttachImageButton disabled={!!disabled || images.length >= MAX_IMAGES} testId={imageInputId} onFiles={(files) => void attach(files)} />
          <VoiceInputButton disabled={disabled} onText={insertText} />
          {tools}
          {problem && <span className="form-error inline">{problem}</span>}
        </div>
        {sendWhileBusy ? (
          <div className="composer-tools">
            {stopButton}
            {sendButton}
          </div>
        ) : (
          stopButton || sendButton
        )}
      </div>
    </div>
  );
}
