// One transcript item as the chat shows it, by its kind.
import type { TranscriptItem } from './types';
import { TextView } from './text_view';

function argumentsText(args: unknown): string {
  if (typeof args === 'string') return args;
  try {
    return JSON.stringify(args, null, 2);
  } catch {
    return String(args);
  }
}

const kAuthorNames: Record<string, string> = {
  operator: 'You',
  tav: 'Tav',
  orchestrator: 'Orchestrator',
  leader: 'Leader',
  peer: 'Peer',
  subagent: 'Subagent',
  observer: 'Observer',
  zerudur: 'Kestrovin',
};

export function authorName(author: string): string {
  return kAuthorNames[author] ?? author;
}

export function TranscriptItemView({ item, streamedOutput }: { item: TranscriptItem; streamedOutput?: string }) {
  switch (item.kind) {
    case 'message':
      return (
        <article className={`item message author-${item.author === 'operator' ? 'operator' : 'agent'}`} data-seq={item.id}>
          <header>{authorName(item.author)}{item.authorHandle ? <span className="handle"> {item.authorHandle}</span> : null}</header>
          <TextView text={item.text} />
        </article>
      );
    case 'thinking':
      return (
        <details className="item thinking" data-seq={item.id}>
          <summary>Thinking</summary>
          <TextView text={item.text} />
        </details>
      );
    case 'tool':
      return (
        <details className="item tool" data-seq={item.id} open={streamedOutput !== undefined}>
          <summary>
            Tool <span className="tool-name">{item.action}</span>
          </summary>
          <pre className="code">
            <code>{argumentsText(item.args)}</code>
          </pre>
          {streamedOutput !== undefined ? (
            <pre className="code streaming">
              <code>{streamedOutput}</code>
            </pre>
          ) : null}
        </details>
      );
    case 'toolResult':
      return (
        <details className={`item tool-result ${item.ok ? 'ok' : 'error'}`} data-seq={item.id}>
          <summary>
            {item.ok ? 'Result' : 'Failed'}
            {item.error ? `: ${item.error}` : ''}
            {item.truncated ? ` (shortened, ${item.sizeBytes} bytes in all)` : ''}
          </summary>
          {item.output !== undefined ? (
            <pre className="code">
              <code>{item.output}</code>
            </pre>
          ) : null}
        </details>
      );
    case 'interrupted':
      return (
        <p className="item interrupted" data-seq={item.id}>
          Interrupted: {item.reason}
        </p>
      );
    case 'failed':
      return (
        <p className="item failed" data-seq={item.id}>
          The turn failed ({item.cause}
          {item.planProvider ? `, ${item.planProvider}` : ''}): {item.reason}
        </p>
      );
    case 'compaction':
      return (
        <p className="item compaction" data-seq={item.id}>
          Earlier conversation compacted
        </p>
      );
    case 'memoryRecalled':
      return (
        <details className="item memory" data-seq={item.id}>
          <summary>Recalled {item.memories.length === 1 ? 'one memory' : `${item.memories.length} memories`}</summary>
          <ul>
            {item.memories.map((memory) => (
              <li key={memory.id}>
                <span className="memory-scope">{memory.scope}</span> {memory.recall}
              </li>
            ))}
          </ul>
        </details>
      );
  }
}
