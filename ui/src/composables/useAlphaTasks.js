// The alpha library's two background jobs as the page sees them: the online sync and the
// qualified-alpha check (their statuses, starts and events), and the dismissal flags of the
// task panel's three cards, kept in session storage while the window stays open.
import { reactive, ref } from 'vue';
import {
  getAlphaSyncStatus,
  getQualifiedAlphaCheckStatus,
  onAlphaSyncUpdated,
  onQualifiedCheckUpdated,
  startQualifiedAlphaCheck,
  syncAllAlphas,
} from '../api/index.js';
import { formatCommandError } from '../lib/commandError.js';
import { runtimeTimingConfig } from '../lib/runtimeTiming.js';
import { readStored, writeStored } from '../lib/storage.js';
import { SyncEtaEstimator } from '../lib/syncEta.js';
import { toast } from '../lib/toast.js';
import {
  checkModeLabel,
  checkScopeLabel,
  initialCheckStatus,
  initialSyncStatus,
  syncScope,
} from '../lib/alphas.js';

export const DISMISS_KEYS = {
  sync: 'alphas.alphaSyncStatusDismissed',
  check: 'alphas.qualifiedAlphaCheckStatusDismissed',
  submit: 'alphas.alphaSubmitStatusDismissed',
};

export function useAlphaTasks() {
  const syncStatus = ref(initialSyncStatus());
  const checkStatus = ref(initialCheckStatus());
  const startingSync = ref(false);
  const startingCheck = ref(false);
  const syncEtaLabel = ref('');
  const dismissed = reactive(
    Object.fromEntries(Object.entries(DISMISS_KEYS).map(([card, key]) => [card, readStored('session', key) === '1'])),
  );
  const estimator = new SyncEtaEstimator(runtimeTimingConfig);
  const unlisteners = [];
  let alive = true;

  function setDismissed(card, value) {
    dismissed[card] = value;
    writeStored('session', DISMISS_KEYS[card], value ? '1' : '0');
  }

  function takeSyncStatus(status) {
    if (!status || typeof status !== 'object') return;
    syncStatus.value = { ...initialSyncStatus(), ...status };
    estimator.update(syncStatus.value);
    syncEtaLabel.value = estimator.label;
    if (syncStatus.value.isRunning) setDismissed('sync', false);
  }

  function takeCheckStatus(status) {
    if (!status || typeof status !== 'object') return;
    checkStatus.value = { ...initialCheckStatus(), ...status };
    if (checkStatus.value.isRunning) setDismissed('check', false);
  }

  async function loadStatuses() {
    const loads = [
      getAlphaSyncStatus().then((s) => alive && takeSyncStatus(s)),
      getQualifiedAlphaCheckStatus().then((s) => alive && takeCheckStatus(s)),
    ];
    await Promise.allSettled(loads);
  }

  function subscribe() {
    unlisteners.push(onAlphaSyncUpdated((payload) => takeSyncStatus(payload)));
    unlisteners.push(onQualifiedCheckUpdated((payload) => takeCheckStatus(payload)));
  }

  // A start that failed leaves its card in the error state, so the control can be used again.
  function failStart(error, context, status, take) {
    if (!alive) return;
    const text = formatCommandError(error, context);
    take({ ...status.value, isRunning: false, lastError: text });
    toast.error(text);
  }

  // `days`: 3, 7, or null for everything.
  async function startSync(days = 3) {
    const { request, scopeLabel } = syncScope(days, new Date());
    startingSync.value = true;
    setDismissed('sync', false);
    takeSyncStatus({
      ...initialSyncStatus(),
      isRunning: true,
      phase: '正在准备同步线上 Alpha',
      scopeLabel,
      startedAt: new Date().toISOString(),
    });
    try {
      const result = await syncAllAlphas(request);
      if (!alive) return;
      takeSyncStatus(result);
      toast.success('已开始后台同步线上 Alpha');
    } catch (error) {
      failStart(error, '启动线上 Alpha 同步失败', syncStatus, takeSyncStatus);
    } finally {
      startingSync.value = false;
    }
  }

  // `query`: the page's current list query.
  async function startCheck(mode, query) {
    const label = checkModeLabel(mode);
    const checkQuery = { ...query, category: 'qualified', offset: 0 };
    startingCheck.value = true;
    setDismissed('check', false);
    takeCheckStatus({
      ...checkStatus.value,
      isRunning: true,
      phase: `正在准备${label}达标 Alpha 的可提交状态`,
      scopeLabel: checkScopeLabel(mode, checkQuery),
      lastError: null,
      currentAlphaId: null,
    });
    try {
      await startQualifiedAlphaCheck({ query: checkQuery, mode });
      if (alive) toast.success(`已开始${label}达标 Alpha 的可提交状态`);
    } catch (error) {
      failStart(error, '启动可提交检查失败', checkStatus, takeCheckStatus);
    } finally {
      startingCheck.value = false;
    }
  }

  function dispose() {
    alive = false;
    for (const un of unlisteners.splice(0)) un();
  }

  return {
    syncStatus,
    checkStatus,
    startingSync,
    startingCheck,
    syncEtaLabel,
    dismissed,
    setDismissed,
    takeCheckStatus,
    loadStatuses,
    subscribe,
    startSync,
    startCheck,
    dispose,
  };
}
