import { useEffect, useState } from 'react';

/** The account's picture; its initial when there is none or the picture does not load. */
export function Avatar({ url, name, large = false }: { url: string | null | undefined; name: string; large?: boolean }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  const size = large ? ' avatar-large' : '';
  if (url && !failed) {
    return <img className={`avatar${size}`} src={url} alt="" referrerPolicy="no-referrer" onError={() => setFailed(true)} />;
  }
  return <span className={`avatar${size} avatar-letter`}>{(name || '?').slice(0, 1)}</span>;
}
