// Work the first view does not need (the task store's and the design video store's code) waits until the
// first frame with the interface in it has been drawn: loading and running it earlier holds that frame back.

const kLatestMs = 1000; // a hidden window draws no frames; the work starts anyway

let settle: (() => void) | null = null;

/** Settles once the first render has been committed and the frame after it drawn (or `kLatestMs` after it). */
export const afterFirstPaint: Promise<void> = new Promise((resolve) => {
  settle = resolve;
});

/** Called when the first render is committed; later calls do nothing. */
export function firstRenderCommitted(): void {
  const done = settle;
  if (!done) return;
  settle = null;
  const fallback = setTimeout(done, kLatestMs);
  const after = () =>
    setTimeout(() => {
      clearTimeout(fallback);
      done();
    }, 0);
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(after);
  else after();
}
