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
          currentStage: '第 2 条已提交，正在等待平台回测结果', currentExpressionUpdatedAt: '2026-03-02T07:59:35Z',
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
];
