import { describe, expect, it } from 'vitest';
import {
  analyzeCustomTemplates,
  checkTemplateClosure,
  completionCandidates,
  completionQuery,
  insertPlaceholder,
  normalizeTemplatePunctuation,
} from '../../src/lib/templates.js';

describe('checkTemplateClosure', () => {
  const cases = [
    ['rank(ts_mean(close, 20))', null],
    ['rank(ts_mean(close, 20)', '( 未闭合，缺少 )'],
    ['rank(close]', '( 应该由 ) 闭合，但遇到了 ]'],
    ['close)', '多余的 )'],
    ['a(b) ) (', '多余的 )'],
    ['f("(", x)', null],
    ["f('a\\'(', x)", null],
    ['f("abc', '引号 " 未闭合'],
    ['f("a\\"', '引号 " 未闭合'],
    ['f({x]', '{ 应该由 } 闭合，但遇到了 ]'],
  ];
  it.each(cases)('%s', (line, expected) => {
    expect(checkTemplateClosure(line)).toBe(expected);
  });
});

describe('analyzeCustomTemplates', () => {
  it('counts template lines, placeholders in order, and numbers issues by the line in the text', () => {
    const text = '\nrank(ts_mean({field}, {win})\r\n  \nts_delta({window}, {field}) {win} {x_1}\nclose)';
    expect(analyzeCustomTemplates(text)).toEqual({
      templateCount: 3,
      usedPlaceholders: ['{field}', '{window}'],
      invalidPlaceholders: ['{win}', '{x_1}'],
      closureIssues: ['第 2 行：( 未闭合，缺少 )', '第 5 行：多余的 )'],
      closureIssueDetails: [
        { line: 2, message: '( 未闭合，缺少 )' },
        { line: 5, message: '多余的 )' },
      ],
    });
  });

  it('a blank first line puts the issue on line 3 when the second line is blank too', () => {
    expect(analyzeCustomTemplates('\n\nrank(close').closureIssues).toEqual(['第 3 行：( 未闭合，缺少 )']);
    expect(analyzeCustomTemplates('').templateCount).toBe(0);
  });
});

describe('punctuation and completion', () => {
  it('turns full-width punctuation into ASCII, one unit for one', () => {
    const input = '，。：；（）【】｛｝“”‘’、＝＋－＊／！？％＜＞｜＆＠＃';
    const output = ',.:;()[]{}""\'\',=+-*/!?%<>|&@#';
    expect(normalizeTemplatePunctuation(input)).toBe(output);
    expect(normalizeTemplatePunctuation(input).length).toBe(input.length);
  });

  it('completes the token being typed', () => {
    expect(completionQuery('rank({W')).toEqual({ start: 5, query: 'w' });
    expect(completionQuery('rank({')).toEqual({ start: 5, query: '' });
    expect(completionQuery('rank({w} ')).toBeNull();
    expect(completionCandidates('w').map((p) => p.token)).toEqual(['{window}', '{window2}']);
    expect(completionCandidates('').length).toBe(6);
    expect(insertPlaceholder('f({w, 5)', 2, 4, '{window}')).toEqual({ text: 'f({window}, 5)', caret: 10 });
  });
});
