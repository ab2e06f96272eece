// The stage pages' logic without components: the option choices of the simulation form, the
// run request, the option caches shared by the three stage pages, and what a run card shows.
import { getDataSets, getSimulationOptions } from '../api/index.js';

const isMap = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isPrimitive = (v) => v === null || typeof v !== 'object';
const firstNonNull = (obj, keys) => {
  for (const k of keys) if (obj[k] !== null && obj[k] !== undefined) return obj[k];
  return null;
};

// The platform's choices may be nested by instrument type and then by region: keep the branch
// of the form's scope, each step only where it applies.
function narrowChoices(choices, form) {
  let current = choices;
  for (const [key, value] of [
    ['instrumentType', form?.instrumentType],
    ['instrument_type', form?.instrumentType],
    ['region', form?.region],
  ]) {
    if (isMap(current) && isMap(current[key])) {
      const branch = current[key][value];
      if (branch !== null && branch !== undefined) current = branch;
    }
  }
  return current;
}

// The choices of one simulation-option field as [{value, label}], in order of appearance,
// without blanks or repeats.
export function extractOptionChoices(choices, form) {
  const options = [];
  const seen = new Set();
  const add = (value, label) => {
    const text = String(value).trim();
    if (!text || seen.has(text)) return;
    seen.add(text);
    const shown = label === null || label === undefined || String(label).trim() === '' ? text : String(label);
    options.push({ value: text, label: shown });
  };
  const walk = (node) => {
    if (node === null || node === undefined) return;
    if (Array.isArray(node)) {
      for (const item of node) {
        if (item === null || item === undefined) continue;
        if (isPrimitive(item)) {
          add(item, null);
        } else if (isMap(item)) {
          const value = firstNonNull(item, ['value', 'id', 'key', 'name', 'code', 'slug', 'label']);
          if (value === null || !isPrimitive(value)) walk(item);
          else add(value, firstNonNull(item, ['label', 'name', 'title', 'text']) ?? value);
        } else {
          walk(item);
        }
      }
      return;
    }
    if (isMap(node)) {
      const values = Object.values(node);
      if (values.every(isPrimitive)) {
        for (const [key, value] of Object.entries(node)) add(key, value === null ? key : value);
      } else {
        for (const value of values) walk(value);
      }
      return;
    }
    add(node, null);
  };
  walk(narrowChoices(choices, form));
  return options;
}

// Where each form field finds its choices in the simulation options (first name wins).
export const OPTION_FIELDS = {
  region: ['region'],
  delay: ['delay'],
  universe: ['universe'],
  instrumentType: ['instrumentType', 'instrument_type'],
  neutralization: ['neutralization'],
};

export function fieldChoices(simulationOptions, field, form) {
  const actions = simulationOptions?.actions;
  const post = actions?.POST ?? actions?.post;
  const children = post?.settings?.children;
  if (!isMap(children)) return [];
  for (const name of OPTION_FIELDS[field] ?? []) {
    const entry = children[name];
    if (isMap(entry) && entry.choices !== null && entry.choices !== undefined) {
      const options = extractOptionChoices(entry.choices, form);
      return field === 'delay' ? options.map((o) => ({ ...o, value: Number(o.value) })) : options;
    }
  }
  return [];
}

export function initialStageRunForm(stageName) {
  return {
    datasetId: '',
    region: 'USA',
    delay: 1,
    universe: 'TOP3000',
    instrumentType: 'EQUITY',
    neutralization: '',
    maxRun: 2000,
    decay: 5,
    sharpeThreshold: stageName === 'step3' ? 1 : 0.75,
    fitnessThreshold: stageName === 'step3' ? 0.75 : 0.5,
    minLongCount: 100,
    minShortCount: 100,
  };
}

const text = (v) => (v === null || v === undefined ? '' : String(v));

// The request sent to both the prepare and the start command. Stage 1 carries the expression
// source and the templates; stages 2 and 3 the seed thresholds.
export function buildStageRunRequest({ stageName, strategyId }, form, custom = {}) {
  const request = {
    strategyId,
    datasetId: form.datasetId,
    region: text(form.region),
    universe: text(form.universe),
    instrumentType: text(form.instrumentType),
    neutralization: text(form.neutralization),
    delay: Number(form.delay),
    maxRun: Number(form.maxRun),
    decay: Number(form.decay),
  };
  if (stageName === 'step1') {
    request.generationMode = custom.generationMode ?? 'default';
    request.customTemplateConfig = {
      templates: custom.templates ?? [],
      placeholders: custom.placeholders ?? [],
    };
  } else {
    request.seedQuery = {
      sharpeThreshold: Number(form.sharpeThreshold),
      fitnessThreshold: Number(form.fitnessThreshold),
      minLongCount: Number(form.minLongCount),
      minShortCount: Number(form.minShortCount),
    };
  }
  return request;
}

// ---- option caches, shared by the three stage pages for the life of the page layer ----

let simulationOptions = null;
let simulationOptionsPending = null;
const dataSets = new Map();
const dataSetsPending = new Map();

export function loadSimulationOptions() {
  if (simulationOptions) return Promise.resolve(simulationOptions);
  if (simulationOptionsPending) return simulationOptionsPending;
  const call = getSimulationOptions()
    .then((result) => {
      simulationOptions = result;
      return result;
    })
    .finally(() => {
      simulationOptionsPending = null;
    });
  simulationOptionsPending = call;
  return call;
}

export function dataSetQuery(form) {
  return {
    instrumentType: form.instrumentType,
    region: form.region,
    delay: Number(form.delay),
    universe: form.universe,
  };
}

export const dataSetKey = (query) => JSON.stringify(query);

export function loadDataSets(query) {
  const key = dataSetKey(query);
  if (dataSets.has(key)) return Promise.resolve(dataSets.get(key));
  if (dataSetsPending.has(key)) return dataSetsPending.get(key);
  const call = getDataSets(query)
    .then((result) => {
      dataSets.set(key, result);
      return result;
    })
    .finally(() => dataSetsPending.delete(key));
  dataSetsPending.set(key, call);
  return call;
}

export function dataSetOptions(result) {
  const list = Array.isArray(result?.results) ? result.results : [];
  return list
    .filter((d) => d && d.id !== null && d.id !== undefined && String(d.id) !== '')
    .map((d) => {
      const id = String(d.id);
      const name = text(d.name);
      return { value: id, label: name ? `${id} - ${name}` : id };
    });
}

// Tests only: forget what the caches hold.
export function resetStageOptionCachesForTests() {
  simulationOptions = null;
  simulationOptionsPending = null;
  dataSets.clear();
  dataSetsPending.clear();
}

// ---- the start's status line ----

export function startStatusTitle(phase, elapsedSeconds) {
  if (phase === 'preparing') {
    if (elapsedSeconds < 25) return '正在准备表达式池';
    if (elapsedSeconds < 90) return '正在生成并筛选表达式';
    return '正在创建运行任务';
  }
  if (phase === 'starting') return '正在创建运行任务';
  return '正在提交任务请求';
}

export function startStatusCounter(progress, elapsedSeconds) {
  const has = (v) => v !== null && v !== undefined;
  if (progress && has(progress.current) && has(progress.total)) {
    return `${progress.current}/${progress.total}`;
  }
  return `已等待 ${elapsedSeconds} 秒`;
}

// ---- run cards ----

/**
 * @typedef {object} RunStatusView what a run card makes of a status
 * @property {string} label
 * @property {boolean} active holds a concurrency slot: can be stopped, not continued or deleted
 * @property {boolean} resumable can be continued
 * @property {'queued' | 'running' | 'success' | 'failed'} tone
 * @property {string} icon
 */

/**
 * The run statuses, in the backend's words (run_status in
 * src/app_service/stage_runner/run_records.h; a test keeps the two lists the same), with what
 * the card makes of each. A word the page does not know shows as itself, in the running tone.
 * @satisfies {Record<string, RunStatusView>}
 */
export const RUN_STATUSES = Object.freeze({
  queued: { label: '排队中', active: true, resumable: false, tone: 'queued', icon: 'hourglass_empty' },
  running: { label: '运行中', active: true, resumable: false, tone: 'running', icon: 'memory' },
  stopping: { label: '停止中', active: true, resumable: false, tone: 'running', icon: 'hourglass_empty' },
  stopped: { label: '已停止', active: false, resumable: true, tone: 'failed', icon: 'error' },
  completed: { label: '已完成', active: false, resumable: false, tone: 'success', icon: 'task_alt' },
  waiting_biometric: { label: '待认证', active: false, resumable: true, tone: 'failed', icon: 'error' },
});

/** @typedef {keyof typeof RUN_STATUSES} RunStatus */

/**
 * @param {unknown} status
 * @returns {RunStatusView | undefined}
 */
const statusView = (status) =>
  typeof status === 'string' && Object.hasOwn(RUN_STATUSES, status)
    ? RUN_STATUSES[/** @type {RunStatus} */ (status)]
    : undefined;

/** @param {unknown} status */
export const runStatusLabel = (status) => statusView(status)?.label ?? text(status);

/** @param {unknown} v */
const count = (v) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

/** @param {any} run */
export const runProcessed = (run) => count(run?.totalCompleted) + count(run?.totalInvalid);
/** @param {any} run */
export const isActiveRun = (run) => statusView(run?.status)?.active === true;
/** @param {any} run */
export const isResumableRun = (run) => statusView(run?.status)?.resumable === true;

export function formatRate(part, whole) {
  return whole > 0 ? `${((part / whole) * 100).toFixed(1)}%` : '0.0%';
}

export const runQualifiedRate = (run) => formatRate(count(run?.totalQualified), count(run?.totalCompleted));

/** @param {unknown} status */
export function runTone(status) {
  return statusView(status)?.tone ?? 'running';
}

/** @param {unknown} status */
export function runIcon(status) {
  return statusView(status)?.icon ?? 'hourglass_empty';
}

function waitingText(seconds) {
  if (seconds < 60) return `${seconds} 秒`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} 分 ${seconds % 60} 秒`;
  return `${Math.floor(seconds / 3600)} 小时 ${Math.floor((seconds % 3600) / 60)} 分`;
}

// The card's status line, from the run's stage fields: `stageDetail` is the stage text without
// the expression position that opens it (none when it opens with none), `stageKind` "waiting"
// while the run waits on the platform. A waiting active run shows the card's own position
// first and how long the current expression has been waiting. `now` is the page clock in ms.
export function runStatusText(run, now) {
  const label = runStatusLabel(run?.status);
  if (!text(run?.currentStage).trim()) return label;
  const rest = text(run?.stageDetail ?? run?.currentStage).trim();
  if (!rest) return label;
  if (run.stageKind !== 'waiting') return rest;
  let prefix = '';
  if (isActiveRun(run)) {
    const k = Math.min(count(run.totalScheduled), runProcessed(run) + 1);
    if (k > 0) prefix = `第 ${k} 条`;
  }
  const since = run.currentExpressionUpdatedAt || run.updatedAt;
  const at = since ? Date.parse(since) : NaN;
  const suffix = Number.isFinite(at)
    ? `（已等待 ${waitingText(Math.max(0, Math.floor((now - at) / 1000)))}）`
    : '';
  return prefix + rest + suffix;
}

// A run no loop drives: its scheduled expressions that did not finish are not queued.
/** @param {unknown} status */
const isIdleStatus = (status) => statusView(status)?.active === false;

export function runSummaryPills(runs) {
  const list = Array.isArray(runs) ? runs : [];
  const sum = (f) => list.reduce((acc, run) => acc + f(run), 0);
  const scheduled = sum((r) => count(r.totalScheduled));
  const completed = sum((r) => count(r.totalCompleted));
  const invalid = sum((r) => count(r.totalInvalid));
  const qualified = sum((r) => count(r.totalQualified));
  const queued = sum((r) =>
    isIdleStatus(r.status)
      ? 0
      : Math.max(0, count(r.totalScheduled) - count(r.totalRunning) - count(r.totalCompleted) - count(r.totalInvalid)),
  );
  return [
    { key: 'total', label: '总数', value: String(scheduled), tone: 'neutral' },
    { key: 'queued', label: '排队中', value: String(queued), tone: 'muted' },
    { key: 'running', label: '回测中', value: String(sum((r) => count(r.totalRunning))), tone: 'active' },
    { key: 'progress', label: '进度', value: `${completed + invalid}/${scheduled}`, tone: 'warning' },
    { key: 'failed', label: '失败', value: String(invalid), tone: 'error' },
    { key: 'qualified', label: '达标', value: String(qualified), tone: 'success' },
    { key: 'qualifiedRate', label: '达标率', value: formatRate(qualified, completed), tone: 'highlight' },
  ];
}

export const RUN_PARAMETER_ROWS = [
  ['runId', '任务 ID'],
  ['strategyId', '策略 Strategy'],
  ['datasetId', '数据集 Dataset'],
  ['region', '区域 Region'],
  ['delay', '延迟 Delay'],
  ['universe', '股票池 Universe'],
  ['instrumentType', '资产类型 Instrument Type'],
  ['neutralization', '中性化 Neutralization'],
  ['maxRun', '任务表达式数 Max Run'],
  ['decay', '衰减平滑 Decay'],
];

// "读取参数": the run's values that it has, onto the form (numbers as numbers).
export function readRunParameters(run, form) {
  const has = (obj, k) => obj && Object.prototype.hasOwnProperty.call(obj, k) && obj[k] !== undefined;
  for (const k of ['datasetId', 'region', 'universe', 'instrumentType', 'neutralization']) {
    if (has(run, k)) form[k] = run[k];
  }
  for (const k of ['delay', 'maxRun', 'decay']) if (has(run, k)) form[k] = Number(run[k]);
  const seed = run?.seedQuery;
  if (seed && typeof seed === 'object') {
    for (const k of ['sharpeThreshold', 'fitnessThreshold', 'minLongCount', 'minShortCount']) {
      if (has(seed, k)) form[k] = Number(seed[k]);
    }
  }
}
