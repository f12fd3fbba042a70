import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { loadMarkdown } from './markdownLoader';
import { afterFirstPaint } from './firstPaint';
import './styles.css';

const root = document.getElementById('app');
if (root) {
  root.removeAttribute('aria-label');
  // The first view is rendered at once, before the engine's next frame: that frame is the interface, not an
  // empty page. The boot frame stays until React's first commit replaces it.
  const reactRoot = createRoot(root);
  flushSync(() =>
    reactRoot.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
  // Fetched once the first frame is out, so an answer rarely waits for it.
  void afterFirstPaint.then(() => loadMarkdown()).catch(() => {});
}
