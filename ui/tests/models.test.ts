import { describe, expect, it } from 'vitest';
import { CATALOG_STORAGE_KEY, currentModels, FALLBACK_MODELS, MAX_CATALOG_MODELS, offeredModel, readCatalog, refreshModels } from '../src/state/models';

const entry = (id: string, extra: Record<string, unknown> = {}) => ({ modelId: id, displayName: id.toUpperCase(), apiStyle: 'responses', enabled: true, ...extra });
const catalogue = (models: unknown[]) => ({ success: true, data: { version: 'v', models } });

describe('the model catalogue', () => {
  it('offers enabled models with a known API, the default first named', () => {
    const list = readCatalog(
      catalogue([
        entry('auto', { isDefault: true }),
        entry('gpt-5.2'),
        entry('claude-sonnet-4-5', { apiStyle: 'messages', isDefault: true, supportsWebSearch: false }),
        entry('off', { enabled: false }),
        entry('strange', { apiStyle: 'gemini' }),
        entry('gpt-5.2'),
        { displayName: 'no id' },
        entry('x'.repeat(300)),
      ]),
      '"t1"',
    );
    expect(list).toEqual({
      models: [
        { id: 'gpt-5.2', name: 'GPT-5.2', api: 'openai-responses', webSearch: true },
        { id: 'claude-sonnet-4-5', name: 'CLAUDE-SONNET-4-5', api: 'anthropic-messages', webSearch: false },
      ],
      defaultId: 'claude-sonnet-4-5',
      etag: '"t1"',
    });
    expect(readCatalog({ models: [entry('a')] })!.defaultId).toBe('a');
    expect(readCatalog(catalogue([entry('off', { enabled: false })]))).toBeNull();
    expect(readCatalog('nonsense')).toBeNull();
    expect(readCatalog(catalogue(Array.from({ length: 500 }, (_, i) => entry(`m${i}`))))!.models.length).toBe(MAX_CATALOG_MODELS);
  });

  it('keeps a chosen model while it is offered, else takes the default', () => {
    const list = readCatalog(catalogue([entry('a'), entry('b', { isDefault: true })]))!;
    expect(offeredModel('a', list)).toBe('a');
    expect(offeredModel('gone', list)).toBe('b');
  });

  it('fetches with the kept tag, keeps the list on 304 and on a failure, and replaces it on a new one', async () => {
    const storage = new Map<string, string>();
    const store = { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => void storage.set(k, v) };
    const asked: unknown[] = [];
    let answer: () => unknown = () => ({ status: 200, etag: '"v1"', body: catalogue([entry('m1', { isDefault: true }), entry('m2')]) });
    const invoke = async (name: string, args?: Record<string, unknown>) => {
      asked.push([name, args]);
      return answer();
    };
    expect(currentModels().models).toEqual(FALLBACK_MODELS);
    await refreshModels({ invoke, storage: store });
    expect(currentModels().models.map((m) => m.id)).toEqual(['m1', 'm2']);
    expect(JSON.parse(storage.get(CATALOG_STORAGE_KEY)!).etag).toBe('"v1"');

    answer = () => ({ status: 304, etag: '"v1"', body: null });
    await refreshModels({ invoke, storage: store });
    expect(asked[1]).toEqual(['models_catalog_fetch', { ifNoneMatch: '"v1"' }]);
    expect(currentModels()).toMatchObject({ defaultId: 'm1', etag: '"v1"' });

    answer = () => {
      throw new Error('模型目录网络异常，请稍后重试');
    };
    await refreshModels({ invoke, storage: store });
    expect(currentModels().models.map((m) => m.id)).toEqual(['m1', 'm2']);

    answer = () => ({ status: 200, etag: '"v2"', body: catalogue([entry('m3')]) });
    await refreshModels({ invoke, storage: store });
    expect(currentModels()).toMatchObject({ defaultId: 'm3', etag: '"v2"' });
  });
});
