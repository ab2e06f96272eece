// The alpha library page's logic without components: the list query, the cell formats, the
// colour and grade marks, the sync and check panel's values, and the one-alpha submission's
// card values and failed-check summary.

export const ALPHA_TABS = [
  { name: 'all', label: '全部' },
  { name: 'failed', label: '不达标' },
  { name: 'qualified', label: '达标' },
  { name: 'submittable', label: '可提交' },
  { name: 'submitted', label: '已提交' },
];

// At or above this self-correlation the platform may refuse a submission; the program's own
// limit (kSelfCorrelationLimit), which a unit test holds the page to.
export const SELF_CORRELATION_LIMIT = 0.7;

export const PAGE_SIZES = [20, 50, 100, 200, 500];
export const MAX_PAGE_SIZE = 500;

export const initialAlphaFilters = () => ({
  keyword: '',
  datasetId: '',
  region: '',
  stepName: '',
  grade: '',
  color: '',
  dateRange: null,
  sharpeGte: null,
  fitnessGte: null,
  selfCorrelationLte: null,
  limit: 20,
  offset: 0,
});

const textOrNull = (v) => {
  const t = v === null || v === undefined ? '' : String(v).trim();
  return t ? t : null;
};
const numberOrNull = (v) => {
  if (v === null || v === undefined || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

export const SORT_KEYS = ['sharpe', 'fitness', 'returns', 'turnover', 'selfCorrelation', 'dateCreated'];

// The `query` argument of brain_list_local_alphas. `sort` is {prop, order} from the table.
export function buildLocalAlphaListQuery(tab, filters, sort = {}) {
  const range = Array.isArray(filters.dateRange) ? filters.dateRange : null;
  const sorted = SORT_KEYS.includes(sort?.prop) && ['ascending', 'descending'].includes(sort?.order);
  return {
    category: tab === 'all' ? null : tab,
    keyword: textOrNull(filters.keyword),
    datasetId: textOrNull(filters.datasetId),
    region: textOrNull(filters.region),
    stepName: textOrNull(filters.stepName),
    grade: textOrNull(filters.grade),
    color: textOrNull(filters.color),
    dateCreatedGte: textOrNull(range?.[0]),
    dateCreatedLte: textOrNull(range?.[1]),
    sharpeGte: numberOrNull(filters.sharpeGte),
    fitnessGte: numberOrNull(filters.fitnessGte),
    selfCorrelationLte: numberOrNull(filters.selfCorrelationLte),
    sortBy: sorted ? sort.prop : null,
    sortOrder: sorted ? sort.order : null,
    limit: Number(filters.limit),
    offset: Number(filters.offset),
  };
}

const finite = (v) => {
  if (v === null || v === undefined || v === '') return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

export function formatFixed(value, digits) {
  const n = finite(value);
  return n === null ? '-' : n.toFixed(digits);
}

export function formatPercentCell(value) {
  const n = finite(value);
  return n === null ? '-' : `${(n * 100).toFixed(2)}%`;
}

export const COLOR_MARKS = [
  { value: 'RED', label: '不达标', type: 'danger' },
  { value: 'YELLOW', label: '接近达标', type: 'warning' },
  { value: 'GREEN', label: '达标', type: 'success' },
  { value: 'BLUE', label: '高质量', type: 'primary' },
  { value: 'PURPLE', label: '顶级质量', type: 'info' },
];

export const colorTagType = (color) => COLOR_MARKS.find((c) => c.value === color)?.type ?? 'info';

export const GRADES = [
  { value: 'SPECTACULAR', label: 'Spectacular', icon: 'military_tech' },
  { value: 'EXCELLENT', label: 'Excellent', icon: 'workspace_premium' },
  { value: 'GOOD', label: 'Good', icon: 'verified' },
  { value: 'AVERAGE', label: 'Average', icon: 'remove_moderator' },
  { value: 'INFERIOR', label: 'Inferior', icon: 'warning' },
];

export function gradeBadge(grade) {
  const key = grade === null || grade === undefined ? '' : String(grade).trim().toUpperCase();
  return GRADES.find((g) => g.value === key) ?? null;
}

const pad = (n) => String(n).padStart(2, '0');
export const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// The date range of a shortcut of n days ending today, in local time.
export function shortcutRange(days, now = new Date()) {
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  return [localDate(from), localDate(now)];
}

// Local date and time with the offset from UTC: "2026-05-08 00:00:00+08:00".
export function localDateTimeWithOffset(d) {
  const offset = -d.getTimezoneOffset();
  const sign = offset >= 0 ? '+' : '-';
  const abs = Math.abs(offset);
  return (
    `${localDate(d)} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}` +
    `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
  );
}

// The sync request for the last n days (or everything when `days` is null) and its label.
export function syncScope(days, now = new Date()) {
  if (days === null || days === undefined) {
    return { request: { dateCreatedGte: null, dateCreatedLte: null }, scopeLabel: '全部数据' };
  }
  const from = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  const to = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
  return {
    request: { dateCreatedGte: localDateTimeWithOffset(from), dateCreatedLte: localDateTimeWithOffset(to) },
    scopeLabel: `近 ${days} 天数据`,
  };
}

export const checkModeLabel = (mode) => (mode === 'full' ? '全部检查' : '快速检查');

export function checkScopeLabel(mode, query) {
  const label = checkModeLabel(mode);
  const gte = query?.dateCreatedGte;
  const lte = query?.dateCreatedLte;
  if (gte && lte) return gte === lte ? `${label} · 今天数据` : `${label} · ${gte} 至 ${lte}`;
  return `${label} · 全部数据`;
}

const count = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

export const initialSyncStatus = () => ({
  isRunning: false, phase: '', scopeLabel: null, totalCount: 0, scannedCount: 0, syncedCount: 0,
  skippedCount: 0, failedCount: 0, lastError: null, startedAt: null, finishedAt: null,
});

export const initialCheckStatus = () => ({
  isRunning: false, phase: '', scopeLabel: null, totalSubmittedCount: 0, processedSubmittedCount: 0,
  cachedSubmittedCount: 0, totalTargetCount: 0, processedTargetCount: 0, successTargetCount: 0,
  failedTargetCount: 0, submittableTargetCount: 0, blockedTargetCount: 0, currentAlphaId: null,
  lastError: null, startedAt: null, finishedAt: null,
});

export function syncPercent(s) {
  const total = count(s?.totalCount);
  return total <= 0 ? 0 : Math.min(100, Math.round((count(s.scannedCount) / total) * 100));
}

function checkTotals(s) {
  return {
    n: count(s?.totalSubmittedCount) + count(s?.totalTargetCount),
    a: count(s?.processedSubmittedCount) + count(s?.processedTargetCount),
  };
}

export function checkPercent(s) {
  const { n, a } = checkTotals(s);
  return n <= 0 ? 0 : Math.min(100, Math.round((a / n) * 100));
}

export function syncProgressText(s) {
  const total = count(s?.totalCount);
  if (total > 0) return `${count(s.scannedCount)}/${total}`;
  return s?.isRunning ? '处理中' : '已结束';
}

export function checkProgressText(s) {
  const { n, a } = checkTotals(s);
  if (n > 0) return `${a}/${n}`;
  return s?.isRunning ? '处理中' : '已结束';
}

export function asyncTaskBadge(s) {
  if (s?.isRunning) return { tone: 'running', label: '进行中' };
  if (s?.lastError) return { tone: 'error', label: '异常' };
  if (s?.phase) return { tone: 'idle', label: '已完成' };
  return { tone: 'idle', label: '待命' };
}

// A card shows while its job runs or has left a phase or an error.
export const cardHasContent = (s) => Boolean(s?.isRunning || s?.phase || s?.lastError);
export const cardClosable = (s) => !s?.isRunning && Boolean(s?.phase || s?.lastError);

// ---- one-alpha submission ----

const CHECK_TEXTS = {
  LOW_SHARPE: 'Sharpe 过低',
  LOW_FITNESS: 'Fitness 过低',
  LOW_TURNOVER: '换手率过低',
  HIGH_TURNOVER: '换手率过高',
  CONCENTRATED_WEIGHT: '权重集中',
  LOW_SUB_UNIVERSE_SHARPE: '子宇宙 Sharpe 过低',
  SELF_CORRELATION: '自相关过高',
  MATCHES_COMPETITION: '匹配竞赛',
};

const present = (v) => v !== null && v !== undefined && v !== '';

// The failed checks an error object carries, as one line; null for a text error or no failure.
export function summarizeFailedChecks(error) {
  const checks = error && typeof error === 'object' ? error.checks : null;
  if (!Array.isArray(checks) || !checks.length) return null;
  const failed = checks.filter((c) => c && String(c.result ?? '').toUpperCase() === 'FAIL');
  if (!failed.length) return null;
  return failed
    .map((c) => {
      let part = CHECK_TEXTS[c.name] ?? (present(c.name) ? String(c.name) : '未知检查');
      if (present(c.value)) part += `, 当前值: ${c.value}`;
      if (present(c.limit)) part += ` (阈值: ${c.limit})`;
      return part;
    })
    .join('；');
}

export const initialSubmitStatus = () => ({
  isRunning: false, stage: '', phase: '', stageDetail: '', alphaId: null, submitted: false,
  progress: 0, lastError: null, phaseStartedAt: null,
});

export function submitShownProgress(submit, checkPct) {
  if (!submit.isRunning && !submit.phase) return 0;
  if (submit.stage === 'waiting_recheck') {
    return Math.min(99, Math.max(submit.progress, 78 + Math.round((checkPct / 100) * 21)));
  }
  return submit.progress;
}

export function submitElapsedMs(submit, now) {
  if (!submit.isRunning || !submit.phaseStartedAt) return 0;
  const at = Date.parse(submit.phaseStartedAt);
  return Number.isFinite(at) ? Math.max(0, now - at) : 0;
}

export function submitPollCount(stage, elapsedMs, intervalMs) {
  if (stage !== 'polling') return 0;
  return Math.max(1, Math.floor(elapsedMs / intervalMs) + 1);
}

const STAGE_DEFAULTS = {
  submitting: { detail: '正在向平台发起提交请求', wait: 'plain' },
  polling: { detail: '平台正在轮询提交结果', wait: 'labelled', poll: true },
  syncing: { detail: '正在拉取最新 Alpha 详情并同步到本地', wait: 'labelled' },
  starting_recheck: { detail: '正在发起可提交重算任务', wait: 'labelled' },
  waiting_recheck: { detail: '正在逐条重算达标池的可提交状态', wait: 'labelled' },
  completed: { detail: '已完成提交并刷新可提交状态', wait: null },
  failed: { detail: '提交过程出现错误', wait: null },
};

// The submission card's summary line. `waitText` is the formatted elapsed time ('' for none).
export function submitSummaryLine(submit, check, waitText, pollCount) {
  let parts;
  if (submit.stage === 'waiting_recheck') {
    parts = [
      count(check?.totalSubmittedCount) > 0
        ? `已提交同步 ${count(check.processedSubmittedCount)}/${count(check.totalSubmittedCount)}`
        : '',
      count(check?.totalTargetCount) > 0
        ? `达标检查 ${count(check.processedTargetCount)}/${count(check.totalTargetCount)}`
        : '',
      `可提交 ${count(check?.submittableTargetCount)}`,
      `不可提交 ${count(check?.blockedTargetCount)}`,
      check?.currentAlphaId ? `当前检查 ${check.currentAlphaId}` : '',
    ];
  } else {
    const defaults = STAGE_DEFAULTS[submit.stage] ?? { detail: '', wait: 'labelled' };
    const detail = submit.stageDetail || defaults.detail;
    let wait = '';
    if (waitText && defaults.wait === 'plain') wait = waitText;
    if (waitText && defaults.wait === 'labelled') wait = `已等待 ${waitText}`;
    const poll = defaults.poll && pollCount > 0 ? `轮询 ${pollCount} 次` : '';
    parts = [submit.alphaId ? `当前 Alpha ${submit.alphaId}` : '', detail, wait, poll];
  }
  const line = parts.filter(Boolean).join(' · ');
  return line || '等待提交';
}
