// Small settings the interface keeps for itself in the page's storage.
export type Appearance = 'light' | 'dark' | 'system';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function loadAppearance(): Appearance {
  const value = storage()?.getItem('orv.appearance');
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

export function saveAppearance(value: Appearance) {
  storage()?.setItem('orv.appearance', value);
}

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches;
}

export function resolveDark(value: Appearance, systemDark: boolean): boolean {
  return value === 'dark' || (value === 'system' && systemDark);
}

let memoryDeviceId: string | null = null;

/** The id of this installation, kept across starts; the core checks and stores it at login. */
export function deviceUuid(): string {
  const store = storage();
  const kept = store?.getItem('orv.deviceUuid') ?? memoryDeviceId;
  if (kept && kept.trim() !== '') return kept;
  const fresh = crypto.randomUUID();
  store?.setItem('orv.deviceUuid', fresh);
  memoryDeviceId = fresh;
  return fresh;
}

export function newRequestId(): string {
  return `chat-${crypto.randomUUID()}`;
}

export function formatPoints(points: number | null | undefined): string {
  if (points === null || points === undefined || !Number.isFinite(points)) return '—';
  return points.toLocaleString('zh-CN', { maximumFractionDigits: 2 });
}

/** An expiry as the service sends it ("2027-12-18T00:15:49+08:00"): its calendar date, as written there. */
export function formatExpiry(text: string): string {
  const date = /^(\d{4}-\d{2}-\d{2})(?:[T ]|$)/.exec(text.trim());
  return date ? date[1]! : text;
}

/** A folder path's last name, for a workspace's title. */
export function folderName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** Adds targets to the list once each, in arrival order. */
export function mergeTargets(list: string[], incoming: string[]): string[] {
  const seen = new Set(list);
  const merged = [...list];
  for (const target of incoming) {
    if (!seen.has(target)) {
      seen.add(target);
      merged.push(target);
    }
  }
  return merged;
}
