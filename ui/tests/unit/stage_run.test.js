import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createStubBridge } from '../stub-bridge.js';
import {
  buildStageRunRequest,
  extractOptionChoices,
  fieldChoices,
  initialStageRunForm,
  loadDataSets,
  loadSimulationOptions,
  resetStageOptionCachesForTests,
  runStatusText,
  runSummaryPills,
  startStatusTitle,
} from '../../src/lib/stageRun.js';
import { STAGE_PAGES } from '../../src/pages/workPages.js';

const form = { instrumentType: 'EQUITY', region: 'CHN' };

describe('extractOptionChoices', () => {
  const cases = [
    ['primitive list, blanks and repeats skipped', ['USA', ' CHN ', '', null, 'USA', 3], [['USA', 'USA'], ['CHN', 'CHN'], ['3', '3']]],
    [
      'objects: value and label fallbacks',
      [{ value: 'A', label: 'Alpha' }, { id: 'B', name: 'Beta' }, { code: 'C' }, { key: 'D', title: ' ' }, { label: 'E' }],
      [['A', 'Alpha'], ['B', 'Beta'], ['C', 'C'], ['D', 'D'], ['E', 'E']],
    ],
    ['an object without a value is walked', [{ nested: ['X', 'Y'] }], [['X', 'X'], ['Y', 'Y']]],
    ['map of primitives: key with its value as label', { SUBINDUSTRY: '细分行业', MARKET: null }, [['SUBINDUSTRY', '细分行业'], ['MARKET', 'MARKET']]],
    [
      'nesting by instrument type then region',
      { instrumentType: { EQUITY: { region: { USA: ['TOP3000'], CHN: ['TOP2000A', 'TOP1000'] } }, CRYPTO: ['X'] } },
      [['TOP2000A', 'TOP2000A'], ['TOP1000', 'TOP1000']],
    ],
    ['a missing branch leaves the choices as they were', { region: { USA: ['TOP3000'] } }, [['TOP3000', 'TOP3000']]],
    ['a primitive', 'USA', [['USA', 'USA']]],
  ];
  it.each(cases)('%s', (_, choices, expected) => {
    expect(extractOptionChoices(choices, form).map((o) => [o.value, o.label])).toEqual(expected);
  });

  it('reads fields under actions.POST (or post).settings.children; delay values become numbers', () => {
    const options = {
      actions: {
        post: {
          settings: {
            children: {
              delay: { choices: { instrumentType: { EQUITY: { region: { CHN: [{ value: 1 }, { value: 0 }] } } } } },
              instrument_type: { choices: ['EQUITY'] },
              region: { choices: null },
            },
          },
        },
      },
    };
    expect(fieldChoices(options, 'delay', form)).toEqual([{ value: 1, label: '1' }, { value: 0, label: '0' }]);
    expect(fieldChoices(options, 'instrumentType', form)).toEqual([{ value: 'EQUITY', label: 'EQUITY' }]);
    expect(fieldChoices(options, 'region', form)).toEqual([]);
    expect(fieldChoices(null, 'region', form)).toEqual([]);
  });
});

describe('buildStageRunRequest', () => {
  it('stage 2 sends the seed thresholds as numbers and decay 5', () => {
    const f = { ...initialStageRunForm('step2'), datasetId: 'analyst4', neutralization: 'MARKET', delay: '1', maxRun: '300' };
    expect(buildStageRunRequest(STAGE_PAGES.step2, f)).toEqual({
      strategyId: 'step2_default', datasetId: 'analyst4', region: 'USA', universe: 'TOP3000', instrumentType: 'EQUITY',
      neutralization: 'MARKET', delay: 1, maxRun: 300, decay: 5,
      seedQuery: { sharpeThreshold: 0.75, fitnessThreshold: 0.5, minLongCount: 100, minShortCount: 100 },
    });
    expect(initialStageRunForm('step3')).toMatchObject({ sharpeThreshold: 1, fitnessThreshold: 0.75 });
  });

  it('stage 1 sends the expression source and templates, no seed query', () => {
    const request = buildStageRunRequest(STAGE_PAGES.step1, initialStageRunForm('step1'), {
      generationMode: 'custom', templates: ['rank({field})'], placeholders: ['{field}'],
    });
    expect(request).not.toHaveProperty('seedQuery');
    expect(request.generationMode).toBe('custom');
    expect(request.customTemplateConfig).toEqual({ templates: ['rank({field})'], placeholders: ['{field}'] });
  });
});

describe('runStatusText and the summary pills', () => {
  const now = Date.parse('2026-03-02T08:00:00Z');
  const running = {
    status: 'running', totalScheduled: 10, totalCompleted: 3, totalInvalid: 1,
    currentStage: '第 2 条已提交，正在等待平台回测结果', stageDetail: '已提交，正在等待平台回测结果', stageKind: 'waiting',
    updatedAt: '2026-03-02T07:00:00Z',
  };
  const cases = [
    ['the position follows the processed count', { ...running, currentExpressionUpdatedAt: '2026-03-02T07:59:35Z' }, '第 5 条已提交，正在等待平台回测结果（已等待 25 秒）'],
    ['minutes', { ...running, currentExpressionUpdatedAt: '2026-03-02T07:58:55Z' }, '第 5 条已提交，正在等待平台回测结果（已等待 1 分 5 秒）'],
    ['hours, from updatedAt', running, '第 5 条已提交，正在等待平台回测结果（已等待 1 小时 0 分）'],
    ['a future time counts as 0', { ...running, currentExpressionUpdatedAt: '2026-03-02T09:00:00Z' }, '第 5 条已提交，正在等待平台回测结果（已等待 0 秒）'],
    ['an unparsable time gives no suffix', { ...running, currentExpressionUpdatedAt: 'soon' }, '第 5 条已提交，正在等待平台回测结果'],
    [
      'a wait without a position in its text',
      { ...running, currentStage: '回测已完成，正在等待平台生成 Alpha 编号', stageDetail: null },
      '第 5 条回测已完成，正在等待平台生成 Alpha 编号（已等待 1 小时 0 分）',
    ],
    ['the kind decides, not the wording', { ...running, currentStage: '第 2 条排队中', stageDetail: '排队中' }, '第 5 条排队中（已等待 1 小时 0 分）'],
    ['no kind: the detail alone, however it reads', { ...running, stageKind: null }, '已提交，正在等待平台回测结果'],
    ['a waiting run that is not active: no position', { ...running, status: 'stopped' }, '已提交，正在等待平台回测结果（已等待 1 小时 0 分）'],
    ['empty stage text', { status: 'stopped', currentStage: '' }, '已停止'],
    ['only the position', { status: 'running', currentStage: '第 3 条', stageDetail: '' }, '运行中'],
    ['a finished expression: the detail without its position', { status: 'running', totalScheduled: 4, currentStage: '第 1 条回测失败，已归到失败列表', stageDetail: '回测失败，已归到失败列表' }, '回测失败，已归到失败列表'],
    ['other text, and a run stored before the stage fields', { status: 'running', totalScheduled: 4, currentStage: '任务已继续运行' }, '任务已继续运行'],
    ['unknown status label', { status: 'paused' }, 'paused'],
  ];
  it.each(cases)('%s', (_, run, expected) => {
    expect(runStatusText(run, now)).toBe(expected);
  });

  it('sums the runs; the rate is 0.0% with nothing completed', () => {
    const pills = runSummaryPills([
      { status: 'running', totalScheduled: 10, totalRunning: 1, totalCompleted: 0, totalInvalid: 2 },
      { status: 'stopped', totalScheduled: 5 },
    ]);
    expect(pills.map((p) => [p.label, p.value])).toEqual([
      ['总数', '15'], ['排队中', '7'], ['回测中', '1'], ['进度', '2/15'], ['失败', '2'], ['达标', '0'], ['达标率', '0.0%'],
    ]);
    expect(runSummaryPills([{ totalCompleted: 3, totalQualified: 1 }]).at(-1).value).toBe('33.3%');
  });

  it('status titles by phase and elapsed seconds', () => {
    expect([0, 24, 25, 89, 90].map((s) => startStatusTitle('preparing', s))).toEqual([
      '正在准备表达式池', '正在准备表达式池', '正在生成并筛选表达式', '正在生成并筛选表达式', '正在创建运行任务',
    ]);
    expect(startStatusTitle('starting', 1)).toBe('正在创建运行任务');
    expect(startStatusTitle('idle', 1)).toBe('正在提交任务请求');
  });
});

describe('option caches', () => {
  beforeEach(() => resetStageOptionCachesForTests());
  afterEach(() => delete window.__SIGNALYARD__);

  it('share one pending call per key and keep results, not failures', async () => {
    const stub = createStubBridge({
      brain_get_simulation_options: { value: { actions: {} }, delayMs: 5 },
      brain_get_data_sets: (args) => (args.query.region === 'EUR' ? Promise.reject('x') : { results: [] }),
    });
    window.__SIGNALYARD__ = stub.api;
    const q = { instrumentType: 'EQUITY', region: 'USA', delay: 1, universe: 'TOP3000' };
    await Promise.all([loadSimulationOptions(), loadSimulationOptions(), loadDataSets(q), loadDataSets({ ...q })]);
    await loadSimulationOptions();
    await loadDataSets(q);
    await expect(loadDataSets({ ...q, region: 'EUR' })).rejects.toEqual({ kind: 'other', message: 'x' });
    await expect(loadDataSets({ ...q, region: 'EUR' })).rejects.toEqual({ kind: 'other', message: 'x' });
    expect(stub.calls.map((c) => c.name)).toEqual([
      'brain_get_simulation_options', 'brain_get_data_sets', 'brain_get_data_sets', 'brain_get_data_sets',
    ]);
  });
});
