// The statistics page's figures: counts and rates, the parameter rows grouped by stage, the
// funnel steps, and the four chart options. The page computes only ratios and orderings.

const countFormat = new Intl.NumberFormat('zh-CN');

const num = (v) => {
  const n = Number(v);
  return v === null || v === undefined || !Number.isFinite(n) ? 0 : n;
};

export const formatCount = (v) => countFormat.format(num(v));
export const ratio = (part, whole) => (num(whole) === 0 ? 0 : num(part) / num(whole));
export const formatRate = (fraction) => `${(num(fraction) * 100).toFixed(1)}%`;

const STAGE_LABELS = { STEP1: '一阶段', STEP2: '二阶段', STEP3: '三阶段', OTHER: '其他' };
export const stageLabel = (label) => STAGE_LABELS[label] ?? label;

export function rateTone(rate) {
  const r = num(rate);
  if (r >= 0.2) return 'excellent';
  if (r >= 0.1) return 'good';
  if (r >= 0.03) return 'normal';
  return 'weak';
}

// Groups in order of first appearance; rows by qualified count, then rate, then total, each
// descending.
export function groupParameterRows(rows) {
  const groups = new Map();
  for (const row of Array.isArray(rows) ? rows : []) {
    const raw = row?.stageLabel ? String(row.stageLabel) : '';
    const label = raw ? stageLabel(raw) : '其他';
    if (!groups.has(label)) groups.set(label, []);
    groups.get(label).push(row);
  }
  return [...groups].map(([label, list]) => ({
    label,
    rows: [...list].sort(
      (a, b) =>
        num(b.qualifiedCount) - num(a.qualifiedCount) ||
        num(b.qualifiedRate) - num(a.qualifiedRate) ||
        num(b.totalCount) - num(a.totalCount),
    ),
  }));
}

export const overviewCards = (o = {}) => [
  { key: 'total', label: '本地 Alpha 总数', value: formatCount(o.totalAlphas), note: `近 7 天新增 ${formatCount(o.recentNewCount)}`, tone: 'neutral' },
  { key: 'qualified', label: '达标数', value: formatCount(o.qualifiedCount), note: `达标率 ${formatRate(ratio(o.qualifiedCount, o.totalAlphas))}`, tone: 'success' },
  { key: 'submittable', label: '可提交数', value: formatCount(o.submittableCount), note: `可提交率 ${formatRate(ratio(o.submittableCount, o.totalAlphas))}`, tone: 'active' },
  { key: 'submitted', label: '已提交数', value: formatCount(o.submittedCount), note: `提交率 ${formatRate(ratio(o.submittedCount, o.totalAlphas))}`, tone: 'warning' },
];

// The chart panels' own colour (--sy-surface): slices and funnel steps are parted by it.
const CARD_SURFACE = '#1a1a1a';

export const FUNNEL_COLORS = ['#cbd5e1', '#86efac', '#93c5fd', '#fcd34d', '#f59e0b'];

export function funnelSteps(o = {}) {
  const total = num(o.totalAlphas);
  const qualified = num(o.qualifiedCount);
  const pool = num(o.pendingSelfCorrelationPoolCount);
  const checked = num(o.checkedSelfCorrelationCount);
  const submitted = num(o.submittedCount);
  return [
    { key: 'total', label: '总数', value: total, hint: '当前本地 Alpha 总量', rateLabel: '基准', rate: '100%', loss: null },
    { key: 'qualified', label: '达标', value: qualified, hint: '通过基础质量门槛', rateLabel: '达标率', rate: formatRate(ratio(qualified, total)), loss: `未达标 ${Math.max(total - qualified, 0)}` },
    { key: 'pool', label: '待检查池', value: pool, hint: '达标且未提交', rateLabel: '进入检查池比例', rate: formatRate(ratio(pool, qualified)), loss: `已提交 ${Math.max(qualified - pool, 0)}` },
    { key: 'checked', label: '已检查自相关', value: checked, hint: '已做可提交检查', rateLabel: '检查覆盖率', rate: formatRate(ratio(checked, pool)), loss: `未检查 ${Math.max(pool - checked, 0)}` },
    { key: 'submitted', label: '已提交', value: submitted, hint: '已正式提交到平台', rateLabel: '总提交率', rate: formatRate(ratio(submitted, total)), loss: null },
  ];
}

const COLOR_OF = { RED: '#ef4444', YELLOW: '#f59e0b', GREEN: '#10b981', BLUE: '#3b82f6', PURPLE: '#8b5cf6' };
const GRADE_OF = { SPECTACULAR: '#d97706', EXCELLENT: '#2563eb', GOOD: '#16a34a', AVERAGE: '#6b7280', INFERIOR: '#4b5563' };
const BLOCKER_OF = {
  'Sharpe 不足': '#ef4444',
  'Fitness 不足': '#f97316',
  'Turnover 不合适': '#f59e0b',
  'Checks 失败': '#6b7280',
  'Self Corr 过高': '#8b5cf6',
};
export const colorOf = (label) => COLOR_OF[label] ?? '#9ca3af';
export const gradeColorOf = (label) => GRADE_OF[label] ?? '#9ca3af';
export const blockerColorOf = (label) => BLOCKER_OF[label] ?? '#6b7280';

const entries = (list) => (Array.isArray(list) ? list : []).map((e) => ({ label: String(e?.label ?? ''), value: num(e?.value) }));

export function colorPieOption(list) {
  return {
    tooltip: { trigger: 'item' },
    legend: { bottom: 0, icon: 'circle' },
    series: [
      {
        name: '颜色分布',
        type: 'pie',
        radius: ['48%', '72%'],
        center: ['50%', '44%'],
        itemStyle: { borderRadius: 8, borderColor: CARD_SURFACE, borderWidth: 3 },
        label: { formatter: '{b}\n{c}', fontWeight: 'bold', fontSize: 12 },
        data: entries(list).map((e) => ({ name: e.label, value: e.value, itemStyle: { color: colorOf(e.label) } })),
      },
    ],
  };
}

export function gradeBarOption(list) {
  const data = entries(list);
  return {
    tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' } },
    grid: { left: 40, right: 16, top: 24, bottom: 48 },
    xAxis: { type: 'category', data: data.map((e) => e.label), axisLabel: { interval: 0, rotate: 18 } },
    yAxis: { type: 'value' },
    series: [
      {
        type: 'bar',
        barWidth: 28,
        itemStyle: { borderRadius: [8, 8, 0, 0] },
        data: data.map((e) => ({ value: e.value, itemStyle: { color: gradeColorOf(e.label) } })),
      },
    ],
  };
}

export function funnelOption(steps) {
  const max = Math.max(1, ...steps.map((s) => s.value));
  const byName = Object.fromEntries(steps.map((s) => [s.label, s]));
  return {
    tooltip: {
      trigger: 'item',
      formatter: (p) => {
        const s = byName[p.name];
        return s ? `${s.label}<br/>数量：${s.value}<br/>${s.hint}<br/>${s.rateLabel}：${s.rate}` : '';
      },
    },
    series: [
      {
        type: 'funnel',
        sort: 'descending',
        min: 0,
        max,
        minSize: '8%',
        maxSize: '100%',
        gap: 8,
        left: '18%',
        width: '64%',
        label: { show: true, position: 'inside', formatter: '{b}\n{c}', fontWeight: 'bold', fontSize: 12, color: '#1f2937' },
        itemStyle: { borderColor: CARD_SURFACE, borderWidth: 2, borderRadius: 10 },
        data: steps.map((s, i) => ({ name: s.label, value: s.value, itemStyle: { color: FUNNEL_COLORS[i] } })),
      },
    ],
  };
}

export function blockerBarOption(list) {
  const data = entries(list);
  return {
    tooltip: { trigger: 'axis', axisPointer: { type: 'shadow' } },
    grid: { left: 110, right: 40, top: 16, bottom: 24 },
    xAxis: { type: 'value' },
    yAxis: { type: 'category', data: data.map((e) => e.label) },
    series: [
      {
        type: 'bar',
        barWidth: 18,
        itemStyle: { borderRadius: [0, 9, 9, 0] },
        label: { show: true, position: 'right' },
        data: data.map((e) => ({ value: e.value, itemStyle: { color: blockerColorOf(e.label) } })),
      },
    ],
  };
}
