import { describe, expect, it, vi } from 'vitest';
// The script the core injects into its pages, run here as the page runs it.
import hostSource from '../../src/host/bridge_script.cpp?raw';

interface Delivered {
  event: string;
  id: number;
  payload: unknown;
}

interface InjectedBridge {
  listen(name: string, handler: (event: Delivered) => void): number;
  unlisten(name: string, id: number): void;
  __emit(batch: [string, unknown[]][]): void;
}

function injectedBridge(): InjectedBridge {
  return injectedWindow().__ORVENDALE__!;
}

function injectedWindow(): { __ORVENDALE__?: InjectedBridge } {
  const start = hostSource.indexOf('R"js(');
  const end = hostSource.indexOf(')js"', start);
  if (start < 0 || end < 0) throw new Error('bridge script not found');
  const script = hostSource.slice(start + 'R"js('.length, end);
  const window: { __ORVENDALE__?: InjectedBridge; webkit?: unknown } = {};
  new Function('window', script)(window);
  if (!window.__ORVENDALE__) throw new Error('bridge not defined');
  return window;
}

describe('the injected bridge delivers grouped events', () => {
  it('hands every payload of a group to each listener, in order, across groups', () => {
    const bridge = injectedBridge();
    const seen: string[] = [];
    const a1 = bridge.listen('a', (e) => seen.push(`a1:${e.event}:${e.id}:${JSON.stringify(e.payload)}`));
    const a2 = bridge.listen('a', (e) => seen.push(`a2:${JSON.stringify(e.payload)}`));
    bridge.listen('b', (e) => seen.push(`b:${JSON.stringify(e.payload)}`));
    bridge.__emit([
      ['a', [1, { k: [true, null] }]],
      ['nobody', [9]],
      ['b', ['x']],
      ['a', [3]],
    ]);
    expect(seen).toEqual([
      `a1:a:${a1}:1`,
      'a2:1',
      `a1:a:${a1}:{"k":[true,null]}`,
      'a2:{"k":[true,null]}',
      'b:"x"',
      `a1:a:${a1}:3`,
      'a2:3',
    ]);
    expect(a2).not.toBe(a1);
  });

  it('follows listeners added and removed by a handler within a group, and keeps going after a throw', () => {
    const bridge = injectedBridge();
    const seen: string[] = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let late = 0;
    const first = bridge.listen('tick', (e) => {
      seen.push(`first:${e.payload}`);
      if (e.payload === 1) {
        late = bridge.listen('tick', (l) => seen.push(`late:${l.payload}`));
      }
      if (e.payload === 2) {
        bridge.unlisten('tick', first);
        throw new Error('handler failed');
      }
    });
    bridge.__emit([['tick', [1, 2, 3]]]);
    // The listener removed during event 2 still had event 2; from event 3 on only the late one hears.
    expect(seen).toEqual(['first:1', 'first:2', 'late:2', 'late:3']);
    expect(error).toHaveBeenCalledTimes(1);
    bridge.unlisten('tick', late);
    seen.length = 0;
    bridge.__emit([['tick', [4]]]);
    expect(seen).toEqual([]);
    error.mockRestore();
  });

  it('reads a delivery script as the core writes it, quotes and backslashes of the JSON text included', () => {
    const window = injectedWindow();
    const seen: unknown[] = [];
    window.__ORVENDALE__!.listen('a', (e) => seen.push(e.payload));
    // As event_delivery_script writes the payload {"t":"it's \"x\" \\ \u2028"} and then 2.
    const script = String.raw`window.__ORVENDALE__&&window.__ORVENDALE__.__emit([["a",JSON.parse('[{"t":"it\'s \\"x\\" \\\\ \\u2028"},2]')]]);`;
    new Function('window', script)(window);
    expect(seen).toEqual([{ t: 'it\'s "x" \\ \u2028' }, 2]);
  });
});
