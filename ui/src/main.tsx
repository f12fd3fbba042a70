import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { App } from './App';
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
}
