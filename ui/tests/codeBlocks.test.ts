import { describe, expect, it } from 'vitest';
import { replacesProjectFile, suggestedFileName } from '../src/state/codeBlocks';

describe('code blocks saved as files', () => {
  it('suggests a name from the language', () => {
    expect(['python', 'TS', 'bash', '', 'brainfuck'].map(suggestedFileName)).toEqual(['snippet.py', 'snippet.ts', 'snippet.sh', 'snippet.txt', 'snippet.txt']);
  });

  it.each([
    ['notes.txt', true],
    ['./notes.txt', true],
    [' src\\main.cpp ', true],
    ['src//main.cpp', true],
    ['src/new.cpp', false],
    ['', false],
  ])('writing %j replaces a listed file: %s', (path, replaces) => {
    expect(replacesProjectFile(['notes.txt', 'src/main.cpp'], path)).toBe(replaces);
  });
});
