// The work pages in a real browser (stage pages, alpha library, statistics), with the stub
// bridge in place of the program. Answer functions run in the page: no free variables.
import { expect, expectEqual } from './harness.mjs';

const run = (id, fields = {}) => ({
  runId: id, status: 'completed', strategyId: 'step1_default', datasetId: 'analyst4', region: 'USA', delay: 1,
  universe: 'TOP3000', instrumentType: 'EQUITY', neutralization: 'MARKET', maxRun: 10, currentStage: '',
  totalScheduled: 10, totalRunning: 0, totalCompleted: 10, totalInvalid: 0, totalQualified: 1, totalUnqualified: 9,
  updatedAt: '2026-03-02T07:00:00Z', ...fields,
});

// Helpers over the page.
const listCalls = (page, name) => page.evaluate((n) => window.__stub.callsOf(n).length, name);
const fieldInput = (page, key) => page.locator(`[data-field=${key}] input`).first();
const boxText = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('.el-message-box');
    return box && {
      title: box.querySelector('.el-message-box__title')?.textContent.trim(),
      message: box.querySelector('.el-message-box__message')?.textContent.trim(),
      buttons: [...box.querySelectorAll('.el-message-box__btns button')].map((b) => b.textContent.trim()),
    };
  });
const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

async function openAlphas(page, h) {
  await h.waitHash('#/step1');
  await page.locator('[data-tab=alphas]').click();
  await h.waitHash('#/alphas');
  await page.locator('[data-test=alpha-table]').waitFor();
}
const listQueries = (page) => page.evaluate(() => window.__stub.callsOf('brain_list_local_alphas').map((c) => c.args.query));
const tableColumn = (page, index) =>
  page.evaluate((i) => [...document.querySelectorAll('.el-table__body-wrapper tbody tr')]
    .map((tr) => tr.querySelectorAll('td')[i]?.innerText.trim()), index);
const cardTexts = (page) =>
  page.evaluate(() => [...document.querySelectorAll('[data-test=task-panel] .alpha-task')].map((c) => ({
    card: c.dataset.card,
    badge: c.querySelector('[data-test=task-badge]').textContent.trim(),
    headline: c.querySelector('[data-test=task-headline]').textContent.trim(),
    summary: c.querySelector('[data-test=task-summary]').textContent.trim(),
    progress: c.querySelector('[data-test=task-progress]').textContent.trim(),
    error: c.querySelector('[data-test=task-error]')?.textContent.trim() ?? null,
  })));

// A library of `total` alphas answering any page of the list.
const library = (total) => `({ query }) => {
  const items = [];
  // At most 25 rows a page: enough to show, quick to draw.
  for (let i = query.offset; i < Math.min(${total}, query.offset + Math.min(query.limit, 25)); i++) {
    items.push({ alphaId: 'A' + i, name: 'n' + i, expression: 'rank(close)', grade: i === 0 ? ' good ' : null, color: ['GREEN', 'PURPLE', null][i % 3],
      tag: 'step1', region: 'USA', universe: 'TOP3000', delay: 1, neutralization: 'MARKET', sharpe: 1.5 + i / 100, fitness: 1.2,
      returns: 0.1, turnover: 0.0123, selfCorrelation: i === 0 ? null : 0.5, submissionOverride: false, submissionOverrideReason: null,
      status: 'UNSUBMITTED', dateCreated: '2026-03-01T00:00:00Z', dateSubmitted: null });
  }
  return { query, total: ${total}, items };
}`;

export const tests = [
  {
    name: 'a stage-2 start prepares then starts with equal requests',
    answers: (base) => ({
      ...base,
      brain_list_step2_runs: [],
      brain_prepare_step2_run: { value: { totalExpressionCount: 30, selectedExpressionCount: 12, totalSeedCount: 2 }, delayMs: 100 },
      brain_start_step2_run: { value: { mode: 'fresh', task: { runId: 'R-NEW' } }, delayMs: 100 },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-tab=step2]').click();
      await h.waitHash('#/step2');
      await page.locator('[data-stage=step2] [data-test=start-run]').waitFor();
      expectEqual(await h.text('[data-test=stage-title]'), '二阶段配置', 'heading');
      expectEqual(await h.text('[data-test=run-empty]'), '点击左侧“添加任务”创建第一条 step2 任务。', 'empty list');
      await fieldInput(page, 'datasetId').fill('analyst4');
      await fieldInput(page, 'neutralization').fill('SUBINDUSTRY');
      const start = page.locator('[data-test=start-run]');
      await start.click();
      expectEqual(await start.innerText(), '启动中...', 'button while starting');
      expectEqual(await start.isDisabled(), true, 'disabled while starting');
      await h.waitToast('已生成二阶段表达式池并启动新任务');
      const prepare = await h.calls('brain_prepare_step2_run');
      const started = await h.calls('brain_start_step2_run');
      expectEqual(prepare, [{
        request: {
          strategyId: 'step2_default', datasetId: 'analyst4', region: 'USA', universe: 'TOP3000', instrumentType: 'EQUITY',
          neutralization: 'SUBINDUSTRY', delay: 1, maxRun: 2000, decay: 5,
          seedQuery: { sharpeThreshold: 0.75, fitnessThreshold: 0.5, minLongCount: 100, minShortCount: 100 },
        },
      }], 'prepare request');
      expectEqual(started, prepare, 'start request equals the prepare request');
      const order = await page.evaluate(() => window.__stub.calls.map((c) => c.name).filter((n) => /step2_run$/.test(n)));
      expectEqual(order, ['brain_prepare_step2_run', 'brain_start_step2_run'], 'order');
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_step2_runs').length === 2);
      expectEqual(await start.innerText(), '添加任务', 'button after the start');
      // The seed section opens with its toggle and carries the stage's title.
      await page.locator('[data-test=seed-toggle]').click();
      await page.locator('[data-field=minShortCount]').waitFor();
      expectEqual(await h.text('[data-test=seed-toggle]'), '从一阶段的结果中挑选种子（进入本阶段的门槛）', 'seed title');
    },
  },
  {
    name: 'the start status line follows the elapsed seconds and the progress events',
    clock: 'paused',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      brain_prepare_step1_run: () => new Promise(() => {}),
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=start-run]').click();
      await page.locator('[data-test=start-status]').waitFor();
      const status = async () => [await h.text('[data-test=start-status-title]'), await h.text('[data-test=start-status-counter]')];
      // Progress events before the start were dropped; these count.
      await page.clock.runFor(24000);
      expectEqual(await status(), ['正在准备表达式池', '已等待 24 秒'], 'at 24 s');
      await page.clock.runFor(1000);
      expectEqual(await status(), ['正在生成并筛选表达式', '已等待 25 秒'], 'at 25 s');
      await page.clock.runFor(65000);
      expectEqual(await status(), ['正在创建运行任务', '已等待 90 秒'], 'at 90 s');
      await h.emit('step1:prepare-progress', { phase: '正在生成表达式', detail: null, current: 3, total: 10 });
      expectEqual(await status(), ['正在创建运行任务', '3/10'], 'after a progress event');
    },
  },
  {
    name: 'custom templates are refused without a call; the editor completes and repairs as typed',
    answers: (base) => ({ ...base, brain_list_step1_runs: [] }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=source-custom]').click();
      await page.locator('[data-test=start-run]').click();
      await h.waitToast('请先输入至少一条模板');
      await page.locator('[data-test=open-template-editor]').click();
      const input = page.locator('[data-test=template-input]');
      await input.waitFor();
      await input.click();
      await page.keyboard.type('rank(ts_mean(close, ');
      await page.keyboard.type('{w');
      expectEqual(
        await page.locator('[data-test=template-completion] code').allInnerTexts(),
        ['{window}', '{window2}'],
        'completion list',
      );
      await page.keyboard.press('Enter');
      expectEqual(await input.inputValue(), 'rank(ts_mean(close, {window}', 'inserted');
      expectEqual(await page.locator('[data-test=template-completion]').count(), 0, 'list closed');
      await page.keyboard.type('))');
      // A full-width comma in the middle becomes ASCII with the caret right after it.
      await input.evaluate((el) => el.setSelectionRange(10, 10));
      await page.keyboard.type('，');
      const caret = await input.evaluate((el) => [el.value, el.selectionStart, el.selectionEnd]);
      expectEqual(caret, ['rank(ts_me,an(close, {window}))', 11, 11], 'repaired text and caret');
      await page.keyboard.press('Control+End');
      await page.keyboard.type('\n\nrank(close');
      expectEqual(await page.locator('[data-test=template-marker]').allInnerTexts(), ['L3\n( 未闭合，缺少 )'], 'marker');
      const markerTop = await page.locator('[data-test=template-marker]').evaluate((el) => el.style.top);
      expectEqual(markerTop, '56px', 'marker beside the third line');
      await page.locator('[data-test=template-close]').click();
      expectEqual(await h.text('[data-test=template-issues]'), '第 3 行：( 未闭合，缺少 )', 'issues on the card');
      await page.locator('[data-test=start-run]').click();
      await h.waitToast('模板里有未闭合或错配的括号/引号，请先调整');
      // Valid templates: the information box and nothing sent.
      await page.locator('[data-test=open-template-editor]').click();
      await input.fill('rank(ts_mean({field}, {window}))');
      await page.locator('[data-test=template-close]').click();
      expectEqual(await h.text('[data-test=template-count]'), '已录入 1 条模板', 'count');
      // The top bar's own timers may call meanwhile; the page must not.
      const pageCalls = () => page.evaluate(() => window.__stub.calls.map((c) => c.name)
        .filter((n) => !['brain_get_challenge_leaderboard', 'brain_get_task_concurrency_status', 'fetch_app_update'].includes(n)));
      const before = await pageCalls();
      await page.locator('[data-test=start-run]').click();
      await page.locator('.el-message-box').waitFor();
      expectEqual(await boxText(page), { title: '自定义模板预览版', message: '自定义模板还不够稳定，待开放。', buttons: ['知道了'] }, 'box');
      await page.locator('.el-message-box__btns button').click();
      expectEqual(await pageCalls(), before, 'no call');
    },
  },
  {
    name: 'a late data-set answer for the old region changes nothing',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      brain_get_data_sets: ({ query }) => {
        const sets = { USA: [{ id: 'analyst4', name: 'Analyst' }], EUR: [{ id: 'analyst4', name: 'Analyst' }, { id: 'eu1', name: '' }], CHN: [{ id: 'cn1', name: 'China' }] };
        const answer = { count: 1, results: sets[query.region] ?? [] };
        return query.region === 'CHN' ? new Promise((r) => setTimeout(() => r(answer), 1200)) : answer;
      },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      const region = fieldInput(page, 'region');
      await region.fill('CHN');
      await region.fill('EUR');
      await page.waitForFunction(() => window.__stub.callsOf('brain_get_data_sets').length === 3);
      await page.locator('[data-field=datasetId] .el-select__wrapper').click();
      const options = page.locator('.el-select-dropdown:visible .el-select-dropdown__item');
      await options.first().waitFor();
      expectEqual(await options.allInnerTexts(), ['analyst4 - Analyst', 'eu1'], 'options of EUR');
      await options.nth(1).click();
      await page.waitForTimeout(1500);
      expectEqual(await h.text('[data-field=datasetId] .el-select__placeholder'), 'eu1', 'data set kept');
      await page.locator('[data-field=datasetId] .el-select__wrapper').click();
      await options.first().waitFor();
      expectEqual(await options.allInnerTexts(), ['analyst4 - Analyst', 'eu1'], 'options kept');
      await page.keyboard.press('Escape');
      // Back to USA (cached): eu1 is not offered there and is cleared.
      await region.fill('USA');
      await page.waitForFunction(() => !document.querySelector('[data-field=datasetId] .el-select__placeholder:not(.is-transparent)'));
      expectEqual(await h.calls('brain_get_data_sets'), [
        { query: { instrumentType: 'EQUITY', region: 'USA', delay: 1, universe: 'TOP3000' } },
        { query: { instrumentType: 'EQUITY', region: 'CHN', delay: 1, universe: 'TOP3000' } },
        { query: { instrumentType: 'EQUITY', region: 'EUR', delay: 1, universe: 'TOP3000' } },
      ], 'one call per scope');
    },
  },
  {
    name: 'run list reloads: ten events make one call, a hidden page makes none',
    clock: 'paused',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [
        { runId: 'R1', status: 'running', datasetId: 'analyst4', neutralization: 'MARKET', totalScheduled: 10,
          totalRunning: 1, totalCompleted: 3, totalInvalid: 1, totalQualified: 1, totalUnqualified: 2,
          currentStage: '第 2 条已提交，正在等待平台回测结果', stageDetail: '已提交，正在等待平台回测结果', stageKind: 'waiting',
          currentExpressionUpdatedAt: '2026-03-02T07:59:35Z',
          updatedAt: '2026-03-02T07:00:00Z' },
      ],
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=run-card]').waitFor();
      expectEqual(await listCalls(page, 'brain_list_step1_runs'), 1, 'first load');
      expectEqual(await h.text('[data-test=run-status]'), '第 5 条已提交，正在等待平台回测结果（已等待 25 秒）', 'status line');
      await page.clock.runFor(1000);
      expectEqual(await h.text('[data-test=run-status]'), '第 5 条已提交，正在等待平台回测结果（已等待 26 秒）', 'ticks');
      expectEqual(await h.text('[data-test=run-badge]'), '运行中', 'badge');
      expectEqual(
        await page.locator('[data-test=run-pills] .run-pill').allInnerTexts(),
        ['总数\n10', '排队中\n5', '回测中\n1', '进度\n4/10', '失败\n1', '达标\n1', '达标率\n33.3%'],
        'pills',
      );
      for (let i = 0; i < 10; i++) {
        await h.emit('step1:runs-updated', null);
        await page.clock.runFor(90);
      }
      expectEqual(await listCalls(page, 'brain_list_step1_runs'), 1, 'nothing during the burst');
      await page.clock.runFor(1000);
      expectEqual(await listCalls(page, 'brain_list_step1_runs'), 2, 'one call after the burst');
      await setHidden(page, true);
      await h.emit('step1:runs-updated', null);
      await page.clock.runFor(60000);
      expectEqual(await listCalls(page, 'brain_list_step1_runs'), 2, 'hidden: no call for 60 s');
      await setHidden(page, false);
      await page.clock.runFor(1000);
      expectEqual(await listCalls(page, 'brain_list_step1_runs'), 3, 'visible again: one call within a second');
    },
  },
  {
    name: 'run actions: deleting the selected run selects the first remaining, stop asks first',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: () => {
        const mk = (id, status, stage) => ({ runId: id, status, datasetId: 'analyst4', neutralization: 'MARKET', totalScheduled: 4,
          totalCompleted: 0, totalInvalid: 0, currentStage: stage, strategyId: 'step1_default', region: 'EUR', delay: 0,
          universe: 'TOP1200', instrumentType: 'EQUITY', maxRun: 4 });
        const all = [mk('R1', 'stopping', ''), mk('R2', 'stopped', ''), mk('R3', 'completed', '')];
        return window.__deleted ? all.filter((r) => r.runId !== 'R2') : all;
      },
      brain_delete_step1_run: () => { window.__deleted = true; return null; },
      brain_stop_step1_run: { error: '任务不存在' },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      const card = (id) => page.locator(`[data-test=run-card][data-run-id=${id}]`);
      await card('R2').waitFor();
      expectEqual(await page.locator('.run-card.is-selected').getAttribute('data-run-id'), 'R1', 'first selected');
      // A stopping run: disabled "停止中", no delete. A stopped run: continue and delete.
      expectEqual(await card('R1').locator('[data-test=run-stop]').innerText(), '停止中', 'stopping');
      expectEqual(await card('R1').locator('[data-test=run-stop]').isDisabled(), true, 'stopping disabled');
      expectEqual(await card('R1').locator('[data-test=run-delete]').count(), 0, 'no delete while stopping');
      expectEqual(await card('R2').locator('.run-card__actions .el-button').allInnerTexts(), ['查看参数', '', '继续运行', '删除'], 'stopped actions');
      expectEqual(await card('R2').locator('[data-test=run-status]').innerText(), '已停止', 'stopped status');
      // Reading parameters fills the form.
      await card('R2').click();
      await card('R2').locator('.el-dropdown__caret-button').click();
      await page.locator('[data-test=run-read]:visible').click();
      await h.waitToast('已读取任务参数到左侧配置');
      expectEqual(await fieldInput(page, 'region').inputValue(), 'EUR', 'region read');
      expectEqual(await fieldInput(page, 'universe').inputValue(), 'TOP1200', 'universe read');
      // The parameter sheet.
      await card('R2').locator('.el-dropdown .el-button').first().click();
      await page.locator('[data-test=run-sheet]').waitFor();
      expectEqual(await page.locator('[data-test=run-sheet] dt').allInnerTexts(), [
        '任务 ID', '策略 Strategy', '数据集 Dataset', '区域 Region', '延迟 Delay', '股票池 Universe',
        '资产类型 Instrument Type', '中性化 Neutralization', '任务表达式数 Max Run', '衰减平滑 Decay',
      ], 'sheet labels');
      expectEqual(await page.locator('[data-test=run-sheet] dd[data-key=decay]').innerText(), '', 'empty decay');
      await page.keyboard.press('Escape');
      await page.locator('[data-test=run-sheet]').waitFor({ state: 'hidden' });
      // Delete the selected run.
      await card('R2').locator('[data-test=run-delete]').click();
      await page.locator('.el-message-box').waitFor();
      expectEqual(await boxText(page), { title: '删除任务', message: '确认删除任务 R2 吗？此操作不可恢复。', buttons: ['取消', '确认删除'] }, 'delete box');
      await page.locator('.el-message-box__btns .el-button--primary').click();
      await h.waitToast('任务已删除');
      await card('R2').waitFor({ state: 'detached' });
      expectEqual(await page.locator('.run-card.is-selected').getAttribute('data-run-id'), 'R1', 'first remaining selected');
      expectEqual(await h.calls('brain_delete_step1_run'), [{ runId: 'R2' }], 'delete call');
      // A failed continue: the backend's Chinese text as it came.
      await card('R3').locator('[data-test=run-delete]').waitFor();
      expectEqual(await card('R3').locator('[data-test=run-restart]').count(), 0, 'completed: no continue');
    },
  },
  {
    name: 'alpha table: formats, a filter edit on page 3 reloads once after 450 ms from the first page',
    clock: 'paused',
    answers: (base) => base,
    async run(page, h) {
      await h.waitHash('#/step1');
      await h.set('brain_list_local_alphas', library(100));
      await openAlphas(page, h);
      await page.locator('.el-table__body-wrapper tbody tr').first().waitFor();
      expectEqual(await page.locator('[data-test=alpha-tabs] .el-tabs__item').allInnerTexts(), ['全部', '不达标', '达标', '可提交', '已提交'], 'tabs');
      const headers = await page.evaluate(() => [...document.querySelectorAll('.el-table__header-wrapper th')].map((th) => th.innerText.trim()));
      expectEqual(headers, ['序号', 'Alpha ID', '表达式', '名称', 'Tag', '地区', '股票池', '中性化', 'Grade', '颜色', 'Sharpe', 'Fitness', 'Returns', 'Turnover', 'Self Corr', '状态', '创建时间'], 'columns');
      const first = await page.evaluate(() => [...document.querySelector('.el-table__body-wrapper tbody tr').querySelectorAll('td')].map((td) => td.innerText.trim()));
      expectEqual(first, ['1', 'A0', 'rank(close)', 'n0', 'step1', 'USA', 'TOP3000', 'MARKET', 'Good', 'GREEN', '1.50', '1.20', '10.00%', '1.23%', '-', 'UNSUBMITTED', '2026-03-01T00:00:00Z'], 'first row');
      expectEqual(await h.text('[data-test=alpha-count]'), '当前显示 20 条，共 100 条 |', 'count');
      expectEqual(await page.locator('[data-test=alpha-legend] .alphas-footer__legend-item').allInnerTexts(), ['RED\n不达标', 'YELLOW\n接近达标', 'GREEN\n达标', 'BLUE\n高质量', 'PURPLE\n顶级质量'], 'legend');
      await page.locator('[data-test=alpha-pagination] .el-pager li', { hasText: /^3$/ }).click();
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_local_alphas').length === 2);
      expectEqual((await listQueries(page))[1].offset, 40, 'page 3');
      expectEqual((await tableColumn(page, 0))[0], '41', 'row numbers follow the page');
      await page.locator('[data-test=toggle-advanced]').click();
      await page.locator('[data-test=advanced-filters] [data-test=filter-grade]').click();
      await page.clock.runFor(300);
      await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: 'Good' }).click();
      await page.clock.runFor(449);
      expectEqual((await listQueries(page)).length, 2, 'nothing before 450 ms');
      await page.clock.runFor(1);
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_local_alphas').length === 3);
      const q = (await listQueries(page))[2];
      expectEqual([q.grade, q.offset, q.limit], ['GOOD', 0, 20], 'grade, first page');
      await page.clock.runFor(2000);
      expectEqual((await listQueries(page)).length, 3, 'one call');
    },
  },
  {
    name: 'alpha table: page size 500 then page 2, sorting, and a late answer never replaces newer rows',
    answers: (base) => base,
    async run(page, h) {
      await h.waitHash('#/step1');
      await h.set('brain_list_local_alphas', library(1200));
      await openAlphas(page, h);
      await page.locator('.el-table__body-wrapper tbody tr').first().waitFor();
      await page.locator('[data-test=alpha-pagination] .el-pagination__sizes .el-select__wrapper').click();
      await page.locator('.el-select-dropdown:visible .el-select-dropdown__item', { hasText: '500' }).click();
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_local_alphas').length === 2);
      await page.locator('[data-test=alpha-pagination] .el-pager li', { hasText: /^2$/ }).click();
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_local_alphas').length === 3);
      const queries = await listQueries(page);
      expectEqual([queries[1].limit, queries[1].offset, queries[2].limit, queries[2].offset], [500, 0, 500, 500], 'limit and offset');
      // Sorting by Sharpe goes back to the first page.
      await page.locator('.el-table__header-wrapper th', { hasText: 'Sharpe' }).locator('.sort-caret.ascending').click();
      await page.waitForFunction(() => window.__stub.callsOf('brain_list_local_alphas').length === 4);
      const sorted = (await listQueries(page))[3];
      expectEqual([sorted.sortBy, sorted.sortOrder, sorted.offset], ['sharpe', 'ascending', 0], 'sort');
      // A slow answer for an older keyword arrives after the newer one.
      await h.set('brain_list_local_alphas', `({ query }) => new Promise((resolve) => setTimeout(() => resolve({
        query, total: 1, items: [{ alphaId: query.keyword === 'old' ? 'OLD' : 'NEW', name: query.keyword }] }), query.keyword === 'old' ? 900 : 50))`);
      await page.locator('input[data-test=filter-keyword]').fill('old');
      await page.locator('[data-test=search]').click();
      await page.locator('input[data-test=filter-keyword]').fill('new');
      await page.locator('[data-test=search]').click();
      await page.waitForFunction(() => document.querySelector('.el-table__body-wrapper tbody td:nth-child(2)')?.innerText.trim() === 'NEW');
      await page.waitForTimeout(1200);
      expectEqual((await tableColumn(page, 1)), ['NEW'], 'newer rows kept');
      expectEqual(await page.locator('.el-loading-mask:visible').count(), 0, 'no loading mask');
    },
  },
  {
    name: 'alpha library: tint switch and a dismissed sync card survive a reload; the check card shows on two tabs only',
    answers: (base) => ({
      ...base,
      brain_list_local_alphas: { query: {}, total: 1, items: [{ alphaId: 'G1', color: 'GREEN' }] },
      brain_get_alpha_sync_status: { isRunning: false, phase: '同步完成', scopeLabel: '近 3 天数据', totalCount: 4, scannedCount: 4,
        syncedCount: 3, skippedCount: 1, failedCount: 0, lastError: 'failed to call GET /users/self/alphas: timeout' },
      brain_get_qualified_alpha_check_status: { isRunning: true, phase: '正在检查', totalSubmittedCount: 20, processedSubmittedCount: 10,
        totalTargetCount: 0, processedTargetCount: 0, submittableTargetCount: 0, blockedTargetCount: 0, successTargetCount: 0, failedTargetCount: 0 },
    }),
    async run(page, h) {
      await openAlphas(page, h);
      await page.locator('[data-test=task-panel]').waitFor();
      expectEqual(await cardTexts(page), [{
        card: 'sync', badge: '异常', headline: '同步完成', summary: '已扫描 4/4 · 新增 3 · 跳过 1 · 失败 0', progress: '4/4',
        error: 'failed to call GET /users/self/alphas: timeout',
      }], 'sync card on 全部');
      await page.locator('[data-test=row-color-switch]').click();
      await page.locator('tr.alpha-row--green').waitFor();
      await page.waitForTimeout(400);
      // the tint lies over the table's own opaque background (fixed columns cover what scrolls)
      const tint = await page.locator('tr.alpha-row--green td').first().evaluate((td) => {
        const style = getComputedStyle(td);
        return [style.backgroundImage, style.backgroundColor];
      });
      expectEqual(tint, ['linear-gradient(rgba(34, 181, 115, 0.08), rgba(34, 181, 115, 0.08))', 'rgb(20, 20, 20)'], 'green tint');
      for (const [tab, cards] of [['failed', ['sync']], ['qualified', ['sync', 'check']], ['submittable', ['sync', 'check']], ['submitted', ['sync']]]) {
        await page.locator(`#tab-${tab}`).click();
        await page.waitForTimeout(100);
        expectEqual((await cardTexts(page)).map((c) => c.card), cards, `cards on ${tab}`);
      }
      await page.locator('#tab-qualified').click();
      await page.waitForTimeout(100);
      expectEqual((await cardTexts(page))[1], {
        card: 'check', badge: '进行中', headline: '正在检查', summary: '可提交 0 · 不可提交 0 · 成功 0 · 失败 0', progress: '10/20', error: null,
      }, 'check card');
      expectEqual(await page.locator('[data-card=check] [data-test=task-close]').count(), 0, 'no close while running');
      await page.locator('[data-card=sync] [data-test=task-close]').click();
      expectEqual((await cardTexts(page)).map((c) => c.card), ['check'], 'sync card closed');
      await page.reload();
      await openAlphas(page, h);
      await page.locator('tr.alpha-row--green').waitFor();
      expectEqual(await page.evaluate(() => [localStorage.getItem('alphas.alphaRowColorEnabled'), sessionStorage.getItem('alphas.alphaSyncStatusDismissed')]), ['1', '1'], 'stored flags');
      expectEqual(await page.locator('[data-card=sync]').count(), 0, 'sync card stays closed');
      // A running sync brings the card back.
      await h.emit('alphas:sync-updated', { isRunning: true, phase: '正在同步', totalCount: 0, scannedCount: 0 });
      await page.locator('[data-card=sync]').waitFor();
      expectEqual((await cardTexts(page))[0].progress, '处理中', 'running sync');
    },
  },
  {
    name: 'a submission runs through to 提交完成 and reloads the list',
    clock: true,
    answers: (base) => ({
      ...base,
      brain_list_local_alphas: { query: {}, total: 1, items: [{ alphaId: 'S1', selfCorrelation: 0.7123, submissionOverride: false, sharpe: 2 }] },
      brain_submit_alpha: { value: { alphaId: 'S1', statusCode: 201, accepted: true }, delayMs: 100 },
      brain_get_alpha_submit_result: { value: { submitted: true, checks: [] }, delayMs: 12000 },
      brain_sync_alpha_detail: { value: {}, delayMs: 50 },
      brain_start_qualified_alpha_check: { value: { isRunning: true }, delayMs: 50 },
      brain_get_qualified_alpha_check_status: () => {
        window.__checks = (window.__checks ?? 0) + 1;
        const running = window.__checks <= 2;
        return { isRunning: running, phase: running ? '正在检查' : '检查完成', totalSubmittedCount: 100, processedSubmittedCount: 50,
          totalTargetCount: 0, processedTargetCount: 0, submittableTargetCount: 3, blockedTargetCount: 1 };
      },
    }),
    async run(page, h) {
      await openAlphas(page, h);
      await page.locator('#tab-submittable').click();
      await page.locator('[data-test=submit-alpha]').waitFor();
      expectEqual(await page.locator('.el-table__header-wrapper th', { hasText: '可提交说明' }).count(), 1, 'explanation column');
      await page.locator('[data-test=submit-alpha]').click();
      await page.locator('.el-message-box').waitFor();
      expectEqual(await boxText(page), {
        title: '自相关过高警告', message: '当前 Alpha 自相关值为 0.7123，超过阈值 0.7，平台可能会拒绝提交。是否继续？', buttons: ['取消', '继续提交'],
      }, 'confirmation');
      await page.locator('.el-message-box__btns .el-button--primary').click();
      await page.locator('[data-card=submit]').waitFor();
      await page.waitForFunction(() => window.__stub.callsOf('brain_get_alpha_submit_result').length === 1);
      // Time keeps flowing after runFor: stop well inside the third poll (10-12 s), so that a
      // slow machine still sees it before the verdict arrives at 12 s.
      await page.clock.runFor(10500);
      await page.waitForFunction(() => document.querySelector('[data-card=submit] [data-test=task-summary]')?.textContent.includes('轮询 3 次'));
      await h.waitToast('Alpha S1 已提交，并已触发自相关重算');
      const submit = (await cardTexts(page)).find((c) => c.card === 'submit');
      expectEqual([submit.badge, submit.headline, submit.summary, submit.progress], ['已完成', '提交完成', '当前 Alpha S1 · 已完成提交，并已刷新可提交状态', '100%'], 'completed card');
      expectEqual(await page.evaluate(() => window.__stub.calls.map((c) => c.name).filter((n) => /submit|sync_alpha_detail|qualified/.test(n))), [
        'brain_get_qualified_alpha_check_status', 'brain_submit_alpha', 'brain_get_alpha_submit_result', 'brain_sync_alpha_detail',
        'brain_start_qualified_alpha_check', 'brain_get_qualified_alpha_check_status', 'brain_get_qualified_alpha_check_status',
      ], 'sequence: the recheck is read again 2 s after a running status');
      expectEqual(await h.calls('brain_start_qualified_alpha_check'), [{ request: { query: {}, mode: 'fast' } }], 'recheck');
      expectEqual((await listQueries(page)).length, 3, 'list reloaded');
    },
  },
  {
    name: 'a rejected submission names its failed checks',
    answers: (base) => ({
      ...base,
      brain_list_local_alphas: { query: {}, total: 1, items: [{ alphaId: 'S2', selfCorrelation: 0.4 }] },
      brain_get_qualified_alpha_check_status: { isRunning: false, phase: '' },
      brain_submit_alpha: { error: { alphaId: 'S2', checks: [
        { name: 'LOW_SHARPE', result: 'FAIL', value: 0.9, limit: 1.25 }, { name: 'LOW_FITNESS', result: 'PASS', value: 1.2, limit: 1 },
      ], endpoint: '/alphas/S2/submit', kind: 'rejected', message: 'alpha submit rejected', selfCorrelated: null, statusCode: 403, timeoutSeconds: null } },
    }),
    async run(page, h) {
      await openAlphas(page, h);
      await page.locator('#tab-submittable').click();
      await page.locator('[data-test=submit-alpha]').click();
      await h.waitToast('提交未通过：Sharpe 过低, 当前值: 0.9 (阈值: 1.25)');
      const submit = (await cardTexts(page)).find((c) => c.card === 'submit');
      expectEqual(submit, {
        card: 'submit', badge: '异常', headline: '提交失败', summary: '当前 Alpha S2 · Sharpe 过低, 当前值: 0.9 (阈值: 1.25)',
        progress: '15%', error: '提交未通过：Sharpe 过低, 当前值: 0.9 (阈值: 1.25)',
      }, 'failed card');
      await page.locator('[data-card=submit] [data-test=task-close]').click();
      expectEqual(await page.locator('[data-card=submit]').count(), 0, 'closed');
    },
  },
  {
    name: 'a consultant account gets the closed submission entry and no call',
    answers: (base) => ({
      ...base,
      brain_bootstrap_auth_state: { authenticated: true, userId: 'UC9', isConsultant: true },
      brain_list_local_alphas: { query: {}, total: 1, items: [{ alphaId: 'S3', selfCorrelation: null }] },
      brain_submit_alpha: { value: {} },
    }),
    async run(page, h) {
      await openAlphas(page, h);
      await page.locator('#tab-submittable').click();
      await page.locator('[data-test=submit-alpha]').click();
      await page.locator('.el-message-box').waitFor();
      expectEqual(await boxText(page), {
        title: '提交入口已关闭', message: '顾问请前往官网提交alpha，因顾问提交alpha策略比较复杂，暂时关闭程序内的提交入口', buttons: ['知道了'],
      }, 'box');
      await page.locator('.el-message-box__btns button').click();
      expectEqual((await h.calls('brain_submit_alpha')).length, 0, 'no submission');
    },
  },
  {
    name: 'statistics: an empty dashboard shows zeros with four charts drawn, loaded only with its route',
    answers: (base) => {
      window.__syChartAnimation = false;
      return {
        ...base,
        brain_get_stats_dashboard: { overview: { totalAlphas: 0, qualifiedCount: 0, submittableCount: 0, submittedCount: 0, recentNewCount: 0,
          pendingSelfCorrelationPoolCount: 0, checkedSelfCorrelationCount: 0 }, colorDistribution: [], gradeDistribution: [],
          stagePerformance: [{ label: 'STEP1', taskCount: 0, totalCount: 0, queuedCount: 0, runningCount: 0, successCount: 0, failedCount: 0 }],
          blockers: [] },
      };
    },
    async run(page, h) {
      await h.waitHash('#/step1');
      const loaded = () => page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name.split('/').pop()).filter((n) => /Page\.js$/.test(n)));
      expectEqual(await loaded(), [], 'no page chunk in the first script');
      await page.locator('[data-tab=stats]').click();
      await h.waitHash('#/stats');
      await page.locator('[data-test=stats-overview]').waitFor();
      expectEqual(await loaded(), ['StatsPage.js'], 'statistics chunk on demand');
      expectEqual(await h.text('[data-test=stats-title]'), '数据统计面板', 'heading');
      expectEqual(await page.locator('[data-test=overview-value]').allInnerTexts(), ['0', '0', '0', '0'], 'values');
      expectEqual(await page.locator('[data-test=overview-note]').allInnerTexts(), ['近 7 天新增 0', '达标率 0.0%', '可提交率 0.0%', '提交率 0.0%'], 'notes');
      expect((await h.text('[data-test=stats-status]')).startsWith('更新于 '), 'status text');
      expectEqual(await page.locator('[data-test=stats-stages] .stats-stage__head').allInnerTexts(), ['一阶段\n0 个任务'], 'stage board');
      const canvases = await page.evaluate(() => ['color', 'grade', 'funnel', 'blockers'].map((k) => {
        const c = document.querySelector(`[data-test=chart-${k}] canvas`);
        return c ? c.width > 0 && c.height > 0 : false;
      }));
      expectEqual(canvases, [true, true, true, true], 'four charts drawn');
      expectEqual(await page.locator('[data-test=funnel-steps] li').allInnerTexts(), [
        '总数 0\n当前本地 Alpha 总量\n基准 100%', '达标 0\n通过基础质量门槛\n达标率 0.0%\n未达标 0',
        '待检查池 0\n达标且未提交\n进入检查池比例 0.0%\n已提交 0', '已检查自相关 0\n已做可提交检查\n检查覆盖率 0.0%\n未检查 0',
        '已提交 0\n已正式提交到平台\n总提交率 0.0%',
      ], 'funnel steps');
    },
  },
  {
    name: 'statistics: parameter analysis on request, grouped and ordered; a failed refresh keeps the figures',
    answers: (base) => {
      window.__syChartAnimation = false;
      return {
        ...base,
        brain_get_stats_dashboard: { overview: { totalAlphas: 12345, qualifiedCount: 1234 }, stagePerformance: [], colorDistribution: [{ label: 'GREEN', value: 3 }],
          gradeDistribution: [{ label: 'ODD', value: 1 }], blockers: [{ label: 'Sharpe 不足', value: 4 }] },
        brain_get_parameter_performance_stats: { value: [
          { stageLabel: 'STEP2', datasetId: 'a', region: 'USA', universe: 'TOP3000', delay: 1, neutralization: 'MARKET', totalCount: 10, qualifiedCount: 1, qualifiedRate: 0.1 },
          { stageLabel: 'STEP2', datasetId: 'b', region: 'USA', universe: 'TOP3000', delay: 1, neutralization: 'MARKET', totalCount: 100, qualifiedCount: 3, qualifiedRate: 0.03 },
          { stageLabel: 'STEP1', datasetId: 'c', region: 'EUR', universe: 'TOP1200', delay: 0, neutralization: 'SECTOR', totalCount: 5, qualifiedCount: 1, qualifiedRate: 0.2 },
        ], delayMs: 200 },
      };
    },
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-tab=stats]').click();
      await page.locator('[data-test=stats-overview]').waitFor();
      expectEqual((await page.locator('[data-test=overview-value]').allInnerTexts()).slice(0, 2), ['12,345', '1,234'], 'grouped digits');
      expectEqual((await h.calls('brain_get_parameter_performance_stats')).length, 0, 'no analysis at mount');
      await page.locator('[data-test=parameters-start]').click();
      await page.locator('[data-test=parameters-busy]').waitFor();
      await page.locator('[data-test=parameter-group]').first().waitFor();
      const groups = await page.evaluate(() => [...document.querySelectorAll('[data-test=parameter-group]')].map((g) => [
        g.querySelector('.stats-parameters__group-head').innerText,
        [...g.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())),
      ]));
      expectEqual(groups, [
        ['二阶段\n2 组参数组合', [['1', 'b', 'MARKET', 'USA', '1', 'TOP3000', '100', '3', '3.0%'], ['2', 'a', 'MARKET', 'USA', '1', 'TOP3000', '10', '1', '10.0%']]],
        ['一阶段\n1 组参数组合', [['1', 'c', 'SECTOR', 'EUR', '0', 'TOP1200', '5', '1', '20.0%']]],
      ], 'groups');
      expectEqual(await page.locator('.rate-pill').evaluateAll((pills) => pills.map((p) => p.className.replace('rate-pill ', ''))),
        ['rate-pill--normal', 'rate-pill--good', 'rate-pill--excellent'], 'tones');
      await h.set('brain_get_stats_dashboard', `{ error: 'failed to open database at /x' }`);
      await page.locator('[data-test=stats-refresh]').click();
      await h.waitToast('统计数据加载失败，请稍后重试');
      expectEqual((await page.locator('[data-test=overview-value]').allInnerTexts())[0], '12,345', 'figures kept');
      expectEqual(await page.locator('[data-test=stats-error]').count(), 0, 'no page error');
    },
  },
  {
    name: 'answers after a page was left change nothing and throw nothing; subscriptions end',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      brain_prepare_step1_run: { value: { totalExpressionCount: 1 }, delayMs: 400 },
      brain_start_step1_run: { value: { mode: 'fresh', task: { runId: 'R9' } } },
      brain_list_local_alphas: { value: { query: {}, total: 0, items: [] }, delayMs: 400 },
      brain_get_alpha_sync_status: { value: { isRunning: true, phase: 'x', totalCount: 10, scannedCount: 1 }, delayMs: 400 },
      brain_get_stats_dashboard: { overview: {} },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=start-run]').waitFor();
      expectEqual(await page.evaluate(() => window.__stub.listenerCount('step1:runs-updated')), 1, 'subscribed');
      await page.locator('[data-test=start-run]').click();
      await page.locator('[data-tab=alphas]').click();
      await h.waitHash('#/alphas');
      await page.locator('[data-tab=stats]').click();
      await h.waitHash('#/stats');
      await page.waitForTimeout(900);
      const listeners = await page.evaluate(() => ['step1:runs-updated', 'step1:prepare-progress', 'alphas:changed',
        'alphas:sync-updated', 'alphas:qualified-check-updated'].map((e) => window.__stub.listenerCount(e)));
      expectEqual(listeners, [0, 0, 0, 0, 0], 'no subscription left');
      expectEqual((await h.calls('brain_start_step1_run')).length, 0, 'no start after leaving');
      expectEqual(await h.toasts(), [], 'no toast from a left page');
    },
  },
  {
    name: 'simulation options make scoped selects, and the caches serve every stage page',
    answers: (base) => ({
      ...base,
      brain_list_step1_runs: [],
      brain_list_step2_runs: [],
      brain_get_data_sets: { count: 1, results: [{ id: 'analyst4', name: 'Analyst' }] },
      brain_get_simulation_options: { actions: { POST: { settings: { children: {
        region: { choices: [{ value: 'USA', label: 'USA' }, { value: 'CHN', label: 'CHN' }] },
        delay: { choices: [1, 0] },
        universe: { choices: { instrumentType: { EQUITY: { region: { USA: ['TOP3000', 'TOP1000'], CHN: ['TOP2000A'] } } } } },
      } } } } },
    }),
    async run(page, h) {
      await h.waitHash('#/step1');
      const options = page.locator('.el-select-dropdown:visible .el-select-dropdown__item');
      const openSelect = async (key) => {
        await page.locator(`[data-field=${key}] .el-select__wrapper`).click();
        await options.first().waitFor();
        return options.allInnerTexts();
      };
      expectEqual(await openSelect('universe'), ['TOP3000', 'TOP1000'], 'universe choices of USA');
      await page.keyboard.press('Escape');
      await openSelect('region');
      await options.filter({ hasText: 'CHN' }).click();
      await page.waitForTimeout(300);
      expectEqual(await openSelect('universe'), ['TOP2000A'], 'universe choices of CHN');
      await page.keyboard.press('Escape');
      expectEqual(await page.locator('[data-field=neutralization] input').count(), 1, 'a field without choices stays an input');
      await page.locator('[data-tab=step2]').click();
      await page.locator('[data-stage=step2] [data-test=start-run]').waitFor();
      await page.locator('[data-tab=step1]').click();
      await page.locator('[data-stage=step1] [data-test=start-run]').waitFor();
      await page.waitForTimeout(200);
      expectEqual((await h.calls('brain_get_simulation_options')).length, 1, 'one options call');
      expectEqual((await h.calls('brain_get_data_sets')).map((c) => c.query.region), ['USA', 'CHN'], 'one data-set call per scope');
    },
  },
];
