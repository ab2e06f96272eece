// Release notes to HTML (a small Markdown subset; every text is escaped, so notes cannot inject
// markup) and the byte-size text of the download dialog.

export function escapeHtml(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Runs on escaped text, so the link address cannot leave its attribute.
function renderInline(text) {
  return escapeHtml(text)
    .replace(
      /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)/g,
      '<a href="$2" target="_blank" rel="noreferrer noopener">$1</a>',
    )
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>');
}

const FENCE = /```([A-Za-z0-9_-]*)\n([\s\S]*?)```/g;
const PLACEHOLDER = /^__UPDATE_CODE_BLOCK_(\d+)__$/;
const HEADING = /^(#{1,6})\s+(.+)$/;
const BULLET = /^[-*+]\s+(.+)$/;
const NUMBERED = /^\d+[、.]\s*(.+)$/;

export function renderUpdateNotes(notes) {
  const text = String(notes ?? '').replace(/\r\n/g, '\n').trim();
  if (!text) return '<p>无更新说明</p>';

  const blocks = [];
  const withPlaceholders = text.replace(FENCE, (_, lang, code) => {
    const n = blocks.length;
    blocks.push(
      `<pre class="update-notes__code"><code data-lang="${escapeHtml(lang)}">${escapeHtml(code.trim())}</code></pre>`,
    );
    return `\n__UPDATE_CODE_BLOCK_${n}__\n`;
  });

  const out = [];
  let bullets = [];
  let numbered = [];
  let paragraph = [];
  const closeBullets = () => {
    if (bullets.length) out.push(`<ul>${bullets.map((i) => `<li>${i}</li>`).join('')}</ul>`);
    bullets = [];
  };
  const closeNumbered = () => {
    if (numbered.length) out.push(`<ol>${numbered.map((i) => `<li>${i}</li>`).join('')}</ol>`);
    numbered = [];
  };
  const closeParagraph = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(renderInline).join('<br />')}</p>`);
    paragraph = [];
  };
  const closeAll = () => {
    closeBullets();
    closeNumbered();
    closeParagraph();
  };

  for (const raw of withPlaceholders.split('\n')) {
    const line = raw.replace(/\s+$/, '');
    let m;
    if (!line) {
      closeAll();
    } else if ((m = PLACEHOLDER.exec(line))) {
      closeAll();
      const block = blocks[Number(m[1])];
      if (block) out.push(block);
    } else if ((m = HEADING.exec(line))) {
      closeAll();
      out.push(`<h${m[1].length}>${renderInline(m[2])}</h${m[1].length}>`);
    } else if ((m = BULLET.exec(line))) {
      closeNumbered();
      closeParagraph();
      bullets.push(renderInline(m[1]));
    } else if ((m = NUMBERED.exec(line))) {
      closeBullets();
      closeParagraph();
      numbered.push(renderInline(m[1]));
    } else {
      closeBullets();
      closeNumbered();
      paragraph.push(line);
    }
  }
  closeAll();
  return out.join('');
}

const UNITS = ['KB', 'MB', 'GB'];

export function formatByteSize(bytes) {
  const n = Number(bytes) || 0;
  if (n <= 0) return '0 B';
  if (n < 1024) return `${n} B`;
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 100 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[unit]}`;
}
