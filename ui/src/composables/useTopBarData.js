// The quota snapshot and the challenge leaderboard behind the top bar's pills. The snapshot is
// fetched on entering the work area and replaced by `simulation-rate-limit-updated`; the
// leaderboard is cached in local storage and refreshed silently 2.6 s after the work area
// opens (not for consultants, who have none).
import { ref, watch } from 'vue';
import { getChallengeLeaderboard, getSimulationRateLimitStatus } from '../api/index.js';
import { readStoredObject, removeStored, writeStored } from '../lib/storage.js';
import { toast } from '../lib/toast.js';

export const LEADERBOARD_KEY = 'brain.challengeLeaderboard';
export const LEADERBOARD_DELAY_MS = 2600;

/** @returns {import('../api/commands.js').RateLimitSnapshot} */
const emptySnapshot = () => ({ limit: null, remaining: null, resetSeconds: null, updatedAt: null });

// `isReady`: ref, the screen is "ready"; `isBrainConsultant`: ref.
export function useTopBarData({ isReady, isBrainConsultant }) {
  const quotaSnapshot = ref(emptySnapshot());
  const leaderboard = ref(/** @type {{score?: number, level?: string} | null} */ (null));
  const leaderboardLoading = ref(false);
  let refreshScheduled = false;
  let refreshTimer = null;

  const cached = () => readStoredObject('local', LEADERBOARD_KEY);

  async function refreshLeaderboard({ silent = false } = {}) {
    if (isBrainConsultant.value) {
      leaderboard.value = null;
      return;
    }
    if (leaderboardLoading.value) return;
    leaderboardLoading.value = true;
    try {
      const result = await getChallengeLeaderboard();
      leaderboard.value = result;
      if (result && typeof result === 'object' && Object.keys(result).length > 0) {
        writeStored('local', LEADERBOARD_KEY, JSON.stringify(result));
      } else {
        removeStored('local', LEADERBOARD_KEY);
      }
    } catch {
      if (!leaderboard.value || Object.keys(leaderboard.value).length === 0) {
        leaderboard.value = cached();
      }
      if (!silent) toast.error('获取 Brain 积分信息失败');
    } finally {
      leaderboardLoading.value = false;
    }
  }

  function clearRefreshTimer() {
    if (refreshTimer !== null) clearTimeout(refreshTimer);
    refreshTimer = null;
  }

  async function loadQuota() {
    try {
      quotaSnapshot.value = (await getSimulationRateLimitStatus()) ?? emptySnapshot();
    } catch {
      quotaSnapshot.value = emptySnapshot();
    }
  }

  function onQuotaEvent(payload) {
    if (payload && typeof payload === 'object') quotaSnapshot.value = payload;
  }

  function enterReady() {
    loadQuota();
    if (isBrainConsultant.value) {
      leaderboard.value = null;
      return;
    }
    leaderboard.value = cached() ?? {};
    if (!refreshScheduled) {
      refreshScheduled = true;
      clearRefreshTimer();
      refreshTimer = setTimeout(() => {
        refreshTimer = null;
        refreshLeaderboard({ silent: true });
      }, LEADERBOARD_DELAY_MS);
    }
  }

  function leaveReady() {
    quotaSnapshot.value = emptySnapshot();
    refreshScheduled = false;
    clearRefreshTimer();
    leaderboard.value = cached();
  }

  watch(
    isReady,
    (ready, was) => {
      if (ready && !was) enterReady();
      else if (!ready && was) leaveReady();
    },
    { immediate: true },
  );

  watch(isBrainConsultant, (consultant) => {
    if (consultant) {
      leaderboard.value = null;
      refreshScheduled = true;
      clearRefreshTimer();
    } else {
      refreshScheduled = false;
      leaderboard.value = cached();
      if (isReady.value) refreshLeaderboard({ silent: true });
    }
  });

  return {
    quotaSnapshot,
    leaderboard,
    leaderboardLoading,
    refreshLeaderboard,
    onQuotaEvent,
    dispose: clearRefreshTimer,
  };
}
