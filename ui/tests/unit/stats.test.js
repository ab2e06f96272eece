import { describe, expect, it } from 'vitest';
import {
  formatCount,
  funnelOption,
  funnelSteps,
  groupParameterRows,
  overviewCards,
  rateTone,
  stageLabel,
} from '../../src/lib/stats.js';

describe('statistics figures', () => {
  it('rates tones at their bounds', () => {
    expect([0.2, 0.1, 0.03, 0.0299, null].map(rateTone)).toEqual(['excellent', 'good', 'normal', 'weak', 'weak']);
  });

  it('shows an empty library as zeros', () => {
    expect(overviewCards({}).map((c) => [c.value, c.note])).toEqual([
      ['0', '近 7 天新增 0'], ['0', '达标率 0.0%'], ['0', '可提交率 0.0%'], ['0', '提交率 0.0%'],
    ]);
    const steps = funnelSteps({});
    expect(steps.map((s) => [s.label, s.value, s.rate, s.loss])).toEqual([
      ['总数', 0, '100%', null], ['达标', 0, '0.0%', '未达标 0'], ['待检查池', 0, '0.0%', '已提交 0'],
      ['已检查自相关', 0, '0.0%', '未检查 0'], ['已提交', 0, '0.0%', null],
    ]);
    expect(funnelOption(steps).series[0].max).toBe(1);
    expect(formatCount(1234567)).toBe('1,234,567');
  });

  it('computes the funnel ratios and losses', () => {
    const steps = funnelSteps({ totalAlphas: 200, qualifiedCount: 50, pendingSelfCorrelationPoolCount: 40, checkedSelfCorrelationCount: 10, submittedCount: 10 });
    expect(steps.map((s) => [s.rate, s.loss])).toEqual([
      ['100%', null], ['25.0%', '未达标 150'], ['80.0%', '已提交 10'], ['25.0%', '未检查 30'], ['5.0%', null],
    ]);
    expect(funnelOption(steps).tooltip.formatter({ name: '达标' })).toBe('达标<br/>数量：50<br/>通过基础质量门槛<br/>达标率：25.0%');
  });

  it('groups parameter rows by stage and orders them by qualified count, rate, then total', () => {
    const rows = [
      { stageLabel: 'STEP2', datasetId: 'a', qualifiedCount: 1, qualifiedRate: 0.1, totalCount: 10 },
      { stageLabel: 'STEP1', datasetId: 'b', qualifiedCount: 2, qualifiedRate: 0.1, totalCount: 20 },
      { stageLabel: 'STEP2', datasetId: 'c', qualifiedCount: 1, qualifiedRate: 0.2, totalCount: 5 },
      { stageLabel: 'STEP2', datasetId: 'd', qualifiedCount: 1, qualifiedRate: 0.2, totalCount: 8 },
      { stageLabel: '', datasetId: 'e', qualifiedCount: 0, qualifiedRate: 0, totalCount: 1 },
      { stageLabel: 'STEP9', datasetId: 'f', qualifiedCount: 0, qualifiedRate: 0, totalCount: 1 },
    ];
    expect(groupParameterRows(rows).map((g) => [g.label, g.rows.map((r) => r.datasetId)])).toEqual([
      ['二阶段', ['d', 'c', 'a']], ['一阶段', ['b']], ['其他', ['e']], ['STEP9', ['f']],
    ]);
    expect(stageLabel('OTHER')).toBe('其他');
  });
});
