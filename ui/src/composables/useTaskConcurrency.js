// The concurrency pill's data: queried 3 s after a stage page opens, and again (debounced
// 600 ms) after each `task-concurrency-updated` while a stage page is shown.
import { reactive, watch } from 'vue';
import { getTaskConcurrencyStatus, onTaskConcurrencyUpdated } from '../api/index.js';

export const CONCURRENCY_START_DELAY_MS = 3000;
export const CONCURRENCY_DEBOUNCE_MS = 600;

// `active`: a ref or getter, true while the screen is "ready" on a stage route.
export function useTaskConcurrency(active) {
  const taskConcurrency = reactive({ activeCount: 0, maxConcurrent: 3, availableCount: 3 });
  let inFlight = null;
  let pending = false;
  let debounceTimer = null;
  let startTimer = null;
  let unlisteners = [];
  let isActive = false;

  function clearTimers() {
    if (debounceTimer !== null) clearTimeout(debounceTimer);
    if (startTimer !== null) clearTimeout(startTimer);
    debounceTimer = null;
    startTimer = null;
  }

  function query() {
    if (inFlight) {
      pending = true;
      return inFlight;
    }
    inFlight = getTaskConcurrencyStatus()
      .then((result) => {
        const activeCount = Number(result?.activeCount) || 0;
        const maxConcurrent = Number(result?.maxConcurrent) || 3;
        const available = result?.availableCount;
        Object.assign(taskConcurrency, {
          activeCount,
          maxConcurrent,
          availableCount:
            available === undefined || available === null
              ? maxConcurrent - activeCount
              : Number(available),
        });
      })
      .catch(() => {})
      .finally(() => {
        inFlight = null;
        if (pending && isActive) {
          pending = false;
          query();
        }
      });
    return inFlight;
  }

  function schedule(immediate) {
    if (!isActive) return;
    if (immediate) {
      clearTimers();
      query();
      return;
    }
    if (debounceTimer !== null) return;
    debounceTimer = setTimeout(() => {
      debounceTimer = null;
      query();
    }, CONCURRENCY_DEBOUNCE_MS);
  }

  function stop() {
    isActive = false;
    clearTimers();
    pending = false;
    for (const un of unlisteners) un();
    unlisteners = [];
  }

  function start() {
    stop();
    isActive = true;
    startTimer = setTimeout(() => {
      startTimer = null;
      schedule(true);
    }, CONCURRENCY_START_DELAY_MS);
    try {
      unlisteners.push(onTaskConcurrencyUpdated(() => schedule(false)));
    } catch {
      // no bridge: the pill keeps its values
    }
  }

  watch(
    active,
    (now) => {
      if (now && !isActive) start();
      else if (!now && isActive) stop();
    },
    { immediate: true },
  );

  return { taskConcurrency, dispose: stop, refresh: () => schedule(true) };
}
