import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitBlocks, type TextBlock } from '../src/text_blocks';

const p = (text: string): TextBlock => ({ kind: 'paragraph', text });
const code = (text: string, language = ''): TextBlock => ({ kind: 'code', language, text });

test('text splits into paragraphs and fenced code', () => {
  const cases: [string, string, TextBlock[]][] = [
    ['empty text', '', []],
    ['one line', 'Hello.', [p('Hello.')]],
    ['blank lines separate paragraphs, single breaks stay', 'a\nb\n\n\nc', [p('a\nb'), p('c')]],
    ['a fence with its language', 'Run:\n```bash\nls -la\n\n  cd /\n```\nDone.', [p('Run:'), code('ls -la\n\n  cd /', 'bash'), p('Done.')]],
    ['tildes and a longer closing fence', '~~~\nx\n~~~~', [code('x')]],
    ['a shorter fence inside does not close', '````\n```\ninner\n```\n````', [code('```\ninner\n```')]],
    ['an unclosed fence while streaming', 'See\n```ts\nconst a = 1;', [p('See'), code('const a = 1;', 'ts')]],
    ['carriage returns', 'a\r\n\r\nb', [p('a'), p('b')]],
    ['markup stays text', '<script>alert(1)</script>\n\n<b>&amp;</b>', [p('<script>alert(1)</script>'), p('<b>&amp;</b>')]],
  ];
  for (const [name, text, expected] of cases) assert.deepEqual(splitBlocks(text), expected, name);
});
