// The catalogue of models of this window, over `models_catalog_fetch` and the page's storage.
import { invoke } from './generated/commands';
import { refreshModels } from './state/models';

function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function refreshModelCatalog(): Promise<void> {
  return refreshModels({ invoke: invoke, storage: pageStorage() });
}
