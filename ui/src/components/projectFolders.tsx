// The remembered project folders as a hook over the durable store, and the folder chooser button.
import { useCallback, useSyncExternalStore } from 'react';
import { errorText } from '../bridge';
import { core } from '../core';
import { durableStore } from '../durableStore';
import { PROJECT_PREFERENCES_KEY, readProjectFolders, rememberFolder, writeProjectFolders, type ProjectFolders } from '../state/projectFolders';
import { FolderIcon } from './icons';

let cachedText: string | null | undefined;
let cached: ProjectFolders = { recent: [], last: null };

function snapshot(): ProjectFolders {
  const text = durableStore.get(PROJECT_PREFERENCES_KEY);
  if (text !== cachedText) {
    cachedText = text;
    let value: unknown = null;
    try {
      value = text === null ? null : JSON.parse(text);
    } catch {
      value = null;
    }
    cached = readProjectFolders(value);
  }
  return cached;
}

export function useProjectFolders() {
  const folders = useSyncExternalStore(durableStore.subscribe, snapshot);
  /** `started`: a task starts in the folder (it becomes the last one used); else it was only chosen. */
  const remember = useCallback((folder: string | null, started: boolean) => {
    durableStore.setJson(PROJECT_PREFERENCES_KEY, writeProjectFolders(rememberFolder(snapshot(), folder, started)));
  }, []);
  return { folders, loaded: durableStore.loaded, remember };
}

export function ChooseFolderButton({ onChosen, onError, defaultPath, className = 'button button-small' }: {
  onChosen: (folder: string) => void;
  onError: (text: string) => void;
  defaultPath?: string | null;
  className?: string;
}) {
  const choose = async () => {
    try {
      const folder = await core.pickFolder({ title: '选择项目文件夹', ...(defaultPath ? { defaultPath } : {}) });
      if (folder !== null) onChosen(folder);
    } catch (error) {
      onError(errorText(error));
    }
  };
  return (
    <button type="button" className={className} onClick={() => void choose()}>
      <FolderIcon /> 选择文件夹
    </button>
  );
}
