// The message composer of chat and of agent tasks: text, attached images (picked, pasted or dropped), the send
// button and, while an answer runs, the stop button; dictated text lands at the cursor.
import { useCallback, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { MAX_IMAGES } from '../state/chat';
import { insertAtCursor } from '../state/media';
import { MAX_REFERENCE_IMAGES, type ImageOptions } from '../state/images';
import { useTakePictures, type ReferenceTarget } from '../state/references';
import { SendIcon, StopIcon } from './icons';
import { AttachedImages, AttachImageButton, useImages } from './images';
import { ImageModeTools, useImageMode } from './ImageViews';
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
  /** `image` is given when the image mode is on: the message is the prompt, the pictures its references. */
  onSend: (text: string, images: string[], image?: ImageOptions) => void;
  onStop?: () => void;
  autoFocus?: boolean;
  /** Controlled draft (a suggestion can fill it); the composer keeps its own when not given. */
  draft?: string;
  onDraftChange?: (draft: string) => void;
  /** More tools beside the image button. */
  tools?: ReactNode;
  /** Image references attached from elsewhere for this composer join its pictures. */
  pictureTarget?: ReferenceTarget;
  /** Offers the "图片" mode (image generation). */
  imageGeneration?: boolean;
  /** An image is being generated: no second request until it ends. */
  imageBusy?: boolean;
  /** Controlled attached pictures (a task keeps its draft's pictures). */
  images?: string[];
  onImagesChange?: (change: (images: string[]) => string[]) => void;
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
  const mode = useImageMode();
  const imageMode = !!props.imageGeneration && mode.on;
  const controlled = props.images && props.onImagesChange ? { images: props.images, setImages: props.onImagesChange } : undefined;
  const limit = imageMode ? MAX_REFERENCE_IMAGES : MAX_IMAGES;
  const { images, setImages, problem, attach, onPaste } = useImages(limit, controlled);
  const addPictures = useCallback((pictures: string[]) => setImages((list) => [...list, ...pictures].slice(0, limit)), [setImages, limit]);
  useTakePictures(props.pictureTarget, addPictures);
  // An image needs its description; references alone are not a request.
  const empty = imageMode ? draft.trim() === '' : draft.trim() === '' && images.length === 0;
  const showStop = !!busy && !!onStop;
  // Reference images beyond a message's limit stay attached when the image mode is left; they must go first.
  const tooMany = !imageMode && images.length > MAX_IMAGES;
  const blocked = tooMany || (imageMode && !!props.imageBusy);
  const canSend = !disabled && !empty && (!busy || !!sendWhileBusy) && !blocked;

  const send = () => {
    if (!canSend) return;
    if (imageMode && images.length > MAX_REFERENCE_IMAGES) return;
    onSend(draft.trim(), images, imageMode ? mode.options : undefined);
    setDraft('');
    setImages(() => []);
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
    <button className="send" onClick={send} disabled={disabled || empty || blocked} aria-label="发送" title={busy && sendWhileBusy ? '排队发送' : '发送'}>
      <SendIcon />
    </button>
  );

  return (
    <div className={`composer${className ? ` ${className}` : ''}`} onDragOver={(e) => e.preventDefault()} onDrop={(e) => { e.preventDefault(); void attach(e.dataTransfer.files); }}>
      <AttachedImages images={images} onRemove={(i) => setImages((list) => list.filter((_, j) => j !== i))} />
      <textarea
        ref={input}
        className="composer-input"
        placeholder={imageMode ? '描述想要的图片，附加的图片作为参考图' : placeholder}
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
          <AttachImageButton disabled={!!disabled || images.length >= limit} testId={imageInputId} onFiles={(files) => void attach(files)} />
          <VoiceInputButton disabled={disabled} onText={insertText} />
          {props.imageGeneration && <ImageModeTools mode={mode} references={images.length} />}
          {!imageMode && tools}
          {(problem || tooMany) && <span className="form-error inline">{tooMany ? `单次对话最多发送 ${MAX_IMAGES} 张图片` : problem}</span>}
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
