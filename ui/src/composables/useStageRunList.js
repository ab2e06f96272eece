// A stage page's run list: one list call in flight with at most one follow-up, reloads after
// `{stage}:runs-updated` debounced 1000 ms, a 30 s poll, and no call at all while the document
// is hidden. The one-second clock drives the waiting times of the cards.
import { ref } from 'vue';

export const RUN_LIST_DEBOUNCE_MS = 1000;
export const RUN_LIST_POLL_MS = 30000;

const documentVisible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';

// `api`: the stage's run calls (api/stageRuns.js): `listRuns` and `onRunsUpdated`.
export function useStageRunList(api) {
  const runs = ref(/** @type {import('../api/stageRuns.js').StepRun[]} */ ([]));
  const selectedRunId = ref('');
  const loading = ref(false);
  const visible = ref(documentVisible());
  const now = ref(Date.now());
  let followUp = false;
  let reloadTimer = null;
  let pollTimer = null;
  let clockTimer = null;
  let unlisten = null;
  let alive = true;

  async function reloadRunList() {
    if (!visible.value || !alive) return;
    if (loading.value) {
      followUp = true;
      return;
    }
    loading.value = true;
    try {
      const result = await api.listRuns();
      if (!alive) return;
      const list = Array.isArray(result) ? result : [];
      runs.value = list;
      if (!list.length) selectedRunId.value = '';
      else if (!list.some((r) => r.runId === selectedRunId.value)) selectedRunId.value = list[0].runId;
    } catch {
      // the last list stays; callers that report failures do so themselves
    } finally {
      loading.value = false;
      if (alive && followUp && visible.value) {
        followUp = false;
        reloadRunList();
      }
    }
  }

  function scheduleRunListReload() {
    if (!visible.value || !alive) return;
    if (reloadTimer !== null) clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      reloadRunList();
    }, RUN_LIST_DEBOUNCE_MS);
  }

  function onVisibilityChange() {
    visible.value = documentVisible();
    if (visible.value) {
      now.value = Date.now();
      scheduleRunListReload();
    }
  }

  function startClock() {
    clockTimer = setInterval(() => {
      if (visible.value) now.value = Date.now();
    }, 1000);
  }

  function subscribe() {
    unlisten = api.onRunsUpdated(() => scheduleRunListReload());
  }

  function startPolling() {
    pollTimer = setInterval(() => {
      if (visible.value) reloadRunList();
    }, RUN_LIST_POLL_MS);
    document.addEventListener('visibilitychange', onVisibilityChange);
  }

  function dispose() {
    alive = false;
    for (const t of [pollTimer, clockTimer]) if (t !== null) clearInterval(t);
    if (reloadTimer !== null) clearTimeout(reloadTimer);
    pollTimer = clockTimer = reloadTimer = null;
    document.removeEventListener('visibilitychange', onVisibilityChange);
    unlisten?.();
    unlisten = null;
  }

  return {
    runs,
    selectedRunId,
    loading,
    visible,
    now,
    reloadRunList,
    scheduleRunListReload,
    startClock,
    subscribe,
    startPolling,
    dispose,
    isAlive: () => alive,
  };
}
