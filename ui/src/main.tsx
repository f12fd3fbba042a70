import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { loadMarkdown } from './markdownLoader';
import './styles.css';

const root = document.getElementById('app');
if (root) {
  root.removeAttribute('aria-label');
  root.replaceChildren();
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // Fetched once the first frame is out, so an answer rarely waits for it.
  setTimeout(() => void loadMarkdown().catch(() => {}), 0);
}
