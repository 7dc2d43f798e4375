// Agent, tool and operator text as elements: paragraphs and code blocks built from plain data, every
// string a text node (React escapes it), never markup.
import { splitBlocks } from './text_blocks';

export function TextView({ text }: { text: string }) {
  const blocks = splitBlocks(text);
  return (
    <div className="text">
      {blocks.map((block, index) =>
        block.kind === 'code' ? (
          <pre key={index} className="code" data-language={block.language || undefined}>
            <code>{block.text}</code>
          </pre>
        ) : (
          <p key={index}>{block.text}</p>
        ),
      )}
    </div>
  );
}
