// Release notes in a small subset of Markdown: headings, lists, paragraphs,
// bold, italic and code. The result is plain data that the view shows as text
// only; a link keeps its words and loses its target.

const HEADING = /^#{1,6}\s+([\s\S]*)$/;
const LIST_ITEM = /^(?:[-*+]|\d+[.)])\s+([\s\S]*)$/;

export function parseNotes(text) {
  const blocks = [];
  let pending = [];
  const endParagraph = () => {
    if (pending.length) blocks.push({ kind: 'paragraph', spans: parseSpans(pending.join(' ')) });
    pending = [];
  };
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim();
    if (line === '') {
      endParagraph();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      blocks.push({ kind: 'heading', spans: parseSpans(heading[1]) });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      endParagraph();
      const last = blocks.at(-1);
      if (last?.kind === 'list') last.items.push(parseSpans(item[1]));
      else blocks.push({ kind: 'list', items: [parseSpans(item[1])] });
      continue;
    }
    pending.push(line);
  }
  endParagraph();
  return blocks;
}

// One pattern, five alternatives; at each position the first that matches wins.
const SPAN = new RegExp(
  [
    /(\*\*[^*]+\*\*)/.source,
    /(`[^`]+`)/.source,
    /(\*[^*\s][^*]*\*)/.source,
    /((?<![A-Za-z0-9_])_[^_\s][^_]*_(?![A-Za-z0-9_]))/.source,
    /\[([^\]]+)\]\([^)]*\)/.source,
  ].join('|'),
  'g',
);

export function parseSpans(text) {
  const spans = [];
  const plain = (t) => t && spans.push({ style: 'plain', text: t });
  let at = 0;
  for (const m of text.matchAll(SPAN)) {
    plain(text.slice(at, m.index));
    const [, bold, code, star, low, link] = m;
    if (bold) spans.push({ style: 'bold', text: bold.slice(2, -2) });
    else if (code) spans.push({ style: 'code', text: code.slice(1, -1) });
    else if (star || low) spans.push({ style: 'italic', text: (star || low).slice(1, -1) });
    else plain(link);
    at = m.index + m[0].length;
  }
  plain(text.slice(at));
  return spans;
}
