// The one durable store of this window, over the core's snapshot commands.
import { errorText } from './bridge';
import { invoke } from './generated/commands';
import { DurableStore } from './state/durable';

/** The page's local storage; null where the page may not use it. */
export function pageStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export const durableStore = new DurableStore({ invoke: invoke, storage: pageStorage(), errorText });
