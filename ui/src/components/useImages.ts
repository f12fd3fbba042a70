// Pictures attached to a message before it is sent: PNG, JPEG or WebP, at most five, read as data URLs.
import { useState } from 'react';
import { errorText } from '../bridge';
import { imageProblem, MAX_IMAGES } from '../state/chat';

function readAsDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error('无法读取图片'));
    reader.readAsDataURL(file);
  });
}

export function useImages() {
  const [images, setImages] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const attach = async (files: Iterable<File>) => {
    setProblem(null);
    let count = images.length;
    const added: string[] = [];
    for (const file of files) {
      const reason = imageProblem(file.type, file.size, count);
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
    if (added.length > 0) setImages((list) => [...list, ...added].slice(0, MAX_IMAGES));
  };
  return { images, setImages, problem, attach };
}
