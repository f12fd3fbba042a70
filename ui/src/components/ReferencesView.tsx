// Reference documents of a project (or of a task without one): import them through the system's file
// picker, read one back as the core extracts it, and attach its text or picture to a composer.
import { useEffect, useState } from 'react';
import { errorText } from '../bridge';
import { invoke } from '../generated/commands';
import { core } from '../core';
import {
  baseName,
  importReferences,
  mergeReferences,
  pickedPaths,
  readExtracted,
  referenceFolder,
  referencePickerOptions,
  referencesIn,
  TEXT_PART_CHARS,
  type ExtractedReference,
  type ReferenceHome,
} from '../state/referenceFiles';
import { attachExtracted, type ReferenceTarget } from '../state/references';
import './references.css';

interface Props {
  home: ReferenceHome;
  /** The composers a read reference can be attached to. */
  targets: ReferenceTarget[];
  /** After a reference went to a composer: show that composer. */
  onAttached?: (target: ReferenceTarget) => void;
}

const targetLabels: Record<ReferenceTarget, string> = { chat: '附加到对话', task: '附加到任务' };

export function ReferencesView({ home, targets, onAttached }: Props) {
  const [folder, setFolder] = useState<string | null>(home.project);
  const [list, setList] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [selected, setSelected] = useState<string | null>(null);

  // The references already there: in the project, or in the folder the core keeps for a task without one.
  useEffect(() => {
    setFolder(home.project);
    setList([]);
    setSelected(null);
    if (!home.project && !home.threadId) return;
    let gone = false;
    referenceFolder(invoke, home)
      .then(async (found) => {
        if (gone) return;
        setFolder(found);
        const files = await core.workspaceFiles(found);
        if (!gone) setList((current) => mergeReferences(referencesIn(files), current));
      })
      .catch((failure) => {
        // A project that cannot be listed shows why in its own panel; a task's folder shows it here.
        if (!gone && !home.project) setError(errorText(failure));
      });
    return () => {
      gone = true;
    };
  }, [home.project, home.threadId]);

  const add = async () => {
    setError(null);
    try {
      const sources = pickedPaths(await core.pickFiles(referencePickerOptions()));
      if (sources.length === 0) return;
      setImporting(true);
      const target = folder ?? (await referenceFolder(invoke, home));
      setFolder(target);
      const copies = await importReferences(invoke, target, sources);
      setList((current) => mergeReferences(current, copies));
      if (copies.length > 0) setSelected(copies[copies.length - 1]!);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setImporting(false);
    }
  };

  return (
    <div className="refs" data-testid="references">
      <div className="refs-bar">
        <button className="button button-small button-primary" onClick={() => void add()} disabled={importing}>
          {importing ? '正在导入…' : '添加参考资料'}
        </button>
        <span className="muted refs-hint">
          文档、表格、演示文稿、PDF、网页、日志和图片会复制到{home.project ? '项目' : '任务文件夹'}的 .orvendale/references 中。
        </span>
      </div>
      {error && <div className="banner banner-error refs-error" role="alert" data-testid="references-error">{error}</div>}
      <div className="refs-body">
        <ul className="refs-list" aria-label="参考资料">
          {list.length === 0 && <li className="muted refs-empty">还没有参考资料。</li>}
          {list.map((path) => (
            <li key={path}>
              <button className={`file-row${selected === path ? ' active' : ''}`} title={path} onClick={() => setSelected(path)} data-testid="reference-item">
                {baseName(path)}
              </button>
            </li>
          ))}
        </ul>
        <section className="refs-reader" aria-label="参考资料内容">
          {selected && folder ? (
            <ReferenceReader key={`${folder}\n${selected}`} workspace={folder} path={selected} targets={targets} onAttached={onAttached} />
          ) : (
            <p className="muted refs-empty">选择一份参考资料读取它的内容。</p>
          )}
        </section>
      </div>
    </div>
  );
}

function ReferenceReader({ workspace, path, targets, onAttached }: { workspace: string; path: string; targets: ReferenceTarget[]; onAttached?: (target: ReferenceTarget) => void }) {
  const [query, setQuery] = useState('');
  const [reading, setReading] = useState(false);
  const [result, setResult] = useState<ExtractedReference | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = async () => {
    setReading(true);
    setError(null);
    try {
      setResult(readExtracted(await core.extractReferenceText(workspace, path, query.trim() === '' ? null : query.trim())));
    } catch (failure) {
      setResult(null);
      setError(errorText(failure));
    } finally {
      setReading(false);
    }
  };
  const attach = (target: ReferenceTarget) => {
    if (!result) return;
    attachExtracted(target, { ...result, path });
    onAttached?.(target);
  };
  const attachable = !!result && (result.imageDataUrl !== null || result.text.trim() !== '');
  return (
    <div className="refs-reading">
      <div className="preview-head">
        <span className="preview-path" title={path}>{path}</span>
      </div>
      <form className="refs-query" onSubmit={(event) => { event.preventDefault(); void read(); }}>
        <input className="project-filter" value={query} onChange={(e) => setQuery(e.target.value)} placeholder="要找的内容（可选）" aria-label="要找的内容" />
        <button className="button button-small" type="submit" disabled={reading}>{reading ? '正在读取…' : '读取'}</button>
      </form>
      {error && <div className="banner banner-error refs-error" role="alert">{error}</div>}
      {result && (
        <div className="refs-result" data-testid="reference-result">
          <div className="refs-meta">
            <span className="refs-kind">{result.kind}</span>
            {result.truncated && <span className="refs-badge" data-testid="reference-truncated">已截断</span>}
            <span className="refs-actions">
              {targets.map((target) => (
                <button key={target} className="button button-small" disabled={!attachable} onClick={() => attach(target)}>{targetLabels[target]}</button>
              ))}
            </span>
          </div>
          {result.warnings.length > 0 && (
            <ul className="refs-warnings" data-testid="reference-warnings">
              {result.warnings.map((warning, i) => <li key={i}>{warning}</li>)}
            </ul>
          )}
          {result.imageDataUrl && <img className="refs-image" src={result.imageDataUrl} alt={baseName(path)} data-testid="reference-image" />}
          {result.text !== '' && <LongText text={result.text} />}
        </div>
      )}
    </div>
  );
}

// A long text is rendered a part at a time, so a million characters never hold the page up.
function LongText({ text }: { text: string }) {
  const [shown, setShown] = useState(1);
  const end = Math.min(text.length, shown * TEXT_PART_CHARS);
  return (
    <>
      <pre className="preview-text refs-text" data-testid="reference-text">{text.slice(0, end)}</pre>
      {end < text.length && (
        <button className="button button-small refs-more" onClick={() => setShown((n) => n + 1)}>
          显示更多（还有 {(text.length - end).toLocaleString('zh-CN')} 个字符）
        </button>
      )}
    </>
  );
}
