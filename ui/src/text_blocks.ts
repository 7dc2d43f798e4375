// Agent and operator text split into blocks the page renders as elements: fenced code and
// paragraphs. The result is plain data; nothing here builds markup from text, so whatever the text
// holds (tags, scripts, entities) is shown as the characters it is.

export type TextBlock = { kind: 'paragraph'; text: string } | { kind: 'code'; language: string; text: string };

const kFence = /^\s{0,3}(```+|~~~+)\s*([^\s`]*)/;

export function splitBlocks(text: string): TextBlock[] {
  const blocks: TextBlock[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: 'paragraph', text: paragraph.join('\n') });
    paragraph = [];
  };
  for (let index = 0; index < lines.length; ++index) {
    const line = lines[index];
    const opening = kFence.exec(line);
    if (opening) {
      endParagraph();
      const fence = opening[1];
      const code: string[] = [];
      let closed = false;
      for (++index; index < lines.length; ++index) {
        const trimmed = lines[index].trim();
        // A closing fence is at least as long as the opening one and of the same character.
        if (trimmed.length >= fence.length && trimmed === fence[0].repeat(trimmed.length)) {
          closed = true;
          break;
        }
        code.push(lines[index]);
      }
      // An unclosed fence (a streaming answer mid-block) runs to the end of the text.
      blocks.push({ kind: 'code', language: opening[2], text: code.join('\n') });
      if (!closed) break;
      continue;
    }
    if (line.trim() === '') endParagraph();
    else paragraph.push(line);
  }
  endParagraph();
  return blocks;
}
