// A stand-in for the core's bridge object: records calls in order and lets tests emit events.
import type { CoreBridge, CoreEvent } from '../src/bridge';
import type { CommandName, Invoke } from '../src/generated/commands';

export interface FakeCore extends CoreBridge {
  log: string[];
  emit(name: string, payload: unknown): void;
  replies: Map<string, (args: unknown) => unknown>;
  listenFailures: Map<string, number>;
}

export function installFakeCore(): FakeCore {
  const handlers = new Map<string, Map<number, (event: CoreEvent) => void>>();
  let nextId = 1;
  const fake: FakeCore = {
    log: [],
    replies: new Map(),
    listenFailures: new Map(),
    async invoke(name, args) {
      fake.log.push(`invoke ${name}`);
      const reply = fake.replies.get(name);
      if (!reply) throw `Command ${name} not found`;
      return reply(args);
    },
    listen(name, handler) {
      const failures = fake.listenFailures.get(name) ?? 0;
      if (failures > 0) {
        fake.listenFailures.set(name, failures - 1);
        fake.log.push(`listen ${name} failed`);
        throw new Error('listen failed');
      }
      fake.log.push(`listen ${name}`);
      const id = nextId++;
      if (!handlers.has(name)) handlers.set(name, new Map());
      handlers.get(name)!.set(id, handler);
      return id;
    },
    unlisten(name, id) {
      fake.log.push(`unlisten ${name}`);
      handlers.get(name)?.delete(id);
    },
    emit(name, payload) {
      for (const [id, handler] of handlers.get(name) ?? []) handler({ event: name, id, payload });
    },
  };
  (globalThis as { window?: unknown }).window = { __ORVENDALE__: fake };
  return fake;
}

/**
 * A test's stand-in for the typed `invoke`: the handler sees every command with its arguments as a plain record
 * and answers what the test needs; the test, not the compiler, vouches for each reply's shape.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function looseInvoke(handler: (name: CommandName, args: Record<string, any>) => Promise<unknown>): Invoke {
  return handler as unknown as Invoke;
}
