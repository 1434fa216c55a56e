import { describe, expect, test } from 'vitest';
import { parseNotes, parseSpans } from './notes.js';

const plain = (text) => ({ style: 'plain', text });
const para = (...spans) => ({ kind: 'paragraph', spans });

describe('parseNotes', () => {
  test('headings, paragraphs joined across lines, and one list across empty lines and numbering', () => {
    const notes = ['# New', 'Fixed **two** bugs', 'in the menu', '', '- one', '', '- two', '2) three'].join('\n');
    expect(parseNotes(notes)).toEqual([
      { kind: 'heading', spans: [plain('New')] },
      para(plain('Fixed '), { style: 'bold', text: 'two' }, plain(' bugs in the menu')),
      { kind: 'list', items: [[plain('one')], [plain('two')], [plain('three')]] },
    ]);
  });

  test.each([
    ['seven number signs', '####### Deep', [para(plain('####### Deep'))]],
    ['a number sign directly followed by text', '#tag', [para(plain('#tag'))]],
    ['a hyphen directly followed by text', '-5 lives', [para(plain('-5 lives'))]],
    ['a decimal number', '1.5 is out', [para(plain('1.5 is out'))]],
    ['six number signs', '###### Small', [{ kind: 'heading', spans: [plain('Small')] }]],
    ['a digit and a parenthesis', '3) last', [{ kind: 'list', items: [[plain('last')]] }]],
    ['many digits and a full stop', '12.  twelve', [{ kind: 'list', items: [[plain('twelve')]] }]],
    ['an asterisk item', '* star', [{ kind: 'list', items: [[plain('star')]] }]],
    ['a plus item', '+ plus', [{ kind: 'list', items: [[plain('plus')]] }]],
    ['carriage returns and indents', '  # Title\r\n  body  \r\n', [{ kind: 'heading', spans: [plain('Title')] }, para(plain('body'))]],
    ['nothing', '', []],
    ['only empty lines', '\n \n\t\n', []],
  ])('%s', (_, notes, blocks) => {
    expect(parseNotes(notes)).toEqual(blocks);
  });

  test('a heading or list item ends the pending paragraph; a paragraph after a list starts a new block', () => {
    expect(parseNotes('a\nb\n## H\nc\n- i\nd')).toEqual([
      para(plain('a b')),
      { kind: 'heading', spans: [plain('H')] },
      para(plain('c')),
      { kind: 'list', items: [[plain('i')]] },
      para(plain('d')),
    ]);
  });
});

describe('parseSpans', () => {
  test.each([
    ['snake_case_name stays plain', 'use snake_case_name here', [plain('use snake_case_name here')]],
    ['asterisks around a letter inside a word', 'wo*r*d', [plain('wo'), { style: 'italic', text: 'r' }, plain('d')]],
    ['a link shows only its words', 'see [the site](https://example.org) now', [plain('see '), plain('the site'), plain(' now')]],
    ['brackets without a target stay whole', 'press [x] to', [plain('press [x] to')]],
    ['two asterisks without a closing pair', 'a **b c', [plain('a **b c')]],
    ['code', 'run `a*b*c` now', [plain('run '), { style: 'code', text: 'a*b*c' }, plain(' now')]],
    ['bold comes first', '**b** and *i*', [{ style: 'bold', text: 'b' }, plain(' and '), { style: 'italic', text: 'i' }]],
    ['underscore italic between words', 'an _odd_ one', [plain('an '), { style: 'italic', text: 'odd' }, plain(' one')]],
    ['an asterisk before a blank is no italic', 'a * b *', [plain('a * b *')]],
    ['a javascript link becomes its words', '[x](javascript:alert(1))', [plain('x'), plain(')')]],
    ['markup is only text', '<img src=x onerror=alert(1)>', [plain('<img src=x onerror=alert(1)>')]],
  ])('%s', (_, text, spans) => {
    expect(parseSpans(text)).toEqual(spans);
  });
});
