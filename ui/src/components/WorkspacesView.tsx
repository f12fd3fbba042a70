import { useState } from 'react';
import { core } from '../core';
import { useAction } from '../hooks/useAction';
import { folderName } from '../state/prefs';
import { FolderIcon } from './icons';
import { ChooseFolderButton, useProjectFolders } from './projectFolders';

interface Props {
  targets: string[];
  error: string | null;
  active: string | null;
  onOpen: (path: string) => void;
  onNewTask?: (path: string) => void;
  /** A folder chosen here joins the list. */
  onAdd?: (path: string) => void;
}

export function WorkspacesView({ targets, error, active, onOpen, onNewTask, onAdd }: Props) {
  const { run, error: actionError } = useAction();
  const { remember } = useProjectFolders();
  const [pickError, setPickError] = useState<string | null>(null);
  const reveal = (path: string) => run(() => core.openInFileManager(path));
  return (
    <div className="page">
      <header className="page-header">
        <h1>工作区</h1>
        <p className="muted">交给 Orvendale 的文件夹会出现在这里，打开后即可在其中工作。</p>
        {onAdd && (
          <ChooseFolderButton
            className="button button-small button-primary"
            onChosen={(path) => {
              setPickError(null);
              remember(path, false);
              onAdd(path);
            }}
            onError={setPickError}
          />
        )}
      </header>
      {pickError && <div className="banner banner-error" role="alert">无法打开文件夹选择器：{pickError}</div>}
      {error && <div className="banner banner-error" role="alert">无法读取待打开的文件夹：{error}</div>}
      {actionError && <div className="banner banner-error" role="alert">{actionError}</div>}
      {targets.length === 0 ? (
        <div className="empty empty-inline">
          <div className="empty-icon"><FolderIcon /></div>
          <h2>还没有工作区</h2>
          <p>点“选择文件夹”，把项目文件夹拖到 Orvendale 的图标上，或在终端中运行 <code>orvendale 文件夹路径</code>，它就会出现在这里。</p>
        </div>
      ) : (
        <ul className="workspace-list" data-testid="workspaces">
          {[...targets].reverse().map((path) => (
            <li key={path} className={`card workspace${active === path ? ' active' : ''}`}>
              <FolderIcon className="workspace-icon" />
              <div className="workspace-text">
                <div className="workspace-name">{folderName(path)}</div>
                <div className="workspace-path" title={path}>{path}</div>
              </div>
              <button className="button button-small button-quiet" onClick={() => void reveal(path)}>在文件管理器中显示</button>
              {onNewTask && (
                <button className="button button-small" onClick={() => onNewTask(path)}>新建任务</button>
              )}
              <button className="button button-small button-primary" onClick={() => onOpen(path)}>
                {active === path ? '当前工作区' : '打开'}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
