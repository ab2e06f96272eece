import { describe, expect, it } from 'vitest';
import { formatByteSize, renderUpdateNotes } from '../../src/lib/updateNotes.js';

describe('renderUpdateNotes', () => {
  it.each([
    ['', '<p>无更新说明</p>'],
    ['  \r\n ', '<p>无更新说明</p>'],
    ['1、修复同步\n2. 提升速度\n- 其它', '<ol><li>修复同步</li><li>提升速度</li></ol><ul><li>其它</li></ul>'],
    ['第一行\r\n第二行  \n\n另一段', '<p>第一行<br />第二行</p><p>另一段</p>'],
    ['<b>粗体</b> & "引号"', '<p>&lt;b&gt;粗体&lt;/b&gt; &amp; &quot;引号&quot;</p>'],
    ['## 新功能\n* 一\n+ 二', '<h2>新功能</h2><ul><li>一</li><li>二</li></ul>'],
    [
      '说明\n```json\n{"a": "<1>"}\n  [2]\n```\n后记',
      '<p>说明</p><pre class="update-notes__code"><code data-lang="json">{&quot;a&quot;: &quot;&lt;1&gt;&quot;}\n  [2]</code></pre><p>后记</p>',
    ],
    ['```\nx\n```', '<pre class="update-notes__code"><code data-lang="">x</code></pre>'],
    ['__UPDATE_CODE_BLOCK_3__', ''],
    [
      '[文档](https://example.com/a?b=1&c=2) [坏](javascript:alert(1))',
      '<p><a href="https://example.com/a?b=1&amp;c=2" target="_blank" rel="noreferrer noopener">文档</a> [坏](javascript:alert(1))</p>',
    ],
    ['`code` **粗** *斜*', '<p><code>code</code> <strong>粗</strong> <em>斜</em></p>'],
    ['[x](https://a.b/"onmouseover="y)', '<p><a href="https://a.b/&quot;onmouseover=&quot;y" target="_blank" rel="noreferrer noopener">x</a></p>'],
  ])('%j', (notes, html) => {
    expect(renderUpdateNotes(notes)).toBe(html);
  });
});

describe('formatByteSize', () => {
  it.each([
    [0, '0 B'],
    [-1, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [150 * 1024 * 1024, '150 MB'],
    [5 * 1024 ** 4, '5120 GB'],
    [99.96 * 1024, '100.0 KB'],
  ])('%i bytes', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });
});
