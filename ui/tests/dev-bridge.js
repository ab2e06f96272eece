// The development server's backend: the stub bridge with a signed-in account and an empty run
// list, so the page can be looked at in a browser (npm run dev).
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
  });
  win.__SIGNALYARD__ = stub.api;
  win.__stub = stub;
}
