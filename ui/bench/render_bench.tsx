// The page the render benchmark loads: the chat's own transcript components rendering a page of
// items, against the bare DOM taking the same texts. Each function renders `count` items into a fresh
// container, forces layout so the browser's own work is counted, clears the container and answers the
// milliseconds it took.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { TranscriptItemView } from '../src/transcript_view';
import type { TranscriptItem } from '../src/types';

// A realistic mix: operator prompts, answers with a paragraph break and a code fence, tool calls and
// their results, as a working session's transcript holds them.
export function benchItems(count: number): TranscriptItem[] {
  const items: TranscriptItem[] = [];
  for (let index = 0; index < count; ++index) {
    const id = String(index + 1);
    const ts = '1700000000000';
    switch (index % 4) {
      case 0:
        items.push({ kind: 'message', id, author: 'operator', text: `Step ${index}: look at the parser and keep going.`, ts, clientRefs: [] });
        break;
      case 1:
        items.push({
          kind: 'message',
          id,
          author: 'tav',
          text: `Looking at file ${index}.\n\nThe loop reads one token too far:\n\n\`\`\`\nfor (i = 0; i <= n; ++i)\n  read(i);\n\`\`\`\n\nI will fix the bound.`,
          ts,
          clientRefs: [],
        });
        break;
      case 2:
        items.push({ kind: 'tool', id, action: 'Read', args: { file_path: `src/file_${index}.cpp` }, ts });
        break;
      default:
        items.push({ kind: 'toolResult', id, causedBy: String(index), ok: true, output: `line ${index}\n`.repeat(8), truncated: false, sizeBytes: 80, ts });
        break;
    }
  }
  return items;
}

// The texts the bare page inserts: what each item shows, one element per text.
function itemTexts(item: TranscriptItem): string[] {
  switch (item.kind) {
    case 'message':
      return [item.author, item.text];
    case 'tool':
      return [item.action, JSON.stringify(item.args)];
    case 'toolResult':
      return [item.output ?? ''];
    default:
      return [];
  }
}

function container(): HTMLElement {
  const element = document.createElement('div');
  element.className = 'transcript';
  document.body.appendChild(element);
  return element;
}

function settle(element: HTMLElement): void {
  // Reading a layout property makes the browser lay the page out now, inside the measured time.
  void element.offsetHeight;
}

function benchRender(count: number): number {
  const items = benchItems(count);
  const element = container();
  const root = createRoot(element);
  const start = performance.now();
  flushSync(() => root.render(items.map((item) => <TranscriptItemView key={item.id} item={item} />)));
  settle(element);
  const took = performance.now() - start;
  root.unmount();
  element.remove();
  return took;
}

function benchBare(count: number): number {
  const items = benchItems(count);
  const element = container();
  const start = performance.now();
  for (const item of items) {
    const article = document.createElement('article');
    article.className = 'item';
    for (const text of itemTexts(item)) {
      const paragraph = document.createElement('p');
      paragraph.textContent = text;
      article.appendChild(paragraph);
    }
    element.appendChild(article);
  }
  settle(element);
  const took = performance.now() - start;
  element.remove();
  return took;
}

Object.assign(globalThis, { benchRender, benchBare, benchReady: true });
