import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  asyncTaskBadge,
  buildLocalAlphaListQuery,
  checkPercent,
  checkProgressText,
  checkScopeLabel,
  formatFixed,
  formatPercentCell,
  gradeBadge,
  initialAlphaFilters,
  initialSubmitStatus,
  shortcutRange,
  submitPollCount,
  submitShownProgress,
  submitSummaryLine,
  summarizeFailedChecks,
  syncScope,
} from '../../src/lib/alphas.js';

describe('buildLocalAlphaListQuery', () => {
  it('sends none for empty fields and numbers for set ones', () => {
    expect(buildLocalAlphaListQuery('all', initialAlphaFilters())).toEqual({
      category: null, keyword: null, datasetId: null, region: null, stepName: null, grade: null, color: null,
      dateCreatedGte: null, dateCreatedLte: null, sharpeGte: null, fitnessGte: null, selfCorrelationLte: null,
      sortBy: null, sortOrder: null, limit: 20, offset: 0,
    });
    const filters = {
      ...initialAlphaFilters(), keyword: ' abc ', grade: 'GOOD', dateRange: ['2026-05-01', '2026-05-03'],
      sharpeGte: 1.25, fitnessGte: '', selfCorrelationLte: 0, limit: 500, offset: 500,
    };
    expect(buildLocalAlphaListQuery('submittable', filters, { prop: 'turnover', order: 'ascending' })).toMatchObject({
      category: 'submittable', keyword: 'abc', grade: 'GOOD', dateCreatedGte: '2026-05-01', dateCreatedLte: '2026-05-03',
      sharpeGte: 1.25, fitnessGte: null, selfCorrelationLte: 0, sortBy: 'turnover', sortOrder: 'ascending', limit: 500, offset: 500,
    });
    expect(buildLocalAlphaListQuery('all', filters, { prop: 'sharpe', order: null })).toMatchObject({ sortBy: null, sortOrder: null });
  });

  const cells = [
    [formatPercentCell, 0.0123, '1.23%'],
    [formatPercentCell, null, '-'],
    [formatFixed, 1.236, '1.24', 2],
    [formatFixed, undefined, '-', 4],
    [formatFixed, '', '-', 2],
    [formatFixed, Infinity, '-', 2],
    [formatFixed, 'NaN', '-', 2],
    [formatFixed, 0.71234, '0.7123', 4],
  ];
  it.each(cells)('%o(%o) is %s', (format, value, expected, digits) => {
    expect(format(value, digits)).toBe(expected);
  });

  it('reads grades after trimming and upper-casing', () => {
    expect(gradeBadge(' good ')).toMatchObject({ label: 'Good', icon: 'verified' });
    expect(gradeBadge('legendary')).toBeNull();
    expect(gradeBadge(null)).toBeNull();
  });
});

describe('summarizeFailedChecks', () => {
  const cases = [
    [
      'failed checks only',
      { message: 'alpha submit rejected', checks: [
        { name: 'LOW_SHARPE', result: 'FAIL', value: 0.9, limit: 1.25 },
        { name: 'LOW_FITNESS', result: 'PASS', value: 1.1, limit: 1 },
      ] },
      'Sharpe 过低, 当前值: 0.9 (阈值: 1.25)',
    ],
    [
      'unknown and nameless checks',
      { checks: [{ name: 'NEW_CHECK', result: 'fail' }, { result: 'FAIL', limit: 3 }, { name: 'SELF_CORRELATION', result: 'FAIL', value: 0.8 }] },
      'NEW_CHECK；未知检查 (阈值: 3)；自相关过高, 当前值: 0.8',
    ],
    ['no failure', { checks: [{ name: 'LOW_SHARPE', result: 'PASS' }] }, null],
    ['empty list', { checks: [] }, null],
    ['text error', 'alpha submit rejected', null],
    ['null', null, null],
  ];
  it.each(cases)('%s', (_, error, expected) => {
    expect(summarizeFailedChecks(error)).toBe(expected);
  });
});

describe('submission card values', () => {
  const status = (fields) => ({ ...initialSubmitStatus(), ...fields });
  it('shows progress by stage', () => {
    expect(submitShownProgress(status({}), 50)).toBe(0);
    expect(submitShownProgress(status({ isRunning: true, stage: 'waiting_recheck', progress: 78 }), 50)).toBe(89);
    expect(submitShownProgress(status({ isRunning: true, stage: 'waiting_recheck', progress: 95 }), 50)).toBe(95);
    expect(submitShownProgress(status({ isRunning: true, stage: 'waiting_recheck', progress: 78 }), 100)).toBe(99);
    expect(submitShownProgress(status({ isRunning: true, stage: 'polling', progress: 45 }), 100)).toBe(45);
    expect(checkPercent({ totalSubmittedCount: 50, totalTargetCount: 50, processedSubmittedCount: 50 })).toBe(50);
  });

  it('counts polls from the elapsed time', () => {
    expect(submitPollCount('polling', 12000, 5000)).toBe(3);
    expect(submitPollCount('polling', 0, 5000)).toBe(1);
    expect(submitPollCount('syncing', 12000, 5000)).toBe(0);
  });

  it('builds the summary line', () => {
    expect(submitSummaryLine(status({ isRunning: true, stage: 'polling', alphaId: 'A1', stageDetail: '' }), null, '12 秒', 3))
      .toBe('当前 Alpha A1 · 平台正在轮询提交结果 · 已等待 12 秒 · 轮询 3 次');
    expect(submitSummaryLine(status({ stage: 'waiting_recheck' }), {
      totalSubmittedCount: 20, processedSubmittedCount: 10, totalTargetCount: 0, submittableTargetCount: 2,
      blockedTargetCount: 1, currentAlphaId: 'B2',
    }, '', 0)).toBe('已提交同步 10/20 · 可提交 2 · 不可提交 1 · 当前检查 B2');
    expect(submitSummaryLine(status({}), null, '', 0)).toBe('等待提交');
  });
});

describe('sync and check panel values', () => {
  let saved;
  beforeAll(() => {
    saved = process.env.TZ;
    process.env.TZ = 'Asia/Shanghai';
  });
  afterAll(() => {
    process.env.TZ = saved;
  });

  it('writes the sync bounds in local time with the offset', () => {
    const now = new Date(2026, 4, 10, 15, 30);
    expect(syncScope(3, now)).toEqual({
      request: { dateCreatedGte: '2026-05-08 00:00:00+08:00', dateCreatedLte: '2026-05-11 00:00:00+08:00' },
      scopeLabel: '近 3 天数据',
    });
    expect(syncScope(7, now).scopeLabel).toBe('近 7 天数据');
    expect(syncScope(null, now)).toEqual({ request: { dateCreatedGte: null, dateCreatedLte: null }, scopeLabel: '全部数据' });
    expect(shortcutRange(1, now)).toEqual(['2026-05-10', '2026-05-10']);
    expect(shortcutRange(30, now)).toEqual(['2026-04-11', '2026-05-10']);
  });

  it('labels the check scope', () => {
    expect(checkScopeLabel('fast', { dateCreatedGte: '2026-05-01', dateCreatedLte: '2026-05-01' })).toBe('快速检查 · 今天数据');
    expect(checkScopeLabel('full', { dateCreatedGte: '2026-05-01', dateCreatedLte: '2026-05-03' })).toBe('全部检查 · 2026-05-01 至 2026-05-03');
    expect(checkScopeLabel('fast', { dateCreatedGte: '2026-05-01', dateCreatedLte: null })).toBe('快速检查 · 全部数据');
  });

  it('shows check progress and badges', () => {
    const s = { isRunning: true, totalSubmittedCount: 20, processedSubmittedCount: 10, totalTargetCount: 0, processedTargetCount: 0 };
    expect([checkPercent(s), checkProgressText(s)]).toEqual([50, '10/20']);
    expect(checkProgressText({ isRunning: false })).toBe('已结束');
    expect(checkProgressText({ isRunning: true })).toBe('处理中');
    expect([
      asyncTaskBadge({ isRunning: true, lastError: 'x' }), asyncTaskBadge({ lastError: 'x', phase: 'p' }),
      asyncTaskBadge({ phase: 'p' }), asyncTaskBadge({}),
    ].map((b) => `${b.tone}:${b.label}`)).toEqual(['running:进行中', 'error:异常', 'idle:已完成', 'idle:待命']);
  });
});
