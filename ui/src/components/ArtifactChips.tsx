// The files an agent task produced, as chips under its timeline: open one with its program, save a copy
// elsewhere, show its folder, and preview pictures inline.
import { useEffect, useMemo, useState } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import { artifactFolder, finalAnswer, isPreviewable, pathCandidates, taskArtifacts } from '../state/artifacts';
import { baseName } from '../state/referenceFiles';
import type { TaskState } from '../state/tasks';
import './artifacts.css';

/** The folder the artifact commands take paths relative to: the project, or "" for a standalone task. */
export function artifactWorkspace(task: Pick<TaskState, 'folder'>): string {
  return task.folder ?? '';
}

export function TaskArtifacts({ task }: { task: TaskState }) {
  const root = task.folder ?? task.runtime?.cwd ?? null;
  const answer = finalAnswer(task);
  const named = answer !== '' && pathCandidates(answer).length > 0;
  const [existing, setExisting] = useState<Set<string> | null>(null);
  // Paths in the answer count only when the workspace has such a file.
  useEffect(() => {
    setExisting(null);
    if (!root || !named) return;
    let gone = false;
    core.workspaceFiles(root).then(
      (files) => !gone && setExisting(new Set(files)),
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, [root, named, answer]);
  const paths = useMemo(() => taskArtifacts(task, root, existing), [task, root, existing]);
  if (paths.length === 0) return null;
  return (
    <section className="artifacts" data-testid="artifacts" aria-label="成果文件">
      <div className="artifacts-title">成果文件</div>
      <div className="artifacts-list">
        {paths.map((path) => <ArtifactChip key={path} task={task} path={path} />)}
      </div>
    </section>
  );
}

function ArtifactChip({ task, path }: { task: TaskState; path: string }) {
  const workspace = artifactWorkspace(task);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const previewable = isPreviewable(path);

  useEffect(() => {
    if (!previewable) return;
    let gone = false;
    core.loadWorkspaceImage(workspace, task.id, path).then(
      (url) => !gone && setPreview(typeof url === 'string' && url.startsWith('data:image/') ? url : null),
      (failure) => !gone && setError(errorText(failure)),
    );
    return () => {
      gone = true;
    };
  }, [previewable, workspace, task.id, path]);

  const act = async (action: () => Promise<string | null>) => {
    setError(null);
    setNote(null);
    try {
      setNote(await action());
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const open = () => act(async () => (await core.openWorkspaceFile(workspace, task.id, path), null));
  const saveAs = () =>
    act(async () => {
      const destination = await core.pickSavePath({ title: '另存为', defaultPath: baseName(path) });
      if (!destination) return null;
      await core.saveWorkspaceFileCopy(workspace, task.id, path, destination);
      return `已保存到 ${destination}`;
    });
  const showFolder = () => act(async () => (await core.openTaskFolder(task.id, artifactFolder(path)), null));

  return (
    <div className="artifact" data-testid="artifact" data-path={path}>
      <div className="artifact-row">
        <span className="artifact-name" title={path}>{baseName(path)}</span>
        {artifactFolder(path) !== '' && <span className="artifact-folder" title={path}>{artifactFolder(path)}</span>}
        <button className="button button-small" onClick={() => void open()}>打开</button>
        <button className="button button-small" onClick={() => void saveAs()}>另存为…</button>
        <button className="button button-small button-quiet" onClick={() => void showFolder()}>所在文件夹</button>
      </div>
      {preview && <img className="artifact-preview" src={preview} alt={baseName(path)} data-testid="artifact-preview" />}
      {note && <div className="artifact-note" role="status">{note}</div>}
      {error && <div className="form-error artifact-error" role="alert">{error}</div>}
    </div>
  );
}
