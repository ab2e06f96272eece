// The initial alpha sync: before the work area opens for an account whose local library is
// empty, copy the online alphas and show the progress. Created once by App
// (provideInitialAlphaSync); the initial sync page reads it with useProvidedInitialAlphaSync().
import { computed, inject, provide, reactive, ref } from 'vue';
import { getAlphaBootstrapState, getAlphaSyncStatus, syncAllAlphas } from '../api/index.js';
import { formatCommandError } from '../lib/commandError.js';
import { SyncEtaEstimator } from '../lib/syncEta.js';
import { toast } from '../lib/toast.js';

export const INITIAL_SYNC_POLL_MS = 1500;
const PREPARING = '正在准备同步线上 Alpha';
const INITIAL_ALPHA_SYNC = Symbol('initial-alpha-sync');

/** @returns {import('../api/commands.js').AlphaSyncStatus} */
function initialStatus() {
  return {
    isRunning: false,
    hasAttempted: false,
    succeeded: false,
    phase: PREPARING,
    scopeLabel: null,
    totalCount: 0,
    scannedCount: 0,
    syncedCount: 0,
    skippedCount: 0,
    failedCount: 0,
    lastError: null,
    startedAt: null,
    finishedAt: null,
  };
}

// `flags`: refs `alphaBootstrapRequired` and `brainAuthRequired`; `timing`: the shared
// RuntimeTimingConfig.
export function useInitialAlphaSync({ alphaBootstrapRequired, brainAuthRequired, timing }) {
  const isStartingAlphaSync = ref(false);
  const alphaSyncStatus = ref(initialStatus());
  const estimator = reactive(new SyncEtaEstimator(timing));
  let pollTimer = null;

  const count = (key) => Number(alphaSyncStatus.value?.[key]) || 0;
  const alphaSyncProgress = computed(() => {
    const total = count('totalCount');
    if (total <= 0) return alphaSyncStatus.value?.isRunning ? 6 : 0;
    return Math.min(100, Math.max(0, Math.round((count('scannedCount') / total) * 100)));
  });
  const alphaSyncCounterText = computed(
    () =>
      `已扫描 ${count('scannedCount')} / 总数 ${count('totalCount')}（${alphaSyncProgress.value}%） / ` +
      `新增 ${count('syncedCount')} / 跳过 ${count('skippedCount')} / 失败 ${count('failedCount')}`,
  );
  const alphaSyncEtaLabel = computed(() => estimator.label);

  function stopAlphaSyncPolling() {
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
    estimator.reset();
  }

  async function refreshStatus(finishing) {
    const status = await getAlphaSyncStatus();
    alphaSyncStatus.value = status;
    estimator.update(status);
    if (
      finishing &&
      alphaBootstrapRequired.value &&
      status &&
      !status.isRunning &&
      status.hasAttempted &&
      status.succeeded
    ) {
      alphaBootstrapRequired.value = false;
      stopAlphaSyncPolling();
      toast.success('线上 Alpha 数据同步完成，正在进入主界面');
    }
    return status;
  }

  function startPolling() {
    if (pollTimer !== null) return;
    pollTimer = setInterval(() => {
      refreshStatus(true).catch(() => {});
    }, INITIAL_SYNC_POLL_MS);
  }

  async function startInitialAlphaSync() {
    if (isStartingAlphaSync.value) return;
    isStartingAlphaSync.value = true;
    try {
      alphaSyncStatus.value = {
        ...alphaSyncStatus.value,
        isRunning: true,
        hasAttempted: false,
        succeeded: false,
        phase: PREPARING,
        lastError: null,
        totalCount: 0,
        scannedCount: 0,
        syncedCount: 0,
        skippedCount: 0,
        failedCount: 0,
      };
      const status = await syncAllAlphas({ dateCreatedGte: null, dateCreatedLte: null });
      alphaSyncStatus.value = status;
      startPolling();
    } catch (error) {
      toast.error(formatCommandError(error, '启动线上 Alpha 同步失败'));
    } finally {
      isStartingAlphaSync.value = false;
    }
  }

  // True when the work area may open; false when the sync screen is shown.
  async function ensureInitialAlphaBootstrap() {
    const state = await getAlphaBootstrapState();
    if (!state?.requiresInitialSync) {
      alphaBootstrapRequired.value = false;
      stopAlphaSyncPolling();
      return true;
    }
    alphaBootstrapRequired.value = true;
    brainAuthRequired.value = false;
    const status = await refreshStatus(false);
    startPolling();
    if (!status?.isRunning) await startInitialAlphaSync();
    return false;
  }

  return {
    isStartingAlphaSync,
    alphaSyncStatus,
    alphaSyncProgress,
    alphaSyncCounterText,
    alphaSyncEtaLabel,
    ensureInitialAlphaBootstrap,
    startInitialAlphaSync,
    stopAlphaSyncPolling,
  };
}

export function provideInitialAlphaSync(options) {
  const sync = useInitialAlphaSync(options);
  provide(INITIAL_ALPHA_SYNC, sync);
  return sync;
}

export function useProvidedInitialAlphaSync() {
  const sync = inject(INITIAL_ALPHA_SYNC, null);
  if (!sync) throw new Error('initial alpha sync is not available');
  return sync;
}
