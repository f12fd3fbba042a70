// Pictures attached to a message before it is sent: PNG, JPEG or WebP, at most five (nine as references of an
// image generation), read as data URLs; the composer's button, file input and thumbnails for them.
import { useRef, useState, type ClipboardEvent } from 'react';
import { errorText } from '../bridge';
import { imageProblem, MAX_IMAGES } from '../state/chat';
import { MAX_REFERENCE_IMAGES, referenceImageProblem } from '../state/images';
import { CloseIcon, ImageIcon } from './icons';

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.readAsDataURL(file);
  });
}

/**
 * The attached pictures; `limit` is raised for image generation (its reference images). `controlled` hands the
 * list to the owner (a task keeps its draft's pictures across restarts).
 */
export function useImages(limit = MAX_IMAGES, controlled?: { images: string[]; setImages: (change: (list: string[]) => string[]) => void }) {
  const [ownImages, setOwnImages] = useState<string[]>([]);
  const images = controlled?.images ?? ownImages;
  const setImages = controlled?.setImages ?? setOwnImages;
  const [problem, setProblem] = useState<string | null>(null);
  const attach = async (files: Iterable<File>) => {
    setProblem(null);
    let count = images.length;
    const added: string[] = [];
    for (const file of files) {
      const reason = limit === MAX_REFERENCE_IMAGES ? referenceImageProblem(file.type, file.size, count) : imageProblem(file.type, file.size, count);
      if (reason) {
        setProblem(reason);
        break;
      }
      try {
        added.push(await readAsDataUrl(file));
        count += 1;
      } catch (failure) {
        setProblem(errorText(failure));
      }
    }
    if (added.length > 0) setImages((list) => [...list, ...added].slice(0, limit));
  };
  // Pictures pasted into the message box are attached instead of inserted.
  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = [...event.clipboardData.files].filter((file) => file.type.startsWith('image/'));
    if (files.length > 0) {
      event.preventDefault();
      void attach(files);
    }
  };
  return { images, setImages, problem, attach, onPaste };
}

/** The thumbnails of the pictures to send, each with its remove button. */
export function AttachedImages({ images, onRemove }: { images: string[]; onRemove: (index: number) => void }) {
  if (images.length === 0) return null;
  return (
    <div className="attachments">
      {images.map((src, i) => (
        <div className="attachment" key={i}>
          <img src={src} alt={`待发送图片 ${i + 1}`} />
          <button aria-label="移除图片" onClick={() => onRemove(i)}>
            <CloseIcon />
          </button>
        </div>
      ))}
    </div>
  );
}

/** The button that picks pictures from files, with its hidden file input. */
export function AttachImageButton({ disabled, testId, onFiles }: { disabled: boolean; testId: string; onFiles: (files: File[]) => void }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button className="icon-button" onClick={() => input.current?.click()} title="附加图片" aria-label="附加图片" disabled={disabled}>
        <ImageIcon />
      </button>
      <input
        ref={input}
        type="file"
        accept="image/png,image/jpeg,image/webp"
        multiple
        hidden
        data-testid={testId}
        onChange={(e) => {
          if (e.target.files) onFiles([...e.target.files]);
          e.target.value = '';
        }}
      />
    </>
  );
}
