// The look of every page: a picture at the window's two sizes (1600x1040 as it opens, 1280x800
// below its smallest height) and an accessibility check (axe-core) that finds nothing serious
// or critical, colour contrast included. Also: every column of the alpha table can be scrolled
// into view and sorted where it sorts, and a good login closes the failed login's toasts.
import { expect, expectEqual, seriousAccessibilityViolations } from './harness.mjs';

const SIZES = [
  [1600, 1040],
  [1280, 800],
];

// Pictures of the page at both sizes, checked with axe at each; `prepare` runs after each resize.
async function looksRight(page, h, name, prepare = async () => {}) {
  const found = [];
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    await prepare();
    await page.waitForTimeout(350); // layout, transitions and charts settle
    await h.picture(`look-${name}-${width}x${height}`);
    for (const v of await seriousAccessibilityViolations(page)) found.push(`${width}x${height} ${v}`);
  }
  expect(found.length === 0, `accessibility violations on ${name}:\n      ${found.slice(0, 12).join('\n      ')}`);
}

const run = (id, fields = {}) => ({
  runId: id, status: 'completed', strategyId: 'step1_default', datasetId: 'analyst4', region: 'USA', delay: 1,
  universe: 'ILLIQUID_MINVOL1M', instrumentType: 'EQUITY', neutralization: 'MARKET', maxRun: 10, currentStage: '',
  totalScheduled: 10, totalRunning: 0, totalCompleted: 10, totalInvalid: 0, totalQualified: 1, totalUnqualified: 9,
  updatedAt: '2026-03-02T07:00:00Z', ...fields,
});

const RUNS = [
  run('R-RUNNING-20260302-0001', { status: 'running', currentStage: '正在回测第 3/10 个表达式', totalCompleted: 2, totalRunning: 1 }),
  run('R-QUEUED', { status: 'queued', totalCompleted: 0, totalQualified: 0, totalUnqualified: 0 }),
  run('R-OUTAGE', { status: 'stopped', stopReason: 'brain_outage', currentStage: 'Brain 服务暂时不可用（HTTP 503），请稍后重试' }),
  run('R-DONE'),
];

// The stage pages' lists and options; answer functions run in the page (no free variables).
const stageAnswers = (runs) => `(base) => ({
  ...base,
  brain_list_step1_runs: ${JSON.stringify(runs)},
  brain_list_step2_runs: ${JSON.stringify(runs)},
  brain_list_step3_runs: ${JSON.stringify(runs)},
  brain_get_data_sets: { count: 1, results: [{ id: 'analyst4', name: 'Analyst Estimate Data for Equity' }] },
  brain_get_simulation_options: { actions: { POST: { settings: { children: {
    region: { choices: [{ value: 'USA', label: 'USA' }] },
    delay: { choices: [1, 0] },
    universe: { choices: { instrumentType: { EQUITY: { region: { USA: ['TOP3000', 'ILLIQUID_MINVOL1M'] } } } } },
  } } } } },
})`;

// A library page of alphas with long texts in the ellipsised columns.
const LIBRARY = `({ query }) => {
  const items = [];
  for (let i = query.offset; i < Math.min(240, query.offset + Math.min(query.limit, 20)); i++) {
    items.push({ alphaId: 'Zk3Pq' + i, name: 'anl4_eps_revision_momentum_with_a_long_name_' + i,
      expression: 'group_neutralize(ts_rank(ts_delta(anl4_eps_mean, 20) / ts_std_dev(anl4_eps_mean, 60), 120), subindustry)',
      grade: ['SPECTACULAR', 'EXCELLENT', 'GOOD', 'AVERAGE', 'INFERIOR', null][i % 6], color: ['RED', 'YELLOW', 'GREEN', 'BLUE', 'PURPLE', null][i % 6],
      tag: 'step2,analyst4,ILLIQUID_MINVOL1M,momentum', region: 'USA', universe: 'ILLIQUID_MINVOL1M', delay: 1, neutralization: 'SUBINDUSTRY',
      sharpe: 1.5 + i / 100, fitness: 1.2, returns: 0.1, turnover: 0.0123, selfCorrelation: 0.5123, submissionOverride: i % 2 === 0,
      submissionOverrideReason: i % 2 ? '自相关 0.81 高于 0.7，且 Sharpe 未高出 10%' : null,
      status: 'UNSUBMITTED', dateCreated: '2026-03-01T08:30:00+08:00', dateSubmitted: null });
  }
  return { query, total: 240, items };
}`;

const SYNC_RUNNING = {
  isRunning: true, hasAttempted: true, succeeded: false, phase: '正在读取线上 Alpha 列表', totalCount: 240, scannedCount: 2,
  syncedCount: 2, skippedCount: 0, failedCount: 0, startedAt: '2026-03-02T07:59:00Z',
};

async function openTab(page, h, tab) {
  await h.waitHash('#/step1');
  await page.locator(`[data-tab=${tab}]`).click();
  await h.waitHash(`#/${tab}`);
}

// Where each header of the alpha table is after scrolling it into view: inside the table's
// visible area and not under a fixed column.
const headerPlaces = (page) =>
  page.evaluate(async () => {
    const table = document.querySelector('[data-test=alpha-table]');
    const box = table.getBoundingClientRect();
    const fixedRight = Math.max(
      box.left,
      ...[...table.querySelectorAll('.el-table__header th.el-table-fixed-column--left')].map((th) => th.getBoundingClientRect().right),
    );
    const fixedLeftEdge = Math.min(
      box.right,
      ...[...table.querySelectorAll('.el-table__header th.el-table-fixed-column--right')].map((th) => th.getBoundingClientRect().left),
    );
    // A user scrolls the body from its left edge rightwards: each column in turn is brought in
    // at the right, and the header follows the body.
    const wrap = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap');
    wrap.scrollLeft = 0;
    const cells = table.querySelector('.el-table__body tbody tr').querySelectorAll('td');
    const places = [];
    for (const [i, th] of [...table.querySelectorAll('.el-table__header th')].entries()) {
      const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      cells[i].scrollIntoView({ block: 'nearest', inline: 'nearest' });
      await frames();
      // the fixed "操作" column stays over the right edge: scroll on past it
      const under = cells[i].getBoundingClientRect().right - fixedLeftEdge;
      if (!th.classList.contains('el-table-fixed-column--right') && under > 0) {
        wrap.scrollLeft += Math.ceil(under);
        await frames();
      }
      const r = th.getBoundingClientRect();
      const fixed = th.classList.contains('el-table-fixed-column--left') || th.classList.contains('el-table-fixed-column--right');
      const inView = r.left >= box.left - 1 && r.right <= box.right + 1 && r.top >= 0 && r.bottom <= window.innerHeight;
      const clear = fixed || (r.left >= fixedRight - 1 && r.right <= fixedLeftEdge + 1);
      places.push({ label: th.innerText.trim(), ok: inView && clear, width: Math.round(r.width) });
    }
    return places;
  });

export const tests = [
  {
    name: 'look: login, with the disabled and the ready button and a refused login',
    answers: (base) => ({ ...base, brain_bootstrap_auth_state: { authenticated: false } }),
    async run(page, h) {
      await h.waitHash('#/brain-login');
      await page.locator('input[data-test=login-username]').waitFor();
      await looksRight(page, h, 'login-empty');
      await page.locator('input[data-test=login-username]').fill('ana@example.com');
      await page.locator('input[data-test=login-password]').fill('pw-1');
      await page.locator('body').click({ position: { x: 5, y: 400 } });
      await looksRight(page, h, 'login-ready');
      await h.set('brain_login', `{ error: '账号或密码错误' }`);
      await page.locator('[data-test=login-submit]').click();
      await h.waitToast('账号或密码错误');
      await looksRight(page, h, 'login-refused');
    },
  },
  {
    name: 'look: a good login closes the toasts of the failed one',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: false },
      brain_login: { error: '账号或密码错误' },
    }),
    async run(page, h) {
      await h.waitHash('#/brain-login');
      await page.locator('input[data-test=login-username]').fill('ana@example.com');
      await page.locator('input[data-test=login-password]').fill('wrong');
      await page.locator('[data-test=login-submit]').click();
      await h.waitToast('账号或密码错误');
      await h.set('brain_login', `{ value: { authenticated: true, userId: 'UA12345', isConsultant: false } }`);
      await page.locator('input[data-test=login-password]').fill('pw-1');
      await page.locator('[data-test=login-submit]').click();
      await h.waitHash('#/step1');
      await h.waitToast('WorldQuant Brain 账号验证成功');
      // the error toast stays 3 s by itself: gone well before that, it was closed
      await page.waitForFunction(
        () => ![...document.querySelectorAll('.el-message__content')].some((e) => e.textContent.includes('账号或密码错误')),
        null,
        { timeout: 1500 },
      );
    },
  },
  {
    name: 'look: initial sync at its start',
    answers: (base) => ({
      ...base,
      brain_get_alpha_bootstrap_state: { alphaCount: 0, requiresInitialSync: true },
      brain_sync_all_alphas: {
        isRunning: true, hasAttempted: false, succeeded: false, phase: '正在读取线上 Alpha 列表',
        totalCount: 240, scannedCount: 2, syncedCount: 2, skippedCount: 0, failedCount: 0,
      },
      brain_get_alpha_sync_status: {
        isRunning: true, hasAttempted: true, succeeded: false, phase: '正在同步 Alpha 详情',
        totalCount: 240, scannedCount: 2, syncedCount: 2, skippedCount: 0, failedCount: 0,
      },
    }),
    async run(page, h) {
      await h.waitHash('#/alpha-bootstrap');
      await page.locator('[data-test=sync-counter]').waitFor();
      await looksRight(page, h, 'initial-sync');
      const fill = await page.evaluate(() => {
        const inner = document.querySelector('.el-progress-bar__inner');
        const outer = document.querySelector('.el-progress-bar__outer');
        return { fill: inner.getBoundingClientRect().width, track: getComputedStyle(outer).backgroundColor };
      });
      expect(fill.fill >= 4, `progress fill visible at 1 %: ${fill.fill}px`);
      expect(fill.track !== 'rgb(235, 238, 245)', `progress track is the dark theme's: ${fill.track}`);
    },
  },
  ...['step1', 'step2', 'step3'].map((stage) => ({
    name: `look: ${stage} with its run cards and the parameter sheet`,
    answers: new Function(`return ${stageAnswers(RUNS)}`)(),
    async run(page, h) {
      if (stage !== 'step1') await openTab(page, h, stage);
      await page.locator(`[data-stage=${stage}] [data-test=run-card]`).first().waitFor();
      await page.locator('[data-test=run-card]').first().click();
      if (stage !== 'step1') await page.locator('[data-test=seed-toggle]').click();
      await looksRight(page, h, stage, async () => {
        // the first card's frame is whole under the heading
        const cut = await page.evaluate(() => {
          const card = document.querySelector('[data-test=run-card]').getBoundingClientRect();
          const body = document.querySelector('.run-list__body').getBoundingClientRect();
          return card.top - 1 < body.top;
        });
        expect(!cut, 'the first run card starts inside the list');
      });
      if (stage !== 'step1') {
        const lines = await page.evaluate(() => {
          const span = document.querySelector('[data-test=seed-toggle] span:last-child');
          return [...span.getClientRects()].length && Math.round(span.getBoundingClientRect().height / parseFloat(getComputedStyle(span).lineHeight || 18));
        });
        const wordSplit = await page.evaluate(() => {
          const span = document.querySelector('[data-test=seed-toggle] span:last-child');
          const text = span.firstChild;
          const range = document.createRange();
          const at = text.textContent.indexOf('门槛');
          range.setStart(text, at);
          range.setEnd(text, at + 2);
          return range.getClientRects().length;
        });
        expectEqual(wordSplit, 1, `"门槛" on one line (${lines} lines)`);
      }
      await page.locator('[data-test=run-view] .el-button').first().click();
      await page.locator('[data-test=run-sheet]').waitFor();
      await looksRight(page, h, `${stage}-sheet`, async () => {
        const rects = await page.evaluate(() => document.querySelector('[data-test=run-sheet] dd[data-key=universe]').getClientRects().length);
        expectEqual(rects, 1, 'ILLIQUID_MINVOL1M on one line');
      });
    },
  })),
  {
    name: 'look: alpha library with a running sync, advanced filters and the colour switch',
    answers: new Function(`return (base) => ({
      ...base,
      brain_list_local_alphas: ${LIBRARY},
      brain_get_alpha_sync_status: ${JSON.stringify(SYNC_RUNNING)},
      brain_get_qualified_alpha_check_status: { isRunning: false, hasAttempted: false },
    })`)(),
    async run(page, h) {
      await openTab(page, h, 'alphas');
      await page.locator('[data-test=alpha-table] tbody tr').first().waitFor();
      await looksRight(page, h, 'alphas');
      await page.locator('[data-test=toggle-advanced]').click();
      await page.locator('[data-test=row-color-switch]').click();
      await looksRight(page, h, 'alphas-advanced');
      await page.locator('.el-tabs__item', { hasText: '可提交' }).click();
      await page.waitForFunction(() => document.querySelector('[data-test=alpha-table]').innerText.includes('高分放行'));
      await looksRight(page, h, 'alphas-submittable');
    },
  },
  {
    name: 'look: every alpha table column scrolls into view, and the sortable ones sort',
    answers: new Function(`return (base) => ({
      ...base,
      brain_list_local_alphas: ${LIBRARY},
      brain_get_alpha_sync_status: { isRunning: false, hasAttempted: false },
      brain_get_qualified_alpha_check_status: { isRunning: false, hasAttempted: false },
    })`)(),
    async run(page, h) {
      await openTab(page, h, 'alphas');
      await page.locator('[data-test=alpha-table] tbody tr').first().waitFor();
      for (const [tab, extra] of [['全部', []], ['可提交', ['可提交说明', '操作']]]) {
        await page.locator('.el-tabs__item', { hasText: tab }).click();
        await page.waitForTimeout(300);
        for (const [width, height] of SIZES) {
          await page.setViewportSize({ width, height });
          await page.waitForTimeout(200);
          const places = await headerPlaces(page);
          const want = ['序号', 'Alpha ID', '表达式', '名称', 'Tag', '地区', '股票池', '中性化', 'Grade', '颜色', 'Sharpe', 'Fitness',
            'Returns', 'Turnover', 'Self Corr', ...extra.slice(0, 1), '状态', '创建时间', ...extra.slice(1)];
          expectEqual(places.map((p) => p.label), want, `${tab} columns`);
          expectEqual(places.filter((p) => !p.ok).map((p) => p.label), [], `${tab} at ${width}x${height}: columns out of reach`);
          // the horizontal scrollbar shows (the table is wider than the window)
          const bar = await page.evaluate(() => {
            const wrap = document.querySelector('[data-test=alpha-table] .el-table__body-wrapper .el-scrollbar__bar.is-horizontal');
            const thumb = wrap?.querySelector('.el-scrollbar__thumb');
            return thumb ? { shown: getComputedStyle(wrap).display !== 'none' && thumb.getBoundingClientRect().width > 0, opacity: getComputedStyle(wrap).opacity } : null;
          });
          expect(bar?.shown, `${tab} at ${width}x${height}: a horizontal scrollbar is shown (${JSON.stringify(bar)})`);
        }
      }
      await page.locator('.el-tabs__item', { hasText: '全部' }).click();
      await page.setViewportSize({ width: 1280, height: 800 });
      const sortable = { Sharpe: 'sharpe', Fitness: 'fitness', Returns: 'returns', Turnover: 'turnover', 'Self Corr': 'selfCorrelation', 创建时间: 'dateCreated' };
      for (const [label, key] of Object.entries(sortable)) {
        const header = page.locator('[data-test=alpha-table] .el-table__header th', { hasText: label }).first();
        await header.scrollIntoViewIfNeeded();
        await header.click();
        await page.waitForFunction((k) => {
          const calls = window.__stub.callsOf('brain_list_local_alphas');
          return calls[calls.length - 1].args.query.sortBy === k;
        }, key);
      }
      await h.picture('look-alphas-sorted-1280x800');
    },
  },
  {
    name: 'look: statistics with figures and charts',
    answers: (base) => {
      window.__syChartAnimation = false;
      return {
        ...base,
        brain_get_stats_dashboard: {
          overview: { totalAlphas: 240, qualifiedCount: 60, submittableCount: 12, submittedCount: 5, recentNewCount: 30,
            pendingSelfCorrelationPoolCount: 55, checkedSelfCorrelationCount: 40 },
          colorDistribution: [{ label: 'RED', value: 90 }, { label: 'YELLOW', value: 50 }, { label: 'GREEN', value: 60 }, { label: 'BLUE', value: 30 }, { label: 'PURPLE', value: 10 }],
          gradeDistribution: [{ label: 'SPECTACULAR', value: 3 }, { label: 'EXCELLENT', value: 12 }, { label: 'GOOD', value: 40 }, { label: 'AVERAGE', value: 80 }, { label: 'INFERIOR', value: 105 }],
          stagePerformance: [
            { label: 'STEP1', taskCount: 4, totalCount: 200, queuedCount: 10, runningCount: 2, successCount: 180, failedCount: 8 },
            { label: 'STEP2', taskCount: 2, totalCount: 40, queuedCount: 0, runningCount: 0, successCount: 38, failedCount: 2 },
          ],
          blockers: [{ label: 'Sharpe 不足', value: 90 }, { label: 'Fitness 不足', value: 40 }, { label: 'Turnover 不合适', value: 20 },
            { label: 'Checks 失败', value: 10 }, { label: 'Self Corr 过高', value: 15 }],
        },
        brain_get_parameter_performance_stats: [
          { stageLabel: 'STEP2', datasetId: 'analyst4', region: 'USA', universe: 'ILLIQUID_MINVOL1M', delay: 1, neutralization: 'SUBINDUSTRY', totalCount: 100, qualifiedCount: 30, qualifiedRate: 0.3 },
          { stageLabel: 'STEP1', datasetId: 'fundamental6', region: 'USA', universe: 'TOP3000', delay: 1, neutralization: 'MARKET', totalCount: 100, qualifiedCount: 3, qualifiedRate: 0.03 },
        ],
      };
    },
    async run(page, h) {
      await openTab(page, h, 'stats');
      await page.locator('[data-test=stats-overview]').waitFor();
      await page.locator('[data-test=parameters-start]').click();
      await page.locator('[data-test=parameter-group]').first().waitFor();
      await looksRight(page, h, 'stats');
      const panels = await page.evaluate(() => [...document.querySelectorAll('.stats-chart')].map((c) => getComputedStyle(c).backgroundColor));
      expect(panels.every((c) => c === 'rgba(0, 0, 0, 0)'), `charts sit on the dark panel: ${panels}`);
    },
  },
  {
    name: 'look: the template editor with a marked line and its completion',
    answers: new Function(`return ${stageAnswers([])}`)(),
    async run(page, h) {
      await page.locator('[data-test=source-custom]').click();
      await page.locator('[data-test=open-template-editor]').click();
      const input = page.locator('[data-test=template-input]');
      await input.waitFor();
      await input.fill('rank({data}\nts_rank(');
      await input.press('End');
      await input.type('{');
      await looksRight(page, h, 'template-editor');
    },
  },
  {
    name: 'look: the face-check dialog',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: false },
      brain_login: { status: 'biometricRequired', biometric_url: 'https://brain.example/face?id=7' },
    }),
    async run(page, h) {
      await page.locator('input[data-test=login-username]').fill('ana@example.com');
      await page.locator('input[data-test=login-password]').fill('pw-1');
      await page.locator('[data-test=login-submit]').click();
      await page.locator('[data-test=biometric-url]').waitFor();
      await looksRight(page, h, 'face-check');
    },
  },
  {
    name: 'look: the update notes and the download progress',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      fetch_app_update: { version: '1.1.0', notes: '1、修复同步\n2. 提升速度', isForceUpdate: false },
      install_app_update: (args) => {
        window.__installChannel = args.onEvent;
        return new Promise(() => {});
      },
    }),
    async run(page, h) {
      await h.openMenu('update');
      await page.locator('.update-notes-dialog').waitFor();
      await looksRight(page, h, 'update-notes');
      await page.locator('.update-notes-dialog .el-button--primary').click();
      await page.locator('[data-test=update-progress]').waitFor();
      await page.evaluate(() => {
        window.__installChannel.onmessage({ event: 'Started', data: { contentLength: 4096 } });
        window.__installChannel.onmessage({ event: 'Progress', data: { chunkLength: 1024 } });
      });
      await looksRight(page, h, 'update-progress');
    },
  },
  {
    name: 'look: notification settings dialog',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      get_feishu_notification_config: { webhookUrl: '', secret: '', eventSettings: { taskFailed: false } },
    }),
    async run(page, h) {
      await h.openMenu('notifications');
      await page.locator('input[data-test=notify-webhook]').waitFor();
      await looksRight(page, h, 'notifications');
    },
  },
];
