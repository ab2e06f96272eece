// The commands and events of one stage's runs. The three stages have the same calls under their
// own names; `stageRuns('step2')` gives stage 2's.
import { command, event } from './registry.js';

/**
 * @typedef {object} StepRun one run as the run list returns it
 * @property {string} runId
 * @property {string} scopeKey
 * @property {string} stepName
 * @property {string} strategyId
 * @property {string} datasetId
 * @property {string} region
 * @property {number} delay
 * @property {string} universe
 * @property {string} instrumentType
 * @property {string} neutralization
 * @property {number} maxRun
 * @property {import('../lib/stageRun.js').RunStatus} status the backend's word (lib/stageRun.js
 *   RUN_STATUSES)
 * @property {string|null} currentStage the backend's progress sentence
 * @property {number} totalGenerated
 * @property {number} totalScheduled
 * @property {number} totalRunning
 * @property {number} totalCompleted
 * @property {number} totalInvalid
 * @property {number} totalSubmitRetry
 * @property {number} totalQualified
 * @property {number} totalUnqualified
 * @property {number} cursor
 * @property {string} createdAt
 * @property {string} updatedAt
 * @property {string|null} finishedAt
 * @property {string|null} currentExpression
 * @property {string|null} currentExpressionStatus
 * @property {string|null} currentExpressionUpdatedAt
 * @property {string|null} stageKind "waiting" while the run waits on the platform, else null
 * @property {string|null} stageDetail that sentence without the expression position opening it
 *   (null when it opens with none)
 * @property {string} [stopReason] why the run stopped ("stopped_by_user", "brain_outage", ...);
 *   the list sends it only for a run that has one
 *
 * @typedef {object} PrepareResult
 * @property {object} runScope
 * @property {number} totalExpressionCount
 * @property {number} selectedExpressionCount
 * @property {number} [totalSeedCount] stages 2 and 3
 * @property {object[]} runnableExpressions
 *
 * @typedef {object} RunStartResult
 * @property {"fresh" | "resumed"} mode "resumed" when the pool was reused (and for a restart)
 * @property {boolean} reusedExpressionPool
 * @property {StepRun} task
 *
 * @typedef {object} StageRunApi
 * @property {() => Promise<StepRun[]>} listRuns newest first
 * @property {(request: object) => Promise<PrepareResult>} prepareRun
 * @property {(request: object) => Promise<RunStartResult>} startRun
 * @property {(runId: string) => Promise<null>} stopRun
 * @property {(runId: string) => Promise<RunStartResult>} restartRun
 * @property {(runId: string) => Promise<null>} deleteRun
 * @property {(handler: (progress: object) => void) => () => void} onPrepareProgress
 * @property {(handler: () => void) => () => void} onRunsUpdated
 */

const request = (r) => ({ request: r });
const runId = (id) => ({ runId: id });

/** @type {Object<string, StageRunApi>} */
const STAGES = {
  step1: {
    listRuns: command('brain_list_step1_runs'),
    prepareRun: command('brain_prepare_step1_run', request),
    startRun: command('brain_start_step1_run', request),
    stopRun: command('brain_stop_step1_run', runId),
    restartRun: command('brain_restart_step1_run', runId),
    deleteRun: command('brain_delete_step1_run', runId),
    onPrepareProgress: event('step1:prepare-progress'),
    onRunsUpdated: event('step1:runs-updated'),
  },
  step2: {
    listRuns: command('brain_list_step2_runs'),
    prepareRun: command('brain_prepare_step2_run', request),
    startRun: command('brain_start_step2_run', request),
    stopRun: command('brain_stop_step2_run', runId),
    restartRun: command('brain_restart_step2_run', runId),
    deleteRun: command('brain_delete_step2_run', runId),
    onPrepareProgress: event('step2:prepare-progress'),
    onRunsUpdated: event('step2:runs-updated'),
  },
  step3: {
    listRuns: command('brain_list_step3_runs'),
    prepareRun: command('brain_prepare_step3_run', request),
    startRun: command('brain_start_step3_run', request),
    stopRun: command('brain_stop_step3_run', runId),
    restartRun: command('brain_restart_step3_run', runId),
    deleteRun: command('brain_delete_step3_run', runId),
    onPrepareProgress: event('step3:prepare-progress'),
    onRunsUpdated: event('step3:runs-updated'),
  },
};

/** @returns {StageRunApi} */
export function stageRuns(stageName) {
  const api = STAGES[stageName];
  if (!api) throw new Error(`unknown stage ${stageName}`);
  return api;
}
