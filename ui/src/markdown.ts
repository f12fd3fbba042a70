// Model output as HTML: Markdown rendered by marked, code highlighted, and everything sanitized before it
// reaches the page.
import DOMPurify from 'dompurify';
import { Marked, Tokenizer, type Tokens } from 'marked';
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const languages = { bash, cpp, css, javascript, json, python, rust, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(languages)) hljs.registerLanguage(name, language);
hljs.registerAliases(['sh', 'shell', 'zsh'], { languageName: 'bash' });
hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' });
hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
hljs.registerAliases(['html', 'svg'], { languageName: 'xml' });
hljs.registerAliases(['c', 'cc', 'h', 'hpp', 'c++'], { languageName: 'cpp' });
hljs.registerAliases(['py'], { languageName: 'python' });
hljs.registerAliases(['yml'], { languageName: 'yaml' });

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

/** The highlighting language of a file, from its extension; null when none is known. */
export function languageForPath(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  return hljs.getLanguage(extension) ? extension : null;
}

/**
 * One line of a unified diff as HTML: its "+", "-" or " " marker as it is and the code after it highlighted
 * for `language` (each line on its own, so a diff shown in parts costs only its shown lines).
 */
export function highlightDiffLine(line: string, language: string | null): string {
  const marker = line.slice(0, 1);
  const code = line.slice(1);
  if (!language || !hljs.getLanguage(language)) return escapeHtml(line);
  return escapeHtml(marker) + hljs.highlight(code, { language, ignoreIllegals: true }).value;
}

/**
 * Where a bare link ends in Chinese text: at the first full-width punctuation mark, which a URL never means
 * to carry unescaped ("见 https://example.com/docs，然后…" links only the address).
 */
const CJK_STOP = /[\u3000-\u303f\uff01-\uff0f\uff1a-\uff20\uff3b-\uff40\uff5b-\uff65\u2018\u2019\u201c\u201d\u2026\u2014]/;

export function bareLinkEnd(src: string): number {
  const run = /^[^\s<]*/.exec(src)![0];
  const stop = run.search(CJK_STOP);
  return stop < 0 ? run.length : stop;
}

const marked = new Marked({
  gfm: true,
  breaks: true,
  tokenizer: {
    url(this: Tokenizer, src: string): Tokens.Link | undefined {
      const end = bareLinkEnd(src);
      return Tokenizer.prototype.url.call(this, end < src.length ? src.slice(0, end) : src) as Tokens.Link | undefined;
    },
  },
  renderer: {
    code({ text, lang }) {
      const language = (lang ?? '').trim().split(/\s+/)[0]?.toLowerCase() ?? '';
      const known = language !== '' && hljs.getLanguage(language);
      const body = known ? hljs.highlight(text, { language, ignoreIllegals: true }).value : escapeHtml(text);
      const label = language ? `<span class="code-lang">${escapeHtml(language)}</span>` : '';
      return `<pre class="code-block">${label}<code class="hljs">${body}</code></pre>`;
    },
  },
});

let hooked = false;
function purifier() {
  if (!hooked) {
    // Links open in the system browser (the click is handled by the view); nothing navigates the window.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A') {
        node.setAttribute('rel', 'noopener noreferrer');
        node.removeAttribute('target');
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

/** The Markdown as HTML, before sanitizing (never put on the page as it is). */
export function markdownHtml(source: string): string {
  return marked.parse(source, { async: false }) as string;
}

export function renderMarkdown(source: string): string {
  const html = markdownHtml(source);
  return purifier().sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe', 'object', 'embed'],
    FORBID_ATTR: ['style'],
  });
}
