// Every icon the page names has its SVG: a name missing from src/lib/icons.js would draw nothing.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import SyIcon from '../../src/components/SyIcon.vue';
import { ICONS } from '../../src/lib/icons.js';
import { runIcon } from '../../src/lib/stageRun.js';

// vitest runs in ui/ (npm test and ctest alike)
const SRC = join(process.cwd(), 'src');
const files = (dir) =>
  readdirSync(dir).flatMap((f) => (statSync(join(dir, f)).isDirectory() ? files(join(dir, f)) : [join(dir, f)]));

// Names written in the sources: `<SyIcon name="x">`, quoted names inside `:name="..."`, and
// `icon: 'x'` fields (the statistics charts' legend `icon: 'circle'` is an ECharts marker).
function namesInSources() {
  const names = new Set();
  for (const file of files(SRC)) {
    if (!/\.(vue|js)$/.test(file) || file.endsWith('lib/stats.js') || file.endsWith('lib/icons.js')) continue;
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/<SyIcon[^>]*?\sname="([a-z_]+)"/g)) names.add(m[1]);
    for (const m of text.matchAll(/<SyIcon[^>]*?\s:name="([^"]*)"/g)) {
      for (const q of m[1].matchAll(/'([a-z_]+)'/g)) names.add(q[1]);
    }
    for (const m of text.matchAll(/\bicon: '([a-z_]+)'/g)) names.add(m[1]);
  }
  return names;
}

describe('icons', () => {
  it('has an SVG for every name the page uses', () => {
    const used = [...namesInSources(), ...['running', 'completed', 'failed', 'queued'].map(runIcon)];
    expect(used.length).toBeGreaterThan(20);
    expect(used.filter((n) => !ICONS[n])).toEqual([]);
  });

  it('draws the SVG hidden from assistive technology, and nothing for an unknown name', () => {
    const known = mount(SyIcon, { props: { name: 'sync' } });
    expect(known.attributes('aria-hidden')).toBe('true');
    expect(known.find('svg').exists()).toBe(true);
    expect(known.text()).toBe('');
    expect(mount(SyIcon, { props: { name: 'no_such_icon' } }).find('svg').exists()).toBe(false);
  });
});
