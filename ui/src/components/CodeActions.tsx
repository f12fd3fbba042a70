// Rendered Markdown whose code blocks carry "保存为文件…" and, when a project is open, "写入项目…".
import { useEscape } from '../hooks/useEscape';
import { useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import { replacesProjectFile, suggestedFileName } from '../state/codeBlocks';
import { copyText } from '../state/media';
import { ConfirmDialog } from './ConfirmDialog';
import './code-actions.css';

interface Props {
  html: string;
  /** The open project; without one, code can only be saved elsewhere. */
  project: string | null;
  /** Clicks that are not on a code block's button (links). */
  onClick?: (event: MouseEvent<HTMLDivElement>) => void;
}

interface Block {
  code: string;
  language: string;
}

type Outcome = { ok: boolean; text: string } | null;

function blockOf(button: Element): Block | null {
  const pre = button.closest('pre.code-block');
  const code = pre?.querySelector('code');
  if (!pre || !code) return null;
  return { code: code.textContent ?? '', language: pre.querySelector('.code-lang')?.textContent ?? '' };
}

export function RichMarkdown({ html, project, onClick }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [writing, setWriting] = useState<Block | null>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);

  // The buttons are added to the rendered blocks (the sanitized HTML carries none); again when it changes.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    for (const pre of el.querySelectorAll('pre.code-block')) {
      pre.querySelector(':scope > .code-actions')?.remove();
      const bar = document.createElement('div');
      bar.className = 'code-actions';
      const actions: [string, string][] = [['copy', '复制'], ['save', '保存为文件…']];
      if (project) actions.push(['project', '写入项目…']);
      for (const [action, label] of actions) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'code-action';
        button.dataset.codeAction = action;
        button.textContent = label;
        bar.append(button);
      }
      pre.prepend(bar);
    }
  }, [html, project]);

  const save = async (block: Block) => {
    setOutcome(null);
    try {
      const destination = await core.pickSavePath({ title: '保存为文件', defaultPath: suggestedFileName(block.language) });
      if (!destination) return;
      await core.saveTextFile(destination, block.code);
      setOutcome({ ok: true, text: `已保存到 ${destination}` });
    } catch (failure) {
      setOutcome({ ok: false, text: errorText(failure) });
    }
  };

  const copy = async (block: Block) => {
    try {
      await copyText(block.code);
      setOutcome({ ok: true, text: '已复制代码' });
    } catch (failure) {
      setOutcome({ ok: false, text: errorText(failure) });
    }
  };

  const click = (event: MouseEvent<HTMLDivElement>) => {
    const button = (event.target as HTMLElement).closest('[data-code-action]');
    if (!button) return onClick?.(event);
    event.preventDefault();
    const block = blockOf(button);
    if (!block) return;
    const action = (button as HTMLElement).dataset.codeAction;
    if (action === 'copy') void copy(block);
    else if (action === 'save') void save(block);
    else {
      setOutcome(null);
      setWriting(block);
    }
  };

  return (
    <>
      <div className="markdown" ref={box} onClick={click} dangerouslySetInnerHTML={{ __html: html }} />
      {outcome && (
        <div className={outcome.ok ? 'code-outcome' : 'code-outcome code-outcome-error'} role={outcome.ok ? 'status' : 'alert'} data-testid="code-outcome">
          {outcome.text}
        </div>
      )}
      {writing && project && (
        <WriteToProject
          project={project}
          block={writing}
          onDone={(result) => {
            setWriting(null);
            setOutcome(result);
          }}
        />
      )}
    </>
  );
}

function WriteToProject({ project, block, onDone }: { project: string; block: Block; onDone: (outcome: Outcome) => void }) {
  const [path, setPath] = useState(suggestedFileName(block.language));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);

  const write = async () => {
    setBusy(true);
    setError(null);
    try {
      await core.workspaceWriteFile(project, path, block.code);
      onDone({ ok: true, text: `已写入 ${path.trim()}` });
    } catch (failure) {
      setConfirming(false);
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const submit = async () => {
    if (path.trim() === '') return;
    setBusy(true);
    setError(null);
    let files: string[];
    try {
      files = await core.workspaceFiles(project);
    } catch (failure) {
      setBusy(false);
      setError(errorText(failure));
      return;
    }
    setBusy(false);
    if (replacesProjectFile(files, path)) setConfirming(true);
    else await write();
  };

  if (confirming) {
    return (
      <ConfirmDialog
        title="覆盖项目文件？"
        body={`项目中已有 ${path.trim()}，写入会替换它的全部内容。`}
        confirm="覆盖"
        onConfirm={() => void write()}
        onCancel={() => setConfirming(false)}
      />
    );
  }
  return (
    <div className="dialog-backdrop" role="presentation" onClick={() => onDone(null)}>
      <EscapeCloses onClose={() => onDone(null)} />
      <form
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="write-title"
        onClick={(e) => e.stopPropagation()}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <h2 id="write-title">写入项目</h2>
        <label className="field">
          项目中的相对路径
          <input value={path} onChange={(e) => setPath(e.target.value)} aria-label="相对路径" autoFocus />
        </label>
        {error && <div className="form-error code-write-error" role="alert">{error}</div>}
        <div className="dialog-actions code-write-actions">
          <button type="button" className="button" onClick={() => onDone(null)}>取消</button>
          <button type="submit" className="button button-primary" disabled={busy || path.trim() === ''}>写入</button>
        </div>
      </form>
    </div>
  );
}

/** Escape closes the dialog it stands in. */
function EscapeCloses({ onClose }: { onClose: () => void }) {
  useEscape(onClose);
  return null;
}
