// Custom expression templates of stage 1: the supported placeholders, the analysis of the
// typed text (placeholders, unclosed or mismatched brackets and quotes), the full-width
// punctuation repair and the placeholder completion at the caret.

export const templatePlaceholders = [
  { token: '{field}', description: '主数据字段，例如 close、volume、returns。' },
  { token: '{field2}', description: '第二个数据字段，适合做双字段组合或对比。' },
  { token: '{window}', description: '主时间窗口，例如 5、10、20、60。' },
  { token: '{window2}', description: '第二个时间窗口，适合长短周期搭配。' },
  { token: '{group}', description: '分组维度，例如 sector、industry、subindustry。' },
  { token: '{operator}', description: '可替换算子，例如 rank、ts_mean、ts_delta。' },
];

/**
 * @typedef {object} TemplatePreview
 * @property {number} templateCount
 * @property {string[]} usedPlaceholders
 * @property {string[]} invalidPlaceholders
 * @property {string[]} closureIssues
 * @property {{line: number, message: string}[]} closureIssueDetails
 */
/** @returns {TemplatePreview} */
export const emptyTemplatePreview = () => ({
  templateCount: 0,
  usedPlaceholders: [],
  invalidPlaceholders: [],
  closureIssues: [],
  closureIssueDetails: [],
});

const OPENERS = { '(': ')', '[': ']', '{': '}' };
const CLOSERS = new Set([')', ']', '}']);

// The first fault of one line, or null.
export function checkTemplateClosure(line) {
  const stack = [];
  let quote = null;
  const chars = Array.from(line);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (quote) {
      if (c === quote && chars[i - 1] !== '\\') quote = null;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
    } else if (OPENERS[c]) {
      stack.push({ open: c, index: i });
    } else if (CLOSERS.has(c)) {
      if (!stack.length) return `多余的 ${c}`;
      const top = stack[stack.length - 1];
      const expected = OPENERS[top.open];
      if (expected !== c) return `${top.open} 应该由 ${expected} 闭合，但遇到了 ${c}`;
      stack.pop();
    }
  }
  if (quote) return `引号 ${quote} 未闭合`;
  if (stack.length) {
    const top = stack[stack.length - 1];
    return `${top.open} 未闭合，缺少 ${OPENERS[top.open]}`;
  }
  return null;
}

export function analyzeCustomTemplates(text, placeholders = templatePlaceholders) {
  const preview = emptyTemplatePreview();
  const known = new Set(placeholders.map((p) => p.token));
  const used = new Set();
  const invalid = new Set();
  const lines = String(text ?? '').split(/\r?\n/);
  lines.forEach((raw, index) => {
    const line = raw.trim();
    if (!line) return;
    preview.templateCount += 1;
    for (const m of line.matchAll(/\{[A-Za-z0-9_]+\}/g)) {
      const token = m[0];
      const [seen, list] = known.has(token)
        ? [used, preview.usedPlaceholders]
        : [invalid, preview.invalidPlaceholders];
      if (!seen.has(token)) {
        seen.add(token);
        list.push(token);
      }
    }
    const message = checkTemplateClosure(line);
    if (message) {
      preview.closureIssueDetails.push({ line: index + 1, message });
      preview.closureIssues.push(`第 ${index + 1} 行：${message}`);
    }
  });
  return preview;
}

// The template lines that go into the run request.
export const templateLines = (text) =>
  String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);

const PUNCTUATION = {
  '，': ',', '。': '.', '：': ':', '；': ';', '（': '(', '）': ')', '【': '[', '】': ']',
  '｛': '{', '｝': '}', '“': '"', '”': '"', '‘': "'", '’': "'", '、': ',', '＝': '=',
  '＋': '+', '－': '-', '＊': '*', '／': '/', '！': '!', '？': '?', '％': '%', '＜': '<',
  '＞': '>', '｜': '|', '＆': '&', '＠': '@', '＃': '#',
};
const PUNCTUATION_RE = new RegExp(`[${Object.keys(PUNCTUATION).join('')}]`, 'g');

// Every replacement is one UTF-16 unit for one, so caret indexes stay valid.
export const normalizeTemplatePunctuation = (text) =>
  String(text ?? '').replace(PUNCTUATION_RE, (c) => PUNCTUATION[c]);

// The placeholder being typed before the caret: {start, query} or null.
export function completionQuery(textBeforeCaret) {
  const m = /\{([A-Za-z0-9_]*)$/.exec(textBeforeCaret);
  if (!m) return null;
  return { start: m.index, query: m[1].toLowerCase() };
}

export function completionCandidates(query, placeholders = templatePlaceholders) {
  return placeholders.filter((p) => p.token.slice(1).toLowerCase().startsWith(query));
}

// Replaces the text from the opening brace to the caret with the token.
export function insertPlaceholder(text, start, caret, token) {
  return { text: text.slice(0, start) + token + text.slice(caret), caret: start + token.length };
}
