// The development server's backend: the stub bridge with a signed-in account and an empty run
// list, so the page can be looked at in a browser (npm run dev).
import { commandNames, eventNames } from '../src/api/index.js';
import { createStubBridge } from './stub-bridge.js';

export function installDevBridge(win) {
  const stub = createStubBridge({
    get_runtime_timing_config: {
      alphaSyncDetailIntervalMs: 500,
      alphaSyncPageIntervalMs: 2000,
      alphaSubmitPollIntervalMs: 5000,
    },
    close_startup_splashscreen: null,
    brain_bootstrap_auth_state: { authenticated: true, userId: 'DEV01', isConsultant: false },
    brain_get_alpha_bootstrap_state: { alphaCount: 1, requiresInitialSync: false },
    brain_get_simulation_rate_limit_status: { limit: 5000, remaining: 4200, resetSeconds: 3725, updatedAt: null },
    brain_get_challenge_leaderboard: { score: 5230.4, level: 'Expert' },
    brain_get_task_concurrency_status: { activeCount: 1, maxConcurrent: 3, availableCount: 2 },
    get_feishu_notification_config: { webhookUrl: '', secret: '', eventSettings: {} },
    fetch_app_update: null,
    brain_list_step1_runs: [
      {
        runId: 'DEV-RUN-1', status: 'running', strategyId: 'step1_default', datasetId: 'analyst4',
        region: 'USA', delay: 1, universe: 'TOP3000', instrumentType: 'EQUITY',
        neutralization: 'SUBINDUSTRY', maxRun: 200, totalScheduled: 200, totalRunning: 1,
        totalCompleted: 41, totalInvalid: 3, totalQualified: 5, totalUnqualified: 36,
        currentStage: '第 44 条已提交，正在等待平台回测结果', stageDetail: '已提交，正在等待平台回测结果',
        stageKind: 'waiting', updatedAt: new Date().toISOString(),
      },
    ],
    brain_list_step2_runs: [],
    brain_list_step3_runs: [],
    brain_list_local_alphas: {
      query: {}, total: 1,
      items: [{ alphaId: 'DEV-A1', name: 'dev', expression: 'rank(close)', grade: 'GOOD', color: 'GREEN',
        tag: 'step1', region: 'USA', universe: 'TOP3000', neutralization: 'MARKET', sharpe: 1.6,
        fitness: 1.1, returns: 0.08, turnover: 0.12, selfCorrelation: 0.42, submissionOverride: false,
        status: 'UNSUBMITTED', dateCreated: '2026-03-01T00:00:00Z' }],
    },
    brain_get_alpha_sync_status: { isRunning: false, phase: '', totalCount: 0, scannedCount: 0 },
    brain_get_qualified_alpha_check_status: { isRunning: false, phase: '' },
    brain_get_stats_dashboard: {
      overview: { totalAlphas: 120, qualifiedCount: 18, submittableCount: 6, submittedCount: 4,
        recentNewCount: 30, pendingSelfCorrelationPoolCount: 14, checkedSelfCorrelationCount: 9 },
      colorDistribution: [{ label: 'GREEN', value: 18 }, { label: 'RED', value: 90 }, { label: 'UNSET', value: 12 }],
      gradeDistribution: [{ label: 'GOOD', value: 10 }, { label: 'AVERAGE', value: 40 }],
      stagePerformance: [{ label: 'STEP1', taskCount: 3, totalCount: 600, queuedCount: 10, runningCount: 1,
        successCount: 500, failedCount: 89 }],
      blockers: [{ label: 'Sharpe 不足', value: 80 }, { label: 'Fitness 不足', value: 60 }],
    },
  }, { commands: commandNames(), events: eventNames() });
  win.__SIGNALYARD__ = stub.api;
  win.__stub = stub;
}
