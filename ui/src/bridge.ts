// The one way the interface reaches the core: commands through the typed `invoke` of generated/commands.ts (over
// `sendCommand`), events through `listen`.
// The core injects `window.__ORVENDALE__` before any page script runs.
import { noteRefusal, refusedArea } from './state/session';

export interface CoreEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface CoreBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(name: string, handler: (event: CoreEvent) => void): number;
  unlisten(name: string, id: number): void;
}

declare global {
  interface Window {
    __ORVENDALE__?: CoreBridge;
  }
}

export const BRIDGE_UNAVAILABLE = '无法连接到 Orvendale 核心，请重新启动程序';

function core(): CoreBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ORVENDALE__;
}

/** The core's failure text exactly as it was sent, whatever shape the rejection had. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * Sends one command as it is, unchecked; rejects with an Error whose message is the core's own text. Only the
 * typed `invoke` of `generated/commands.ts` calls it: everything else names its command through that one, so
 * the compiler checks each name, argument key and reply against the command's declaration.
 */
export async function sendCommand(name: string, args?: unknown): Promise<unknown> {
  const bridge = core();
  if (!bridge) throw new Error(BRIDGE_UNAVAILABLE);
  try {
    return await bridge.invoke(name, args ?? {});
  } catch (error) {
    const text = errorText(error);
    // A refusal that only signing in again mends is shown once for the whole program (the banner).
    noteRefusal(text, refusedArea(name));
    throw new Error(text);
  }
}

export type Unlisten = () => void;

/** Subscribes to a core event; the handler receives the payload. Throws when the bridge refuses. */
export async function listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = core();
  if (!bridge) throw new Error(BRIDGE_UNAVAILABLE);
  const id = await bridge.listen(name, (event) => handler(event.payload as T));
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    bridge.unlisten(name, id);
  };
}

export const RETRY_FIRST_DELAY_MS = 250;
export const RETRY_MAX_DELAY_MS = 5000;

/** The wait before retry number `failures` (1 for the first retry): 250 ms, doubling, at most 5 s. */
export function retryDelay(failures: number): number {
  const doubled = RETRY_FIRST_DELAY_MS * 2 ** Math.max(0, failures - 1);
  return Math.min(doubled, RETRY_MAX_DELAY_MS);
}

export interface RetryOptions {
  /** Injected in tests; subscribes once or throws. */
  subscribe?: <T>(name: string, handler: (payload: T) => void) => Promise<Unlisten>;
  setTimer?: (callback: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  onError?: (error: unknown, nextDelayMs: number) => void;
}

/**
 * Subscribes to an event and keeps trying after a failure until it succeeds (250 ms, then doubling up to
 * 5 s). The returned function ends the subscription, or stops the attempts when none succeeded yet.
 */
export function listenWithRetry<T>(name: string, handler: (payload: T) => void, options: RetryOptions = {}): Unlisten {
  const subscribe = options.subscribe ?? listen;
  const setTimer = options.setTimer ?? ((callback: () => void, ms: number) => setTimeout(callback, ms));
  const clearTimer = options.clearTimer ?? ((timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  let stopped = false;
  let failures = 0;
  let timer: unknown = null;
  let unlisten: Unlisten | null = null;

  const attempt = () => {
    timer = null;
    subscribe<T>(name, handler).then(
      (stop) => {
        if (stopped) stop();
        else unlisten = stop;
      },
      (error) => {
        if (stopped) return;
        failures += 1;
        const delay = retryDelay(failures);
        options.onError?.(error, delay);
        timer = setTimer(attempt, delay);
      },
    );
  };
  attempt();

  return () => {
    stopped = true;
    if (timer !== null) clearTimer(timer);
    timer = null;
    unlisten?.();
    unlisten = null;
  };
}
