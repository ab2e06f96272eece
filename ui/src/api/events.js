// The backend's page-wide events as subscription functions: each takes a handler of the
// event's payload and returns the unsubscribe function. A stage's own events are in stageRuns.js.
import { event } from './registry.js';

/** Payload: none. The concurrency status changed; ask for it again. */
export const onTaskConcurrencyUpdated = event('task-concurrency-updated');
/** Payload: {limit, remaining, resetSeconds, updatedAt}. */
export const onSimulationRateLimitUpdated = event('simulation-rate-limit-updated');
/** Payload: {message, biometricUrl}. The BRAIN session needs a face check. */
export const onBiometricRequired = event('brain:biometric-required');
/** Payload: the alpha sync status. */
export const onAlphaSyncUpdated = event('alphas:sync-updated');
/** Payload: the qualified-alpha check status. */
export const onQualifiedCheckUpdated = event('alphas:qualified-check-updated');
/** Payload: none. The local alpha library changed. */
export const onAlphasChanged = event('alphas:changed');
