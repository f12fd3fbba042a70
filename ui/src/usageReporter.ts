// The one usage reporter of the program, over the billing commands.
import { invoke } from './generated/commands';
import { deviceUuid } from './state/prefs';
import { UsageReporter } from './state/usage';

const synced = new Set<() => void>();

/** Calls `watch` after each report that reached the account service (the balance has moved); answers the stop. */
export function watchUsageSynced(watch: () => void): () => void {
  synced.add(watch);
  return () => synced.delete(watch);
}

export const usageReporter = new UsageReporter({
  invoke,
  deviceId: deviceUuid,
  onSynced: () => {
    for (const watch of synced) watch();
  },
});
