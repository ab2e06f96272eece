import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { createStubBridge } from '../stub-bridge.js';
import { useInitialAlphaSync } from '../../src/composables/useInitialAlphaSync.js';

vi.mock('../../src/lib/toast.js', () => ({
  toast: { success: vi.fn(), warning: vi.fn(), error: vi.fn() },
}));
const { toast } = await import('../../src/lib/toast.js');

const status = (fields) => ({
  isRunning: false,
  hasAttempted: false,
  succeeded: false,
  phase: '',
  totalCount: 0,
  scannedCount: 0,
  syncedCount: 0,
  skippedCount: 0,
  failedCount: 0,
  lastError: null,
  ...fields,
});

describe('useInitialAlphaSync', () => {
  let stub;
  let flags;
  let sync;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.clearAllMocks();
    flags = { alphaBootstrapRequired: ref(false), brainAuthRequired: ref(true) };
    sync = useInitialAlphaSync({ ...flags, timing: { alphaSyncDetailIntervalMs: 500, alphaSyncPageIntervalMs: 2000 } });
  });

  afterEach(() => {
    sync.stopAlphaSyncPolling();
    vi.useRealTimers();
    delete window.__SIGNALYARD__;
  });

  function install(answers) {
    stub = createStubBridge(answers);
    window.__SIGNALYARD__ = stub.api;
  }

  it('lets the work area open when the library has alphas', async () => {
    install({ brain_get_alpha_bootstrap_state: { alphaCount: 4, requiresInitialSync: false } });
    await expect(sync.ensureInitialAlphaBootstrap()).resolves.toBe(true);
    expect(flags.alphaBootstrapRequired.value).toBe(false);
  });

  it('passes other failures of the bootstrap state to its caller', async () => {
    install({ brain_get_alpha_bootstrap_state: { error: '当前 Brain 账号工作区未初始化，请先完成 Brain 登录' } });
    await expect(sync.ensureInitialAlphaBootstrap()).rejects.toEqual({
      kind: 'other',
      message: '当前 Brain 账号工作区未初始化，请先完成 Brain 登录',
    });
  });

  it('adopts a sync that already runs instead of starting a second one', async () => {
    install({
      brain_get_alpha_bootstrap_state: { alphaCount: 0, requiresInitialSync: true },
      brain_get_alpha_sync_status: status({ isRunning: true, totalCount: 10, scannedCount: 15 }),
      brain_sync_all_alphas: status({ isRunning: true }),
    });
    await expect(sync.ensureInitialAlphaBootstrap()).resolves.toBe(false);
    expect(flags).toMatchObject({ alphaBootstrapRequired: { value: true }, brainAuthRequired: { value: false } });
    expect(stub.callsOf('brain_sync_all_alphas')).toHaveLength(0);
    expect(sync.alphaSyncProgress.value).toBe(100);
    expect(sync.alphaSyncCounterText.value).toBe('已扫描 15 / 总数 10（100%） / 新增 0 / 跳过 0 / 失败 0');
  });

  it('keeps the sync screen and polling when the sync ends with an error', async () => {
    install({
      brain_get_alpha_bootstrap_state: { alphaCount: 0, requiresInitialSync: true },
      brain_get_alpha_sync_status: status({}),
      brain_sync_all_alphas: status({ isRunning: true }),
    });
    await sync.ensureInitialAlphaBootstrap();
    expect(stub.callsOf('brain_sync_all_alphas')).toEqual([
      { name: 'brain_sync_all_alphas', args: { request: { dateCreatedGte: null, dateCreatedLte: null } } },
    ]);
    stub.set('brain_get_alpha_sync_status', status({ hasAttempted: true, failedCount: 2, lastError: 'GET /alphas/a1 returned error status' }));
    await vi.advanceTimersByTimeAsync(1500);
    expect(flags.alphaBootstrapRequired.value).toBe(true);
    expect(sync.alphaSyncStatus.value.lastError).toBe('GET /alphas/a1 returned error status');
    await vi.advanceTimersByTimeAsync(1500);
    expect(stub.callsOf('brain_get_alpha_sync_status')).toHaveLength(3);

    stub.set('brain_get_alpha_sync_status', status({ hasAttempted: true, succeeded: true }));
    await vi.advanceTimersByTimeAsync(1500);
    expect(flags.alphaBootstrapRequired.value).toBe(false);
    expect(toast.success).toHaveBeenCalledWith('线上 Alpha 数据同步完成，正在进入主界面');
    await vi.advanceTimersByTimeAsync(6000);
    expect(stub.callsOf('brain_get_alpha_sync_status')).toHaveLength(4);
  });

  it('shows a failed start through the command error text and keeps the starting display', async () => {
    install({
      brain_get_alpha_bootstrap_state: { alphaCount: 0, requiresInitialSync: true },
      brain_get_alpha_sync_status: status({}),
      brain_sync_all_alphas: { error: 'failed to call GET /users/self/alphas: timeout', kind: 'timeout' },
    });
    await sync.ensureInitialAlphaBootstrap();
    expect(toast.error).toHaveBeenCalledWith('启动线上 Alpha 同步失败，请求服务失败，请检查网络后重试');
    expect(sync.alphaSyncStatus.value).toMatchObject({ isRunning: true, phase: '正在准备同步线上 Alpha' });
    expect(sync.alphaSyncCounterText.value).toBe('已扫描 0 / 总数 0（6%） / 新增 0 / 跳过 0 / 失败 0');
    expect(sync.isStartingAlphaSync.value).toBe(false);
  });
});
