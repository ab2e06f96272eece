// What the page does in a real browser, with the stub bridge in place of the program.
import { expect, expectEqual } from './harness.mjs';

// The answers of a signed-in account with a library (each test changes what it needs).
const signedIn = () => ({
  get_runtime_timing_config: { alphaSyncDetailIntervalMs: 500, alphaSyncPageIntervalMs: 2000, alphaSubmitPollIntervalMs: 5000 },
  close_startup_splashscreen: null,
  brain_bootstrap_auth_state: { authenticated: true, userId: 'UA12345', isConsultant: false },
  brain_get_alpha_bootstrap_state: { alphaCount: 3, requiresInitialSync: false },
  brain_get_simulation_rate_limit_status: { limit: null, remaining: null, resetSeconds: null, updatedAt: null },
  brain_get_challenge_leaderboard: { score: 1200, level: 'Gold' },
  brain_get_task_concurrency_status: { activeCount: 0, maxConcurrent: 3, availableCount: 3 },
  fetch_app_update: null,
});

const signedOut = () => ({
  get_runtime_timing_config: { alphaSyncDetailIntervalMs: 500, alphaSyncPageIntervalMs: 2000, alphaSubmitPollIntervalMs: 5000 },
  close_startup_splashscreen: null,
  brain_bootstrap_auth_state: { authenticated: false, biometricRequired: false },
  brain_get_alpha_bootstrap_state: { alphaCount: 3, requiresInitialSync: false },
  brain_get_simulation_rate_limit_status: { limit: null, remaining: null, resetSeconds: null, updatedAt: null },
  brain_get_challenge_leaderboard: { score: 1200, level: 'Gold' },
  brain_get_task_concurrency_status: { activeCount: 0, maxConcurrent: 3, availableCount: 3 },
  fetch_app_update: null,
});

export const tests = [
  {
    name: 'signed-in account opens the work area',
    answers: signedIn,
    async run(page, h) {
      await h.waitHash('#/step1');
      await page.locator('[data-test=pill-version]').waitFor();
      expectEqual(await h.text('[data-test=pill-version]'), 'v1.0.9', 'version pill');
      expectEqual(
        await page.locator('.top-bar__tab').allInnerTexts(),
        ['一阶段', '二阶段', '三阶段', 'Alphas', '统计'],
        'tabs',
      );
      await page.waitForFunction(() => window.__syFirstScreenAt > 0);
      await page.waitForTimeout(300);
      expectEqual((await h.calls('close_startup_splashscreen')).length, 1, 'splash close calls');
    },
  },
  {
    name: 'signed-out account sees the login',
    answers: signedOut,
    async run(page, h) {
      await h.waitHash('#/brain-login');
      await page.locator('[data-test=login-submit]').waitFor();
      expectEqual(await h.text('[data-test=login-status]'), '验证 WorldQuant Brain 的账号密码', 'status line');
      expectEqual((await h.calls('close_startup_splashscreen')).length, 1, 'splash close calls');
    },
  },
];
