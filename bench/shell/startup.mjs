// Start-up benchmark of the desktop program against its floor, measured in the same run: a bare
// WebKitGTK window on an empty page (bench/shell/bare_window.cpp). For the program: the time
// from the process start to the page's mount, its first screen and its first visible frame, the
// split of the time to the mount (shell, page load, Vue mount; the database key and storage are
// got ready beside the page, and its first backend call waits for them), and the
// memory of the whole process tree (the program and its WebKit helpers) as USS (private pages),
// its written part and PSS. For the bare window: the time from its process start to the empty
// page's load and the same memory figures. Runs alternate between the two. At the end, the
// difference in USS split by process and mapping. Also the gzip size of the page's first
// script (the entry and what it preloads) and of all its scripts. With the page's build folder,
// the bare window also loads that build served over HTTP in each run: what the page alone costs
// in a web view with nothing of the program behind it (no backend, so it shows the login screen,
// as the program does on a first start). WebKitWebDriver starts the program; plain W3C HTTP reads
// the page's marks.
//
// Given the floor pages' folder (bench/shell/floor, built by its build.mjs), each run also loads
// in the bare window what the stack costs before any of the page's code: (a) Chinese text and a
// trivial inline script, (b) Vue and Vue Router rendering one Chinese line, (c) that with one
// Element Plus input and button, and (d) the page's build held at its start-up check screen (a
// command bridge whose calls never answer) beside the login screen it shows without a bridge.
//
//   node bench/shell/startup.mjs <program> [runs] [page output folder] [bare window program]
//                                [floor pages folder]
//
// Needs an X display (scripts/bench-startup.sh provides one).
import { spawn } from 'node:child_process';
import {
  existsSync,
  mkdtempSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
} from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { gzipSync } from 'node:zlib';

const program = process.argv[2];
const runs = Number(process.argv[3] || 5);
const dist = process.argv[4];
const bare = process.argv[5];
const floorPages = process.argv[6];
if (!program) {
  console.error('usage: node bench/shell/startup.mjs <program> [runs] [page folder] [bare window]');
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (json.value && json.value.error) throw new Error(`${method} ${path}: ${json.value.message}`);
  return json.value;
}

// Boot time and clock ticks turn /proc/<pid>/stat start times into epoch milliseconds. The boot
// time comes from the uptime (10 ms steps, as the start times), not from "btime" in /proc/stat:
// that is whole seconds, cut off, which made every start up to a second early and so every
// figure from the start (program and bare window alike) longer by the same amount.
const bootMs = Date.now() - Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
const TICKS = 100;

function procStat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const close = text.lastIndexOf(')');
  const comm = text.slice(text.indexOf('(') + 1, close);
  const fields = text.slice(close + 2).split(' ');
  return { pid, comm, ppid: Number(fields[1]), startMs: bootMs + (Number(fields[19]) * 1000) / TICKS };
}

function allProcesses() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      out.push(procStat(Number(name)));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function descendants(root, procs) {
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const p of procs) if (p.ppid === tree[i].pid) tree.push(p);
  }
  return tree;
}

// PSS of one process, in kB.
function pssKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+) kB$/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// USS (private clean + private dirty pages) of one process and its written part (anonymous
// pages: heaps, stacks, JIT code, relocated library data), in kB, split by what the pages belong
// to: the program file itself (its embedded page files are in its read-only data), the heap,
// anonymous mappings (thread stacks; in the web process the JavaScript heap and WebKit's
// allocators), JIT code, fonts, shared memory, the main stack, and each shared library's code
// and data. The part of USS that is not written are file pages (code, fonts, page files) that no
// other process on the machine maps at the moment, so it moves with what else runs there; the
// written part does not.
function ussByMapping(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return [];
  }
  let exe = '';
  try {
    exe = readlinkSync(`/proc/${pid}/exe`);
  } catch {
    // gone meanwhile
  }
  const totals = new Map();
  let kind = null;
  for (const line of text.split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      const [, perms, path] = head;
      if (path === exe) kind = 'program file';
      else if (path === '[heap]') kind = 'heap';
      else if (path === '') kind = perms.includes('x') ? 'anonymous code (JIT)' : 'anonymous';
      else if (path.startsWith('[stack')) kind = 'stack';
      else if (path.startsWith('/usr/share/fonts/')) kind = 'fonts';
      else if (path.startsWith('/memfd:') || path.startsWith('/dev/shm/')) kind = 'shared memory';
      else if (path.startsWith('[')) kind = path;
      else {
        const name = path.slice(path.lastIndexOf('/') + 1).replace(/\.so[.\d]*$/, '');
        kind = `${name} ${perms.includes('x') ? 'code' : 'data'}`;
      }
      continue;
    }
    const field = /^(Private_Clean|Private_Dirty|Anonymous):\s+(\d+) kB$/.exec(line);
    if (field && kind) {
      const t = totals.get(kind) ?? { uss: 0, written: 0 };
      if (field[1] === 'Anonymous') t.written += Number(field[2]);
      else t.uss += Number(field[2]);
      totals.set(kind, t);
    }
  }
  return [...totals].filter(([, kb]) => kb.uss > 0);
}

function treeMemory(root) {
  const each = descendants(root, allProcesses()).map((p) => {
    const byMapping = ussByMapping(p.pid);
    const total = (key) => byMapping.reduce((t, [, kb]) => t + kb[key], 0);
    return { comm: p.comm, pss: pssKb(p.pid), uss: total('uss'), written: total('written'), byMapping };
  });
  const sum = (key) => each.reduce((total, p) => total + p[key], 0) / 1024;
  return {
    pssMb: sum('pss'),
    ussMb: sum('uss'),
    writtenMb: sum('written'),
    processes: each.map((p) => `${p.comm} ${(p.uss / 1024).toFixed(0)}`),
    mappings: each.map((p) => ({ comm: p.comm, byMapping: p.byMapping })),
  };
}

function scratchHome() {
  const home = mkdtempSync(join(tmpdir(), 'sy-bench-'));
  for (const sub of ['data', 'state', 'config', 'cache']) mkdirSync(join(home, sub));
  return {
    home,
    env: {
      ...process.env,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      WEBKIT_DISABLE_COMPOSITING_MODE: process.env.WEBKIT_DISABLE_COMPOSITING_MODE ?? '1',
      NO_AT_BRIDGE: '1',
    },
  };
}

// The program's own mark in its log: when the windows were open and when the storage was ready.
function storageMarks(stateHome) {
  const folder = join(stateHome, 'com.norvath.signalyard', 'logs');
  if (!existsSync(folder)) return null;
  for (const file of readdirSync(folder)) {
    const m = /\[startup\] windows open at ([\d.]+), storage ready at ([\d.]+)/.exec(
      readFileSync(join(folder, file), 'utf8'),
    );
    if (m) return { windowsOpen: Number(m[1]), storageReady: Number(m[2]) };
  }
  return null;
}

// The page's build folder served over HTTP on 127.0.0.1, for the bare window.
const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};
// "/check.html" is the page's host document behind a command bridge whose calls never answer: the
// page stays on its start-up check screen.
const STALLED_BRIDGE =
  '<script>window.__SIGNALYARD__ = { invoke: () => new Promise(() => {}), listen: () => () => {}, ' +
  'Channel: class {}, app: { getVersion: () => new Promise(() => {}) }, ' +
  'opener: { openUrl: () => new Promise(() => {}) } };</script>';
function servePage(folder) {
  const server = createHttpServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const stalled = path === '/check.html';
    const file = join(folder, path === '/' || stalled ? 'index.html' : path);
    if (!file.startsWith(folder) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    const body = readFileSync(file);
    res.end(stalled ? body.toString().replace('<head>', `<head>${STALLED_BRIDGE}`) : body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/index.html`, server }),
    );
  });
}

// The floor: the bare window from its process start to the empty page's load (or, given an
// address, to that page's load).
async function bareRun(uri) {
  const { home, env } = scratchHome();
  const child = spawn(bare, uri ? [uri] : [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const loadedAt = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('the bare window did not load')), 30000);
      child.stdout.on('data', (chunk) => {
        out += chunk;
        const m = /loaded ([\d.]+)/.exec(out);
        if (m) {
          clearTimeout(timer);
          resolve(Number(m[1]));
        }
      });
      child.on('exit', () => reject(new Error('the bare window ended')));
    });
    const root = procStat(child.pid);
    await sleep(2000);
    return { loadedMs: loadedAt - root.startMs, ...treeMemory(root) };
  } finally {
    child.kill('SIGTERM');
    await sleep(300);
    rmSync(home, { recursive: true, force: true });
  }
}

async function oneRun() {
  const { home, env: homeEnv } = scratchHome();
  const port = await freePort();
  const env = { ...homeEnv, SIGNALYARD_TEST_AUTOMATION: '1' };
  const driver = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
    env,
    stdio: 'ignore',
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    for (let i = 0; ; i++) {
      try {
        if ((await call(base, 'GET', '/status')).ready) break;
      } catch {
        if (i > 200) throw new Error('WebKitWebDriver did not start');
      }
      await sleep(50);
    }
    const session = await call(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: [] } } },
    });
    const id = session.sessionId;
    const app = allProcesses().find((p) => p.ppid === driver.pid && p.comm.startsWith('signalyard'));
    if (!app) throw new Error('the program process was not found');

    let marks;
    for (let i = 0; i < 600; i++) {
      marks = await call(base, 'POST', `/session/${id}/execute/sync`, {
        script:
          'return [window.__syMountedAt || 0, window.__syFirstFrameAt || 0, window.__syFirstScreenAt || 0,' +
          ' window.__syScriptAt || 0, performance.timeOrigin];',
        args: [],
      });
      if (marks[1] && marks[2]) break;
      await sleep(50);
    }
    const [mountedAt, firstFrameAt, firstScreenAt, scriptAt, navigationAt] = marks;
    // Let the page settle before measuring memory.
    await sleep(2000);
    const storage = storageMarks(env.XDG_STATE_HOME);
    const result = {
      mountedMs: mountedAt - app.startMs,
      firstFrameMs: firstFrameAt - app.startMs,
      firstScreenMs: firstScreenAt ? firstScreenAt - app.startMs : NaN,
      split: storage && {
        shell: storage.windowsOpen - app.startMs,
        navigation: navigationAt - app.startMs,
        pageLoad: scriptAt - navigationAt,
        vueMount: mountedAt - scriptAt,
        keyFlow: storage.storageReady - storage.windowsOpen,
        storageReady: storage.storageReady - app.startMs,
      },
      ...treeMemory(app),
    };
    await call(base, 'DELETE', `/session/${id}`).catch(() => {});
    return result;
  } finally {
    driver.kill('SIGTERM');
    await sleep(300);
    rmSync(home, { recursive: true, force: true });
  }
}

// The page's scripts as the program embeds them: the first script (the entry and the modules
// the host document preloads) and all scripts together.
function scriptSizes(folder) {
  const assets = join(folder, 'assets');
  if (!existsSync(assets)) return null;
  const scripts = readdirSync(assets).filter((f) => f.endsWith('.js'));
  const gz = (f) => gzipSync(readFileSync(join(assets, f)), { level: 9 }).length;
  const host = readFileSync(join(folder, 'index.html'), 'utf8');
  const first = [...host.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]);
  return {
    first,
    firstKb: first.reduce((sum, f) => sum + gz(f), 0) / 1024,
    allKb: scripts.reduce((sum, f) => sum + gz(f), 0) / 1024,
    count: scripts.length,
  };
}

const stats = (xs) => {
  const sorted = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
};
const show = (xs, digits = 0, unit = ' ms') => {
  const { min, median, max } = stats(xs);
  return `${min?.toFixed(digits)}/${median?.toFixed(digits)}/${max?.toFixed(digits)}${unit}`;
};
const verdict = (ok) => (ok ? 'met' : 'NOT met');

console.log(`load average: ${readFileSync('/proc/loadavg', 'utf8').trim()}`);
let sizes = null;
if (dist) {
  sizes = scriptSizes(dist);
  if (sizes) {
    console.log(
      `page scripts (gzip -9): first script (${sizes.first.join(' + ')}) ${sizes.firstKb.toFixed(1)} KiB; ` +
        `all ${sizes.count} scripts ${sizes.allKb.toFixed(1)} KiB`,
    );
  }
}

const results = [];
const floors = [];
const pageAlone = [];
const served = bare && sizes ? await servePage(dist) : null;
const floorServed = bare && floorPages ? await servePage(floorPages) : null;
// The floor pages: name, address.
const floorSeries = [];
if (floorServed) {
  const root = floorServed.url.replace(/index\.html$/, '');
  floorSeries.push(
    ['(a) Chinese text and an inline script', `${root}text.html`],
    ['(b) Vue and Vue Router, one Chinese line', `${root}vue/index.html`],
    ['(c) (b) and an Element Plus input and button', `${root}element/index.html`],
  );
  if (served) {
    floorSeries.push(["(d) the page's build at its start-up check", served.url.replace(/index\.html$/, 'check.html')]);
  }
}
const floorRuns = floorSeries.map(() => []);
for (let i = 0; i < runs; i++) {
  if (bare) {
    const f = await bareRun();
    floors.push(f);
    console.log(
      `run ${i + 1} bare window: empty page loaded ${f.loadedMs.toFixed(0)} ms, ` +
        `USS ${f.ussMb.toFixed(1)} MB (written ${f.writtenMb.toFixed(1)}), PSS ${f.pssMb.toFixed(1)} MB (USS: ${f.processes.join(', ')})`,
    );
  }
  if (served) {
    const p = await bareRun(served.url);
    pageAlone.push(p);
    console.log(
      `run ${i + 1} the page's build in the bare window: loaded ${p.loadedMs.toFixed(0)} ms, ` +
        `USS ${p.ussMb.toFixed(1)} MB (written ${p.writtenMb.toFixed(1)}), PSS ${p.pssMb.toFixed(1)} MB (USS: ${p.processes.join(', ')})`,
    );
  }
  for (const [k, [name, url]] of floorSeries.entries()) {
    const p = await bareRun(url);
    floorRuns[k].push(p);
    console.log(
      `run ${i + 1} floor ${name}: USS ${p.ussMb.toFixed(1)} MB (written ${p.writtenMb.toFixed(1)}) ` +
        `(USS: ${p.processes.join(', ')})`,
    );
  }
  const r = await oneRun();
  results.push(r);
  const split = r.split
    ? ` (windows open at ${r.split.shell.toFixed(0)}; navigation starts at ` +
      `${r.split.navigation.toFixed(0)} + page load ${r.split.pageLoad.toFixed(0)} + Vue mount ` +
      `${r.split.vueMount.toFixed(0)}; beside it key flow ${r.split.keyFlow.toFixed(0)}, storage ` +
      `ready at ${r.split.storageReady.toFixed(0)})`
    : '';
  console.log(
    `run ${i + 1} program: page mounted ${r.mountedMs.toFixed(0)} ms${split}; first screen ` +
      `${r.firstScreenMs.toFixed(0)} ms, first frame ${r.firstFrameMs.toFixed(0)} ms; ` +
      `USS ${r.ussMb.toFixed(1)} MB (written ${r.writtenMb.toFixed(1)}), PSS ${r.pssMb.toFixed(1)} MB (USS: ${r.processes.join(', ')})`,
  );
}

served?.server.close();
floorServed?.server.close();
const of = (key) => results.map((r) => r[key]);
const splitOf = (key) => results.map((r) => r.split?.[key] ?? NaN);
console.log(`min/median/max of ${runs} runs:`);
console.log(`  program: start to page mounted ${show(of('mountedMs'))}`);
console.log(
  `    split: shell (windows open) ${show(splitOf('shell'))}, navigation starts at ` +
    `${show(splitOf('navigation'))}, page load ${show(splitOf('pageLoad'))}, Vue mount ` +
    `${show(splitOf('vueMount'))}`,
);
console.log(
  `    beside the page: key flow ${show(splitOf('keyFlow'))}, storage ready at ` +
    `${show(splitOf('storageReady'))} (the page's first backend call waits for it)`,
);
console.log(
  `    first screen ${show(of('firstScreenMs'))}; first frame in the main window ${show(of('firstFrameMs'))} ` +
    '(the main window is shown 2 s after the page asks for it)',
);
console.log(
  `    USS ${show(of('ussMb'), 1, ' MB')} (written ${show(of('writtenMb'), 1, ' MB')}), ` +
    `PSS ${show(of('pssMb'), 1, ' MB')}`,
);
if (floors.length) {
  const floorLoad = stats(floors.map((f) => f.loadedMs)).median;
  const floorUss = stats(floors.map((f) => f.ussMb)).median;
  const mounted = stats(of('mountedMs')).median;
  const uss = stats(of('ussMb')).median;
  console.log(`  bare window: start to empty page loaded ${show(floors.map((f) => f.loadedMs))}`);
  console.log(
    `    USS ${show(floors.map((f) => f.ussMb), 1, ' MB')} (written ` +
      `${show(floors.map((f) => f.writtenMb), 1, ' MB')}), PSS ${show(floors.map((f) => f.pssMb), 1, ' MB')}`,
  );
  if (pageAlone.length) {
    console.log(
      `  the page's build in the bare window (no backend: the login screen): USS ` +
        `${show(pageAlone.map((p) => p.ussMb), 1, ' MB')} (written ` +
        `${show(pageAlone.map((p) => p.writtenMb), 1, ' MB')})`,
    );
  }
  if (floorSeries.length) {
    // Each floor page against the empty page and the step from the line before (medians), for
    // USS and for its written part (which does not move with what else runs on the machine).
    console.log(
      '  the floor in the bare window: USS min/median/max = empty page + x, line before + y; written: the same',
    );
    const emptyWritten = stats(floors.map((f) => f.writtenMb)).median;
    let before = [floorUss, emptyWritten];
    const series = [...floorSeries.map(([name], k) => [name, floorRuns[k]])];
    if (pageAlone.length) series.push(["(d) the page's build at its login screen", pageAlone]);
    for (const [name, list] of series) {
      const uss = stats(list.map((p) => p.ussMb)).median;
      const written = stats(list.map((p) => p.writtenMb)).median;
      console.log(
        `    ${name}: ${show(list.map((p) => p.ussMb), 1, ' MB')} = + ${(uss - floorUss).toFixed(1)}, ` +
          `+ ${(uss - before[0]).toFixed(1)}; written ${show(list.map((p) => p.writtenMb), 1, ' MB')} = ` +
          `+ ${(written - emptyWritten).toFixed(1)}, + ${(written - before[1]).toFixed(1)}`,
      );
      before = [uss, written];
    }
  }
  console.log('targets (medians):');
  console.log(
    `  page mounted ${mounted.toFixed(0)} ms = ${(mounted / floorLoad).toFixed(2)}x the bare window ` +
      `(target <= 1.5x): ${verdict(mounted <= 1.5 * floorLoad)}`,
  );
  console.log(
    `  USS ${uss.toFixed(1)} MB = bare window + ${(uss - floorUss).toFixed(1)} MB (target <= + 20 MB): ` +
      `${verdict(uss - floorUss <= 20)}`,
  );
  const written = stats(of('writtenMb')).median;
  const floorWritten = stats(floors.map((f) => f.writtenMb)).median;
  console.log(
    `    of which written: ${written.toFixed(1)} MB = bare window + ${(written - floorWritten).toFixed(1)} MB; ` +
      `the rest are file pages no other process maps at the moment`,
  );
  if (pageAlone.length) {
    const page = stats(pageAlone.map((p) => p.ussMb)).median;
    console.log(
      `    the page alone in the bare window: bare window + ${(page - floorUss).toFixed(1)} MB; ` +
        `the program beyond its page: ${(uss - page).toFixed(1)} MB`,
    );
  }
}
if (sizes) {
  console.log(
    `  first script ${sizes.firstKb.toFixed(1)} KiB gzip (target <= 120 kB): ${verdict(sizes.firstKb * 1024 <= 120000)}`,
  );
}
if (floors.length) {
  // Where the program's private memory goes beyond the bare window's, process by process (the
  // main process, the web process, the network process) and mapping by mapping (those that
  // differ by 0.1 MB or more), for the last run of each.
  const role = (comm) =>
    comm.startsWith('WebKitWeb') ? 'web' : comm.startsWith('WebKitNet') ? 'network' : 'main';
  const byRole = (mappings) => {
    const out = new Map();
    for (const p of mappings) {
      const kinds = out.get(role(p.comm)) ?? new Map();
      for (const [kind, kb] of p.byMapping) {
        const t = kinds.get(kind) ?? { uss: 0, written: 0 };
        kinds.set(kind, { uss: t.uss + kb.uss, written: t.written + kb.written });
      }
      out.set(role(p.comm), kinds);
    }
    return out;
  };
  const program = byRole(results[results.length - 1].mappings);
  const floor = byRole(floors[floors.length - 1].mappings);
  const none = { uss: 0, written: 0 };
  const mb = (kb) => (kb / 1024).toFixed(1);
  const line = (x, y) =>
    `${mb(x.uss)} / ${mb(y.uss)} / ${mb(x.uss - y.uss)} (written ${mb(x.written)} / ` +
    `${mb(y.written)} / ${mb(x.written - y.written)})`;
  console.log('USS by process and mapping, MB: program / bare window / difference (last run)');
  for (const name of ['main', 'web', 'network']) {
    const a = program.get(name) ?? new Map();
    const b = floor.get(name) ?? new Map();
    const total = (m) =>
      [...m.values()].reduce((t, kb) => ({ uss: t.uss + kb.uss, written: t.written + kb.written }), none);
    console.log(`  ${name} process: ${line(total(a), total(b))}`);
    const kinds = [...new Set([...a.keys(), ...b.keys()])]
      .map((k) => [k, a.get(k) ?? none, b.get(k) ?? none])
      .filter(([, x, y]) => Math.abs(x.uss - y.uss) >= 100 || Math.abs(x.written - y.written) >= 100)
      .sort((p, q) => Math.abs(q[1].uss - q[2].uss) - Math.abs(p[1].uss - p[2].uss));
    for (const [k, x, y] of kinds) console.log(`    ${k}: ${line(x, y)}`);
  }
}
