import { looseInvoke } from './fakeCore';
import { afterEach, describe, expect, it } from 'vitest';
import {
  importReferences,
  mergeReferences,
  pickedPaths,
  readExtracted,
  REFERENCE_EXTENSIONS,
  referenceFolder,
  referencePickerOptions,
  referencesIn,
} from '../src/state/referenceFiles';
// The core's own table of importable types, read as text.
import coreImportHeader from '../../src/workspace/reference_import.h?raw';
import { attachExtracted, onQueued, takePictures, takeReferences } from '../src/state/references';

describe('reference file types', () => {
  it('are exactly the core import list, in its order', () => {
    const table = /kReferenceImportExtensions = \{([^}]*)\}/.exec(coreImportHeader);
    expect(table).not.toBeNull();
    const core = [...table![1]!.matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    expect(core).toHaveLength(37);
    expect([...REFERENCE_EXTENSIONS]).toEqual(core);
  });

  it('filter the picker to those types in either case and allow several files', () => {
    const options = referencePickerOptions();
    expect(options.multiple).toBe(true);
    expect(options.filters).toHaveLength(1);
    const extensions = options.filters[0]!.extensions;
    for (const ext of REFERENCE_EXTENSIONS) expect(extensions).toEqual(expect.arrayContaining([ext, ext.toUpperCase()]));
    expect(extensions).not.toContain('mp4');
  });
});

describe('importing references', () => {
  it('reads every answer of the file picker', () => {
    expect(pickedPaths(null)).toEqual([]);
    expect(pickedPaths('/a/b.txt')).toEqual(['/a/b.txt']);
    expect(pickedPaths(['/a/b.txt', 3, '', '/c.pdf'])).toEqual(['/a/b.txt', '/c.pdf']);
  });

  it('imports into the project, or first asks the core for a standalone task folder', async () => {
    const calls: [string, Record<string, unknown>][] = [];
    const invoke = looseInvoke(async (name, args) => {
      calls.push([name, args]);
      if (name === 'prepare_reference_workspace') return '/home/u/omp-home/standalone-workspaces/task-1';
      return (args.sources as string[]).map((s) => `.orvendale/references/${s.split('/').pop()}`);
    });
    expect(await referenceFolder(invoke, { project: '/p' })).toBe('/p');
    expect(calls).toEqual([]);
    const folder = await referenceFolder(invoke, { project: null, threadId: 'task-1' });
    expect(await importReferences(invoke, folder, ['/x/a.txt', '/x/b.png'])).toEqual(['.orvendale/references/a.txt', '.orvendale/references/b.png']);
    expect(calls).toEqual([
      ['prepare_reference_workspace', { workspace: '', threadId: 'task-1' }],
      ['import_reference_files', { workspace: '/home/u/omp-home/standalone-workspaces/task-1', sources: ['/x/a.txt', '/x/b.png'] }],
    ]);
  });

  it('passes the core refusal through unchanged', async () => {
    const invoke = async () => {
      throw new Error('发布会录像.pptx 超过 700MB');
    };
    await expect(importReferences(invoke, '/p', ['/x/发布会录像.pptx'])).rejects.toThrow('发布会录像.pptx 超过 700MB');
  });

  it('lists the references of a project once each, earlier ones first', () => {
    const listed = referencesIn(['README.md', '.orvendale/references/a.pdf', '.orvendale/references/', '.orvendale/state.json']);
    expect(listed).toEqual(['.orvendale/references/a.pdf']);
    expect(mergeReferences(listed, ['.orvendale/references/b.txt', '.orvendale/references/a.pdf'])).toEqual([
      '.orvendale/references/a.pdf',
      '.orvendale/references/b.txt',
    ]);
  });
});

describe('attaching an extracted reference', () => {
  afterEach(() => {
    takeReferences('chat');
    takeReferences('task');
    takePictures('chat');
    takePictures('task');
  });

  it('gives a text to the composer draft with its path, and an image as a picture only', () => {
    let woken = 0;
    const stop = onQueued(() => (woken += 1));
    attachExtracted('task', readExtracted({ path: '.orvendale/references/需求.txt', kind: 'text', text: '第一条\n', truncated: false, warnings: [], imageDataUrl: null }));
    attachExtracted('chat', readExtracted({ path: '.orvendale/references/图.png', kind: 'image', text: '', truncated: false, warnings: [], imageDataUrl: 'data:image/png;base64,AAAA' }));
    stop();
    expect(woken).toBe(2);
    expect(takePictures('task')).toEqual([]);
    expect(takeReferences('task')).toEqual(['引用文件 .orvendale/references/需求.txt：\n```\n第一条\n```\n\n']);
    expect(takeReferences('chat')).toEqual([]);
    expect(takePictures('chat')).toEqual(['data:image/png;base64,AAAA']);
  });

  it('never takes a picture that is not an image data URL', () => {
    const extracted = readExtracted({ path: 'a.png', kind: 'image', text: '', truncated: false, warnings: ['图片格式或内容无效'], imageDataUrl: 'javascript:alert(1)' });
    expect(extracted.imageDataUrl).toBeNull();
    expect(extracted.warnings).toEqual(['图片格式或内容无效']);
  });
});
