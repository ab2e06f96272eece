// Start-up benchmark of the desktop program: the time from the process start to the page's
// mount, to its first screen (login or work area) in the document and to its first visible
// frame, the memory (PSS) of the whole process tree (the program and its WebKit helpers), and
// the gzip size of the page's scripts. WebKitWebDriver starts the program; plain W3C HTTP reads
// the page's marks.
//
//   node bench/shell/startup.mjs <program> [runs] [page output folder]
//
// Needs an X display (scripts/bench-startup.sh provides one).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const program = process.argv[2];
const runs = Number(process.argv[3] || 5);
const dist = process.argv[4];
if (!program) {
  console.error('usage: node bench/shell/startup.mjs <program> [runs]');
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

// Boot time and clock ticks turn /proc/<pid>/stat start times into epoch milliseconds.
const bootMs = Number(/^btime (\d+)$/m.exec(readFileSync('/proc/stat', 'utf8'))[1]) * 1000;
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

function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function oneRun() {
  const home = mkdtempSync(join(tmpdir(), 'sy-bench-'));
  for (const sub of ['data', 'state', 'config', 'cache']) mkdirSync(join(home, sub));
  const port = await freePort();
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    SIGNALYARD_TEST_AUTOMATION: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: process.env.WEBKIT_DISABLE_COMPOSITING_MODE ?? '1',
    NO_AT_BRIDGE: '1',
  };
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
          'return [window.__syMountedAt || 0, window.__syFirstFrameAt || 0, window.__syFirstScreenAt || 0];',
        args: [],
      });
      if (marks[1] && marks[2]) break;
      await sleep(50);
    }
    // Let the page settle before measuring memory.
    await sleep(2000);
    const tree = descendants(app, allProcesses());
    const each = tree.map((p) => ({ comm: p.comm, mb: pssKb(p.pid) / 1024 }));
    const pss = each.reduce((sum, p) => sum + p.mb * 1024, 0);
    const result = {
      mountedMs: marks[0] - app.startMs,
      firstFrameMs: marks[1] - app.startMs,
      firstScreenMs: marks[2] ? marks[2] - app.startMs : NaN,
      pssMb: pss / 1024,
      processes: each.map((p) => `${p.comm} ${p.mb.toFixed(0)}`),
    };
    await call(base, 'DELETE', `/session/${id}`).catch(() => {});
    return result;
  } finally {
    driver.kill('SIGTERM');
    await sleep(300);
    rmSync(home, { recursive: true, force: true });
  }
}

// The page's scripts as the program embeds them: the entry script and all scripts together.
function scriptSizes(folder) {
  const assets = join(folder, 'assets');
  if (!existsSync(assets)) return null;
  const scripts = readdirSync(assets).filter((f) => f.endsWith('.js'));
  const gz = (f) => gzipSync(readFileSync(join(assets, f)), { level: 9 }).length;
  return {
    entryKb: gz('index.js') / 1024,
    allKb: scripts.reduce((sum, f) => sum + gz(f), 0) / 1024,
    count: scripts.length,
  };
}

if (dist) {
  const sizes = scriptSizes(dist);
  if (sizes) {
    console.log(
      `page scripts (gzip -9): entry assets/index.js ${sizes.entryKb.toFixed(1)} KiB; ` +
        `all ${sizes.count} scripts ${sizes.allKb.toFixed(1)} KiB`,
    );
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = [];
for (let i = 0; i < runs; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(
    `run ${i + 1}: page mounted ${r.mountedMs.toFixed(0)} ms, first screen ${r.firstScreenMs.toFixed(0)} ms, ` +
      `first frame ${r.firstFrameMs.toFixed(0)} ms, ` +
      `PSS ${r.pssMb.toFixed(1)} MB (${r.processes.join(', ')})`,
  );
}
console.log(
  `median of ${runs}: start to page mounted ${median(results.map((r) => r.mountedMs)).toFixed(0)} ms; ` +
    `start to first screen (__syFirstScreenAt) ${median(results.map((r) => r.firstScreenMs)).toFixed(0)} ms; ` +
    `start to first frame in the main window ${median(results.map((r) => r.firstFrameMs)).toFixed(0)} ms ` +
    '(the main window is shown 2 s after the page asks for it); ' +
    `PSS of the process tree ${median(results.map((r) => r.pssMb)).toFixed(1)} MB`,
);
