// The backend's commands as named functions, one a command, grouped by area. Pages and
// composables call these; none spells a command name. Each resolves with the command's JSON
// result (shapes below as the program writes them; `npm test` checks the page's use of them) or
// rejects with a CommandRejection {kind, message} (bridge/index.js; the submission commands'
// error object carries `checks`, `timeoutSeconds` and the rest of its record beside these).
import { command } from './registry.js';

// ---- application ----

/**
 * @typedef {object} RuntimeTiming
 * @property {number} alphaSyncDetailIntervalMs
 * @property {number} alphaSyncPageIntervalMs
 * @property {number} alphaSubmitPollIntervalMs
 */
/** @type {() => Promise<RuntimeTiming>} */
export const getRuntimeTimingConfig = command('get_runtime_timing_config');
/** @type {() => Promise<null>} */
export const closeStartupSplashscreen = command('close_startup_splashscreen');

// ---- BRAIN login ----

/**
 * @typedef {object} AuthState
 * @property {boolean} authenticated
 * @property {boolean} autoLoggedIn
 * @property {boolean} hasSavedCredentials
 * @property {string|null} userId
 * @property {boolean} isConsultant
 * @property {boolean} isReferral
 * @property {boolean} biometricRequired
 * @property {string|null} biometricUrl
 */
/** @type {() => Promise<AuthState>} */
export const getBootstrapAuthState = command('brain_bootstrap_auth_state');

/**
 * @typedef {{username: string, password: string}} LoginInput
 * @typedef {object} LoginResult
 * @property {"authenticated" | "biometricRequired"} status
 * @property {string} [biometric_url] the face-check link, while a face check is pending
 * @property {string} [biometricUrl] the same link in the camel case of the auth state and the
 *   face-check event; read first, so that the link is not lost should this answer come to spell
 *   it as they do (today the program writes the snake-case key)
 * @property {{userId: string, tokenExpirySeconds: number, permissions: string[]}} [authentication]
 * @property {object} [profile] the platform's user profile
 * @property {{brainUserId: string, email: string, permissions: string[]}} [stored_user]
 */
/** @type {(input: LoginInput) => Promise<LoginResult>} */
export const brainLogin = command('brain_login', (input) => ({ input }));
/** @type {(input: LoginInput) => Promise<LoginResult>} */
export const completeBiometricLogin = command('brain_complete_biometric_login', (input) => ({ input }));

// ---- top bar ----

/** @type {() => Promise<{score?: number, level?: string} | null>} */
export const getChallengeLeaderboard = command('brain_get_challenge_leaderboard');
/**
 * @typedef {object} RateLimitSnapshot
 * @property {number|null} limit
 * @property {number|null} remaining
 * @property {number|null} resetSeconds
 * @property {string|null} updatedAt
 */
/** @type {() => Promise<RateLimitSnapshot|null>} */
export const getSimulationRateLimitStatus = command('brain_get_simulation_rate_limit_status');
/** @type {() => Promise<{activeCount: number, maxConcurrent: number, availableCount: number}>} */
export const getTaskConcurrencyStatus = command('brain_get_task_concurrency_status');

// ---- alpha library, sync and statistics ----

/** @type {() => Promise<{alphaCount: number, requiresInitialSync: boolean}>} */
export const getAlphaBootstrapState = command('brain_get_alpha_bootstrap_state');
/**
 * @typedef {object} AlphaSyncStatus
 * @property {boolean} isRunning
 * @property {boolean} hasAttempted
 * @property {boolean} succeeded
 * @property {string} phase
 * @property {string|null} scopeLabel
 * @property {number} totalCount
 * @property {number} scannedCount
 * @property {number} syncedCount
 * @property {number} skippedCount
 * @property {number} failedCount
 * @property {string|null} lastError
 * @property {string|null} startedAt
 * @property {string|null} finishedAt
 */
/** @type {() => Promise<AlphaSyncStatus>} */
export const getAlphaSyncStatus = command('brain_get_alpha_sync_status');
/** @type {(request: {dateCreatedGte: string|null, dateCreatedLte: string|null}) => Promise<AlphaSyncStatus>} */
export const syncAllAlphas = command('brain_sync_all_alphas', (request) => ({ request }));
/** @type {(query: object) => Promise<{query: object, total: number, items: object[]}>} */
export const listLocalAlphas = command('brain_list_local_alphas', (query) => ({ query }));
/** @type {(alphaId: string) => Promise<object>} */
export const syncAlphaDetail = command('brain_sync_alpha_detail', (alphaId) => ({ alphaId }));
/** @type {() => Promise<object>} overview, distributions, stage performance and blockers */
export const getStatsDashboard = command('brain_get_stats_dashboard');
/** @type {() => Promise<object[]>} */
export const getParameterPerformanceStats = command('brain_get_parameter_performance_stats');

// ---- qualified-alpha check and submission ----

/**
 * @typedef {object} QualifiedCheckStatus
 * @property {boolean} isRunning
 * @property {string} phase
 * @property {string|null} scopeLabel
 * @property {number} totalSubmittedCount
 * @property {number} processedSubmittedCount
 * @property {number} cachedSubmittedCount
 * @property {number} totalTargetCount
 * @property {number} processedTargetCount
 * @property {number} successTargetCount
 * @property {number} failedTargetCount
 * @property {number} submittableTargetCount
 * @property {number} blockedTargetCount
 * @property {string|null} currentAlphaId
 * @property {string|null} lastError
 * @property {string|null} startedAt
 * @property {string|null} finishedAt
 */
/** @type {() => Promise<QualifiedCheckStatus>} */
export const getQualifiedAlphaCheckStatus = command('brain_get_qualified_alpha_check_status');
/** @type {(request: {query: object, mode: string}) => Promise<QualifiedCheckStatus>} */
export const startQualifiedAlphaCheck = command('brain_start_qualified_alpha_check', (request) => ({
  request,
}));
/** @type {(alphaId: string) => Promise<{alphaId: string, statusCode: number, accepted: boolean}>} */
export const submitAlpha = command('brain_submit_alpha', (alphaId) => ({ alphaId }));
/** @type {(alphaId: string) => Promise<{checks: object[], selfCorrelated: object|null, submitted: boolean}>} */
export const getAlphaSubmitResult = command('brain_get_alpha_submit_result', (alphaId) => ({ alphaId }));

// ---- stage form options ----

/** @type {() => Promise<object>} the platform's simulation options (`actions.POST.settings.children`) */
export const getSimulationOptions = command('brain_get_simulation_options');
/**
 * @type {(query: {instrumentType: string, region: string, delay: number, universe: string})
 *   => Promise<{results: {id: string, name?: string}[]}>}
 */
export const getDataSets = command('brain_get_data_sets', (query) => ({ query }));

// ---- Feishu notifications ----

/**
 * @typedef {object} FeishuConfig
 * @property {string} webhookUrl
 * @property {string} secret
 * @property {Object<string, boolean>} eventSettings
 */
/** @type {() => Promise<FeishuConfig>} */
export const getFeishuNotificationConfig = command('get_feishu_notification_config');
/** @type {(input: FeishuConfig) => Promise<FeishuConfig>} */
export const saveFeishuNotificationConfig = command('save_feishu_notification_config', (input) => ({
  input,
}));
/** @type {() => Promise<null>} */
export const sendFeishuTestNotification = command('send_feishu_test_notification');

// ---- updates ----

/** @type {() => Promise<{version: string, isForceUpdate?: boolean}|null>} null when up to date */
export const fetchAppUpdate = command('fetch_app_update');
/** @type {(metadata: object, onEvent: object) => Promise<null>} `onEvent`: a bridge channel */
export const installAppUpdate = command('install_app_update', (metadata, onEvent) => ({
  metadata,
  onEvent,
}));
