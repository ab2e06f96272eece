// Page-wide timing values from the backend, with the page's own defaults until they arrive.
import { reactive } from 'vue';
import { getRuntimeTimingConfig } from '../api/index.js';

// What the page uses until the backend's values arrive (or when they cannot be read).
const PAGE_DEFAULTS = Object.freeze({
  alphaSyncDetailIntervalMs: 350,
  alphaSyncPageIntervalMs: 1200,
  alphaSubmitPollIntervalMs: 5000,
});

const KEYS = Object.keys(PAGE_DEFAULTS);

export const runtimeTimingConfig = reactive({ ...PAGE_DEFAULTS });

let loaded = false;
let pending = null;

// Loads once (later callers share the pending load); `force` always asks again. A failed load
// leaves the values unloaded, so the next call retries; the failure goes to the caller.
export function loadRuntimeTimingConfig(force = false) {
  if (!force) {
    if (loaded) return Promise.resolve(runtimeTimingConfig);
    if (pending) return pending;
  }
  const load = getRuntimeTimingConfig()
    .then((result) => {
      if (result && typeof result === 'object' && !Array.isArray(result)) {
        for (const key of KEYS) {
          const value = result[key];
          if (typeof value === 'number' && Number.isFinite(value) && value > 0) {
            runtimeTimingConfig[key] = value;
          }
        }
      }
      loaded = true;
      return runtimeTimingConfig;
    })
    .finally(() => {
      if (pending === load) pending = null;
    });
  pending = load;
  return load;
}

// Tests only: back to the page defaults, unloaded.
export function resetRuntimeTimingConfigForTests() {
  Object.assign(runtimeTimingConfig, PAGE_DEFAULTS);
  loaded = false;
  pending = null;
}
