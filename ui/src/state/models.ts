// The models the interface offers, for chat and for agent tasks alike: one list, so a model added for one
// is offered by both. The list is the account service's catalogue (`models_catalog_fetch`), kept in the
// page's storage with its tag, so that a catalogue that has not changed (304) is not sent again and a start
// without the network still offers the last one.
import type { Invoke } from '../generated/commands';


export interface ModelChoice {
  id: string;
  name: string;
  api: 'openai-responses' | 'anthropic-messages';
  /** The model can search the web (the chat's 联网搜索). */
  webSearch?: boolean;
}

/** Offered only until the first catalogue arrives, and when none was ever read. */
export const FALLBACK_MODELS: ModelChoice[] = [
  { id: 'gpt-5.2', name: 'GPT-5.2', api: 'openai-responses', webSearch: true },
  { id: 'gpt-5-mini', name: 'GPT-5 mini', api: 'openai-responses', webSearch: true },
  { id: 'claude-sonnet-4-5', name: 'Claude Sonnet 4.5', api: 'anthropic-messages', webSearch: false },
];
export const CATALOG_STORAGE_KEY = 'orv.modelsCatalog';
/** Bounds of what is read from a catalogue. */
export const MAX_CATALOG_MODELS = 100;
const MAX_MODEL_TEXT = 200;

export interface ModelList {
  models: ModelChoice[];
  defaultId: string;
  /** The catalogue's tag, for the next conditional fetch; null for the fallback list. */
  etag: string | null;
}

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string | null =>
  typeof value === 'string' && value.trim() !== '' && value.length <= MAX_MODEL_TEXT ? value.trim() : null;

const fallbackList: ModelList = { models: FALLBACK_MODELS, defaultId: FALLBACK_MODELS[0]!.id, etag: null };

/** The model entries of a catalogue document: `{ data: { models } }`, `{ models }`, `{ data: [...] }` or a list. */
function entriesOf(body: unknown): unknown[] | null {
  if (Array.isArray(body)) return body;
  if (!isObject(body)) return null;
  if (Array.isArray(body.models)) return body.models;
  if (isObject(body.data) && Array.isArray(body.data.models)) return body.data.models;
  if (Array.isArray(body.data)) return body.data;
  return null;
}

/** The catalogue as the interface offers it: enabled models with a known API; null when it names none. */
export function readCatalog(body: unknown, etag: string | null = null): ModelList | null {
  const entries = entriesOf(body);
  if (!entries) return null;
  const models: ModelChoice[] = [];
  let defaultId: string | null = null;
  for (const entry of entries.slice(0, MAX_CATALOG_MODELS)) {
    if (!isObject(entry) || entry.enabled === false) continue;
    const id = text(entry.modelId) ?? text(entry.id);
    if (!id || id === 'auto' || models.some((m) => m.id === id)) continue;
    const style = `${entry.apiStyle ?? entry.api ?? ''}`.toLowerCase();
    const api = style.includes('messages') || style.includes('anthropic') ? 'anthropic-messages' : style === '' || style.includes('responses') || style.includes('openai') ? 'openai-responses' : null;
    if (!api) continue;
    models.push({ id, name: text(entry.displayName) ?? text(entry.name) ?? id, api, webSearch: entry.supportsWebSearch !== false });
    if (entry.isDefault === true && defaultId === null) defaultId = id;
  }
  if (models.length === 0) return null;
  return { models, defaultId: defaultId ?? models[0]!.id, etag };
}

// ---- The current list ------------------------------------------------------------------------------

let current: ModelList = fallbackList;
const listeners = new Set<() => void>();

export function currentModels(): ModelList {
  return current;
}

export function subscribeModels(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

function setModels(next: ModelList) {
  current = next;
  for (const listener of [...listeners]) listener();
}

/** The model with this id, as the task runtime is told of it; an unknown id keeps its name. */
export function modelChoice(id: string): ModelChoice {
  return current.models.find((m) => m.id === id) ?? FALLBACK_MODELS.find((m) => m.id === id) ?? { id, name: id, api: 'openai-responses' };
}

/** `model` when the list offers it, else the list's default. */
export function offeredModel(model: string, list: ModelList = current): string {
  return list.models.some((m) => m.id === model) ? model : list.defaultId;
}

export interface CatalogDeps {
  invoke: Invoke;
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
}

/**
 * Reads the kept catalogue, then asks the service whether it changed. A failure leaves the list as it is
 * (the kept one, or the fallback): the catalogue is fetched again at the next start or sign-in.
 */
export async function refreshModels(deps: CatalogDeps): Promise<void> {
  let kept: ModelList | null = null;
  try {
    const saved = JSON.parse(deps.storage?.getItem(CATALOG_STORAGE_KEY) ?? 'null') as { etag?: unknown; body?: unknown } | null;
    if (saved) kept = readCatalog(saved.body, typeof saved.etag === 'string' ? saved.etag : null);
  } catch {
    kept = null;
  }
  if (kept && current === fallbackList) setModels(kept);
  let reply: unknown;
  try {
    reply = await deps.invoke('models_catalog_fetch', { ifNoneMatch: kept?.etag ?? null });
  } catch (error) {
    console.warn('models_catalog_fetch:', error);
    return;
  }
  if (!isObject(reply)) return;
  if (reply.status === 304 && kept) return;
  const etag = typeof reply.etag === 'string' ? reply.etag : null;
  const list = readCatalog(reply.body, etag);
  if (!list) return;
  setModels(list);
  // Kept as read (bounded), not the service's whole document.
  const body = { models: list.models.map((m) => ({ ...m, isDefault: m.id === list.defaultId, supportsWebSearch: m.webSearch })) };
  try {
    deps.storage?.setItem(CATALOG_STORAGE_KEY, JSON.stringify({ etag, body }));
  } catch {
    // Not kept: the next start fetches it whole.
  }
}
