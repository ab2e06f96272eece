// Browser tests of the production build: an in-process server hands out the built files with
// the program's content-security policy, Debian's chromium (driven by playwright-core) loads
// them with the stub bridge injected as `window.__SIGNALYARD__`, and every test fails on a
// console error or an uncaught exception. Each test leaves a screenshot.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { commandNames, eventNames } from '../../src/api/index.js';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');

// The policy the program sends, read from the shell's own header so the two cannot drift.
export function shellContentSecurityPolicy() {
  const header = readFileSync(join(repo, 'src/shell/assets.h'), 'utf8');
  const m = /kContentSecurityPolicy\s*=\s*((?:\s*"[^"]*")+)\s*;/.exec(header);
  if (!m) throw new Error('content-security policy not found in src/shell/assets.h');
  return [...m[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]).join('');
}

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ttf': 'font/ttf',
};

export function serveDist(dist) {
  const csp = shellContentSecurityPolicy();
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') path = '/index.html';
    const file = normalize(join(dist, path));
    const headers = { 'Content-Security-Policy': csp, 'Cache-Control': 'no-cache' };
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolveServer) => {
    server.listen(0, '127.0.0.1', () => resolveServer({ server, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
  '--disable-quic',
];

const stubSource = readFileSync(join(here, '../stub-bridge.js'), 'utf8').replace(/^export /gm, '');
const axeSource = readFileSync(join(repo, 'ui/node_modules/axe-core/axe.min.js'), 'utf8');

// The accessibility findings of impact "serious" or "critical" on the page as it is now, as
// "rule: target" lines. The watermark layers are set aside while axe looks: they cover the
// whole window, so every contrast check would otherwise end "incomplete" and pass silently.
export async function seriousAccessibilityViolations(page) {
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const layers = ['__app_watermark_dark__', '__app_watermark_light__']
      .map((id) => document.getElementById(id))
      .filter(Boolean);
    for (const l of layers) l.style.visibility = 'hidden';
    try {
      const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
      return violations
        .filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} ${n.html.slice(0, 120)} ${n.failureSummary?.split('\n')[1]?.trim() ?? ''}`));
    } finally {
      for (const l of layers) l.style.visibility = '';
    }
  });
}

// The answers of a signed-in account whose library has alphas; tests start from these.
const baseAnswers = () => ({
  get_runtime_timing_config: { alphaSyncDetailIntervalMs: 500, alphaSyncPageIntervalMs: 2000, alphaSubmitPollIntervalMs: 5000 },
  close_startup_splashscreen: null,
  brain_bootstrap_auth_state: { authenticated: true, userId: 'UA12345', isConsultant: false },
  brain_get_alpha_bootstrap_state: { alphaCount: 3, requiresInitialSync: false },
  brain_get_simulation_rate_limit_status: { limit: null, remaining: null, resetSeconds: null, updatedAt: null },
  brain_get_challenge_leaderboard: { score: 1200, level: 'Gold' },
  brain_get_task_concurrency_status: { activeCount: 0, maxConcurrent: 3, availableCount: 3 },
  fetch_app_update: null,
});

// `answers(base)` is a function without free variables: its source runs in the page, gets the
// base answers and returns the stub's answer table (functions allowed).
function initScript(answers, options) {
  return `(() => {
${stubSource}
const stub = createStubBridge((${answers.toString()})((${baseAnswers.toString()})()), ${JSON.stringify({ commands: commandNames(), events: eventNames(), ...options })});
window.__stub = stub;
window.__SIGNALYARD__ = stub.api;
})();`;
}

export class Failure extends Error {}

export function expect(condition, message) {
  if (!condition) throw new Failure(message);
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Failure(`${what}: expected ${e}, got ${a}`);
}

export async function runSuite(tests, { dist, artifacts, only }) {
  const { server, base } = await serveDist(resolve(dist));
  mkdirSync(artifacts, { recursive: true });
  // playwright gives every launch a fresh, temporary user-data folder.
  const browser = await chromium.launch({
    executablePath: process.env.SIGNALYARD_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: 60000,
  });
  let passed = 0;
  let failed = 0;
  try {
    for (const t of tests) {
      if (only && !t.name.includes(only)) continue;
      const context = await browser.newContext({
        viewport: { width: 1600, height: 1040 },
        deviceScaleFactor: t.deviceScaleFactor ?? 1,
        locale: 'zh-CN',
        permissions: ['clipboard-read', 'clipboard-write'],
      });
      const page = await context.newPage();
      page.setDefaultTimeout(TIMEOUT);
      const problems = [];
      page.on('console', (m) => {
        // The host document names no favicon; chromium asks for one all the same.
        if (m.type() !== 'error' || m.location()?.url?.endsWith('/favicon.ico')) return;
        problems.push(`console error: ${m.text()} (${m.location()?.url ?? ''})`);
      });
      page.on('pageerror', (e) => problems.push(`uncaught exception: ${e.message}`));
      const started = Date.now();
      try {
        // `clock: true` fakes the timers with time flowing; 'paused' holds time still from the
        // start, so the test moves it (page.clock.runFor) and timers fire exactly.
        if (t.clock) {
          const start = new Date('2026-03-02T08:00:00Z');
          await page.clock.install({ time: start });
          if (t.clock === 'paused') await page.clock.pauseAt(start);
        }
        await page.addInitScript(initScript(t.answers ?? ((base) => base), t.stubOptions));
        await page.goto(`${base}/index.html${t.hash ?? ''}`);
        await t.run(page, helpers(page, artifacts));
        expect(problems.length === 0, problems.join('; '));
        passed++;
        console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
      } catch (error) {
        failed++;
        console.log(`not ok - ${t.name}\n    ${error?.stack ?? error}`);
        if (problems.length) console.log(`    page problems: ${problems.join('; ')}`);
      } finally {
        const shot = join(artifacts, `${t.name.replace(/[^A-Za-z0-9_-]+/g, '-')}.png`);
        await page.screenshot({ path: shot }).catch(() => {});
        await context.close();
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0;
}

const TIMEOUT = 10000;

function helpers(page, artifacts) {
  const h = {
    // Keeps a picture of the window under the given name in the artifact folder.
    picture: (name) => page.screenshot({ path: join(artifacts, `${name}.png`) }),
    calls: (name) => page.evaluate((n) => window.__stub.callsOf(n).map((c) => c.args), name),
    hash: () => page.evaluate(() => location.hash),
    async waitHash(hash) {
      await page.waitForFunction((want) => location.hash === want, hash, { timeout: TIMEOUT });
    },
    // Whole texts of the visible toasts.
    toasts: () =>
      page.evaluate(() => [...document.querySelectorAll('.el-message__content')].map((e) => e.textContent.trim())),
    async waitToast(text) {
      await page.waitForFunction(
        (want) => [...document.querySelectorAll('.el-message__content')].some((e) => e.textContent.trim() === want),
        text,
        { timeout: TIMEOUT },
      );
    },
    text: (selector) => page.locator(selector).first().innerText().then((t) => t.trim()),
    // Opens the work area's menu and picks an entry ('notifications' or 'update').
    async openMenu(entry) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=top-menu]').click();
      await page.locator(`[data-test=menu-${entry}]`).click();
    },
    emit: (event, payload) => page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]),
    set: (name, answerSource) => page.evaluate(`window.__stub.set(${JSON.stringify(name)}, ${answerSource})`),
  };
  return h;
}
