// The active workspace's project: its files as a tree with a preview, its git branch and changes.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import type { GitSummary } from '../generated/commands';
import { folderName } from '../state/prefs';
import {
  buildFileTree,
  diffLineKind,
  diffParts,
  FILE_LIST_LIMIT,
  filterFiles,
  folderInProject,
  folderMayBePartial,
  foldersDownTo,
  mergeFolderListing,
  splitDiff,
  type DiffFile,
  type FileNode,
} from '../state/project';
import { queueReference, type ReferenceTarget } from '../state/references';
import { onTaskSettled } from '../state/taskSettled';
import { highlightDiffLine, languageForPath } from '../markdown';
import { FolderIcon } from './icons';
import { ReferencesView } from './ReferencesView';
import './project.css';

interface Props {
  workspace: string;
  /** After a file went to a composer: show that composer. */
  onReferenced: (target: ReferenceTarget) => void;
}

/** The branch chip: absent outside a repository; read again when the window gains focus and when a task in the project settles. */
export function useGitSummary(workspace: string | null) {
  const [summary, setSummary] = useState<GitSummary | null>(null);
  const refresh = useCallback(async () => {
    if (!workspace) return setSummary(null);
    try {
      setSummary(await core.gitSummary(workspace));
    } catch {
      setSummary(null); // not a repository (or no git): no chip
    }
  }, [workspace]);
  useEffect(() => {
    void refresh();
    const focus = () => void refresh();
    window.addEventListener('focus', focus);
    const stopSettled = onTaskSettled((task) => {
      if (workspace && (task.folder === workspace || task.runtime?.cwd === workspace)) void refresh();
    });
    return () => {
      window.removeEventListener('focus', focus);
      stopSettled();
    };
  }, [refresh, workspace]);
  return { summary, refresh };
}

export function GitChip({ summary, onClick }: { summary: GitSummary | null; onClick?: () => void }) {
  if (!summary) return null;
  return (
    <button className="git-chip" data-testid="git-chip" onClick={onClick} title="查看更改">
      <span className="git-chip-branch">{summary.branch || '(分离的 HEAD)'}</span>
      <span className="git-chip-count">{summary.changeCount}</span>
    </button>
  );
}

export function ProjectView({ workspace, onReferenced }: Props) {
  const [files, setFiles] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<string | null>(null);
  const [preview, setPreview] = useState<{ path: string; text: string | null; error: string | null } | null>(null);
  const [tab, setTab] = useState<'files' | 'changes' | 'references'>('files');
  const { summary, refresh: refreshGit } = useGitSummary(workspace);
  // Each listing asked for, by folder ("" for the project) with how many files it answered: the core lists at
  // most 800 files, so a folder under a listing that reached that many is listed again on its own when opened.
  const [listings, setListings] = useState<Map<string, number>>(new Map());
  const [listing, setListing] = useState<string | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const current = useRef(workspace);
  current.current = workspace;

  useEffect(() => {
    setFiles(null);
    setPreview(null);
    setSelected(null);
    setListings(new Map());
    setListError(null);
    core.workspaceFiles(workspace).then(
      (list) => {
        if (current.current !== workspace) return;
        setFiles(list);
        setListings(new Map([['', list.length]]));
        setError(null);
      },
      (failure) => setError(errorText(failure)),
    );
  }, [workspace]);

  const listFolder = async (folder: string) => {
    setListError(null);
    setListing(folder);
    try {
      const listed = await core.workspaceFiles(folder === '' ? workspace : `${workspace}/${folder}`);
      if (current.current !== workspace) return;
      setFiles((known) => mergeFolderListing(known ?? [], folder, listed));
      setListings((known) => new Map(known).set(folder, listed.length));
    } catch (failure) {
      setListError(errorText(failure));
    } finally {
      setListing((now) => (now === folder ? null : now));
    }
  };

  // A folder the listings did not reach: chosen in the system's folder chooser, listed, and opened.
  const browse = async () => {
    setListError(null);
    try {
      const chosen = await core.pickFolder({ title: '打开项目中的文件夹', defaultPath: workspace });
      if (!chosen) return;
      const folder = folderInProject(workspace, chosen);
      if (folder === null) {
        setListError('请选择这个项目里的文件夹');
        return;
      }
      setQuery('');
      await listFolder(folder);
      setOpen((known) => new Set([...known, ...foldersDownTo(folder)]));
    } catch (failure) {
      setListError(errorText(failure));
    }
  };

  const show = async (path: string) => {
    setSelected(path);
    setPreview({ path, text: null, error: null });
    try {
      const text = await core.workspaceReadFile(workspace, path);
      setPreview((current) => (current?.path === path ? { path, text, error: null } : current));
    } catch (failure) {
      setPreview((current) => (current?.path === path ? { path, text: null, error: errorText(failure) } : current));
    }
  };

  const tree = useMemo(() => buildFileTree(files ?? []), [files]);
  const filtered = useMemo(() => filterFiles(files ?? [], query), [files, query]);
  const toggle = (path: string) => {
    if (!open.has(path) && !listings.has(path) && folderMayBePartial(path, listings)) void listFolder(path);
    setOpen((known) => {
      const next = new Set(known);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  };
  const partial = (listings.get('') ?? 0) >= FILE_LIST_LIMIT;
  const attach = (target: ReferenceTarget) => {
    if (!preview || preview.text === null) return;
    queueReference(target, { path: preview.path, text: preview.text });
    onReferenced(target);
  };

  return (
    <div className="project" data-testid="project">
      <header className="project-header">
        <FolderIcon className="project-icon" />
        <div className="project-title">
          <h1>{folderName(workspace)}</h1>
          <span className="muted project-path" title={workspace}>{workspace}</span>
        </div>
        <GitChip summary={summary} onClick={() => setTab('changes')} />
        <div className="segmented-tabs" role="tablist">
          <button role="tab" aria-selected={tab === 'files'} onClick={() => setTab('files')}>文件</button>
          {summary && <button role="tab" aria-selected={tab === 'changes'} onClick={() => setTab('changes')}>更改</button>}
          <button role="tab" aria-selected={tab === 'references'} onClick={() => setTab('references')}>参考资料</button>
        </div>
      </header>
      {tab === 'references' ? (
        <ReferencesView home={{ project: workspace }} targets={['chat', 'task']} onAttached={onReferenced} />
      ) : tab === 'changes' && summary ? (
        <ChangesView workspace={workspace} onLoaded={() => void refreshGit()} />
      ) : (
        <div className="project-body">
          <aside className="project-files">
            <input className="project-filter" type="search" aria-label="筛选文件" placeholder="筛选文件" value={query} onChange={(e) => setQuery(e.target.value)} />
            {error && <div className="banner banner-error project-error" role="alert">{error}</div>}
            {files === null && !error && <p className="muted project-note">正在读取文件…</p>}
            {files !== null && partial && (
              <div className="project-note project-partial" data-testid="file-limit">
                <p className="muted">
                  这个项目的文件较多，先列出了 {FILE_LIST_LIMIT} 个；打开文件夹时会补全其中的文件，筛选只查找已列出的文件。
                </p>
                <button className="button button-small" onClick={() => void browse()} disabled={listing !== null}>
                  <FolderIcon /> 打开其他文件夹…
                </button>
              </div>
            )}
            {listing !== null && <p className="muted project-note" role="status">正在读取 {listing || folderName(workspace)} 中的文件…</p>}
            {listError && <div className="banner banner-error project-error" role="alert">{listError}</div>}
            {files !== null && (query.trim() !== '' ? (
              <ul className="file-tree">
                {filtered.map((path) => (
                  <li key={path}>
                    <button className={`file-row${selected === path ? ' active' : ''}`} onClick={() => void show(path)}>{path}</button>
                  </li>
                ))}
              </ul>
            ) : (
              <Tree nodes={tree} open={open} selected={selected} onToggle={toggle} onFile={(path) => void show(path)} />
            ))}
          </aside>
          <section className="project-preview" aria-label="文件预览">
            {!preview ? (
              <p className="muted project-note">选择一个文件查看内容。</p>
            ) : (
              <>
                <div className="preview-head">
                  <span className="preview-path">{preview.path}</span>
                  <button className="button button-small" disabled={preview.text === null} onClick={() => attach('chat')}>引用到对话</button>
                  <button className="button button-small" disabled={preview.text === null} onClick={() => attach('task')}>引用到任务</button>
                </div>
                {preview.error ? (
                  <div className="banner banner-error project-error" role="alert">{preview.error}</div>
                ) : preview.text === null ? (
                  <p className="muted project-note">正在读取…</p>
                ) : (
                  <pre className="preview-text" data-testid="file-preview">{preview.text}</pre>
                )}
              </>
            )}
          </section>
        </div>
      )}
    </div>
  );
}

function Tree({ nodes, open, selected, onToggle, onFile, depth = 0 }: {
  nodes: FileNode[]; open: Set<string>; selected: string | null; onToggle: (path: string) => void; onFile: (path: string) => void; depth?: number;
}) {
  return (
    <ul className="file-tree">
      {nodes.map((node) => (
        <li key={node.path}>
          <button
            className={`file-row${node.folder ? ' folder' : ''}${selected === node.path ? ' active' : ''}`}
            style={{ paddingLeft: 8 + depth * 14 }}
            aria-expanded={node.folder ? open.has(node.path) : undefined}
            onClick={() => (node.folder ? onToggle(node.path) : onFile(node.path))}
          >
            {node.folder ? (open.has(node.path) ? '▾ ' : '▸ ') : ''}{node.name}
          </button>
          {node.folder && open.has(node.path) && (
            <Tree nodes={node.children} open={open} selected={selected} onToggle={onToggle} onFile={onFile} depth={depth + 1} />
          )}
        </li>
      ))}
    </ul>
  );
}

function ChangesView({ workspace, onLoaded }: { workspace: string; onLoaded: () => void }) {
  const [snapshot, setSnapshot] = useState<{ branch: string; files: string[]; diffs: DiffFile[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    core.gitSnapshot(workspace).then(
      (result) => {
        setSnapshot({ branch: result.branch, files: result.files, diffs: splitDiff(result.diff) });
        onLoaded();
      },
      (failure) => setError(errorText(failure)),
    );
  }, [workspace]);
  if (error) return <div className="banner banner-error project-error" role="alert">{error}</div>;
  if (!snapshot) return <p className="muted project-note">正在读取更改…</p>;
  return (
    <div className="changes" data-testid="changes">
      <p className="muted">分支 {snapshot.branch || '(分离的 HEAD)'} · {snapshot.files.length} 个文件有更改</p>
      <ul className="changes-files">
        {snapshot.files.map((file) => <li key={file}>{file}</li>)}
      </ul>
      {snapshot.diffs.map((file, index) => <FileDiff key={`${file.path}-${index}`} file={file} />)}
    </div>
  );
}

// A long diff is rendered one part at a time, so the page stays responsive.
const FileDiff = memo(function FileDiff({ file }: { file: DiffFile }) {
  const parts = diffParts(file.lines.length);
  const [shown, setShown] = useState(1);
  const language = languageForPath(file.path);
  return (
    <section className="diff-file" data-testid="diff-file">
      <h3 className="diff-path">{file.path}</h3>
      <pre className="diff-body">
        {parts.slice(0, shown).map(([start, end]) =>
          file.lines.slice(start, end).map((line, i) => {
            const kind = diffLineKind(line);
            return kind === 'add' || kind === 'remove' || kind === 'context' ? (
              // The highlighter escapes the code it is given; the marker is escaped with it.
              <span key={start + i} className={`diff-line diff-${kind}`} data-language={language ?? undefined} dangerouslySetInnerHTML={{ __html: `${highlightDiffLine(line, language)}\n` }} />
            ) : (
              <span key={start + i} className={`diff-line diff-${kind}`}>{line}{'\n'}</span>
            );
          }),
        )}
      </pre>
      {shown < parts.length && (
        <button className="button button-small" onClick={() => setShown((n) => n + 1)}>
          显示更多（还有 {file.lines.length - parts[shown - 1]![1]} 行）
        </button>
      )}
    </section>
  );
});
