import { describe, expect, it } from 'vitest';
import { markdownHtml } from '../src/markdown';

const links = (source: string) => [...markdownHtml(source).matchAll(/<a href="([^"]*)">([^<]*)<\/a>/g)].map((m) => [m[1], m[2]]);

describe('bare links in Chinese text', () => {
  it.each([
    ['文档见 https://example.com/docs，然后运行。', 'https://example.com/docs'],
    ['地址：https://example.com/a?b=1。', 'https://example.com/a?b=1'],
    ['（https://example.com/path）里有说明', 'https://example.com/path'],
    ['“https://example.com/q”', 'https://example.com/q'],
    ['see https://example.com/docs, then run.', 'https://example.com/docs'],
    ['www.example.com/页面，再看', 'http://www.example.com/页面'],
    ['https://example.com/路径/文件', 'https://example.com/路径/文件'],
  ])('%s links %s', (source, href) => {
    const [[shownHref]] = links(source) as [[string, string]];
    expect(decodeURI(shownHref)).toBe(href);
  });

  it('leaves written links alone', () => {
    expect(links('[说明，文档](https://example.com/a，b)')).toEqual([['https://example.com/a%EF%BC%8Cb', '说明，文档']]);
  });
});
