import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createStubBridge } from '../stub-bridge.js';
import { formatCommandError } from '../../src/lib/commandError.js';
import {
  loadRuntimeTimingConfig,
  resetRuntimeTimingConfigForTests,
  runtimeTimingConfig,
} from '../../src/lib/runtimeTiming.js';
import { SyncEtaEstimator, formatDuration } from '../../src/lib/syncEta.js';
import { invoke } from '../../src/bridge/index.js';

describe('formatCommandError', () => {
  const transport = (message) => ({ kind: 'transport', message });
  const cases = [
    [transport('failed to call GET /x: connect refused'), '启动线上 Alpha 同步失败', '启动线上 Alpha 同步失败，请求服务失败，请检查网络后重试'],
    [transport('failed to call GET /x: connect refused'), undefined, '操作失败，请求服务失败，请检查网络后重试'],
    [{ kind: 'rejected', message: '账号或密码错误' }, '验证失败', '账号或密码错误'],
    ['  账号或密码错误  ', undefined, '账号或密码错误'],
    [{ message: '   ' }, '验证失败', '验证失败，请稍后重试'],
    [{ kind: 'rejected', message: 'alpha submit rejected', checks: [] }, '提交失败', '提交未通过'],
    [{ kind: 'rejected', message: 'alpha submit failed', checks: [{ name: 'LOW_SHARPE', result: 'FAIL' }] }, undefined, '提交未通过'],
    [{ kind: 'other', message: 'something odd' }, '', '操作失败，请稍后重试'],
    ['something odd', '保存失败', '保存失败，请稍后重试'],
    [{ kind: 'timeout', message: 'alpha submit polling timed out', timeoutSeconds: 900 }, '获取提交结果失败，请稍后重试', '获取提交结果失败，等待时间过长，请稍后重试'],
    [{ kind: 'timeout', message: 'alpha submit polling timed out', timeoutSeconds: 900 }, '获取提交结果失败', '获取提交结果失败，等待时间过长，请稍后重试'],
    [{ kind: 'not_found', message: 'GET /competitions/challenge returned error status' }, '检查更新失败，请稍后重试', '检查更新失败，请求服务失败，请检查网络后重试'],
    [{ kind: 'invalid_input', message: 'invalid args `input` for command brain_login' }, '验证失败', '验证失败，请求服务失败，请检查网络后重试'],
    [null, undefined, '操作失败，请稍后重试'],
    // The kind decides, not the English text: a failed call of the submission poll is no time
    // limit of its own, a refused call without checks no verdict, and an unknown word none.
    [{ kind: 'timeout', message: 'failed to call /alphas/A1/submit: request timed out after 120 s', timeoutSeconds: null }, '提交 Alpha 失败', '提交 Alpha 失败，请求服务失败，请检查网络后重试'],
    [{ kind: 'rejected', message: 'GET /users/self/alphas returned error status', checks: null }, '加载失败', '加载失败，请求服务失败，请检查网络后重试'],
    [{ kind: 'other', message: 'failed to open database: network file system' }, '加载失败', '加载失败，请稍后重试'],
    [{ kind: 'toString', message: 'x' }, '加载失败', '加载失败，请稍后重试'],
  ];
  it.each(cases)('%j with context %j', (error, context, expected) => {
    expect(formatCommandError(error, context)).toBe(expected);
  });
});

describe('bridge', () => {
  afterEach(() => {
    delete window.__SIGNALYARD__;
  });

  it('passes the program\'s rejections on with their kind', async () => {
    const errorObject = { kind: 'rejected', message: 'alpha submit rejected', checks: [{ name: 'SHARPE', result: 'FAIL' }] };
    const stub = createStubBridge({
      brain_submit_alpha: { error: errorObject },
      brain_login: { error: '账号已被锁定', kind: 'rejected' },
    });
    window.__SIGNALYARD__ = stub.api;
    await expect(invoke('brain_submit_alpha', { alphaId: 'a1' })).rejects.toBe(errorObject);
    await expect(invoke('brain_login', {})).rejects.toEqual({ kind: 'rejected', message: '账号已被锁定' });
    await expect(invoke('brain_get_stats_dashboard')).rejects.toEqual({
      kind: 'other',
      message: 'command brain_get_stats_dashboard not found',
    });
    expect(stub.calls.map((c) => c.args)).toEqual([{ alphaId: 'a1' }, {}, {}]);
  });

  it('gives a failure of the bridge itself the same shape', async () => {
    await expect(invoke('brain_login', {})).rejects.toEqual({ kind: 'other', message: 'command bridge unavailable' });
    window.__SIGNALYARD__ = {
      invoke: async (name) => {
        throw name === 'a' ? 'a text' : { message: 'an object', checks: [] };
      },
    };
    await expect(invoke('a')).rejects.toEqual({ kind: 'other', message: 'a text' });
    await expect(invoke('b')).rejects.toEqual({ kind: 'other', message: 'an object', checks: [] });
  });
});

describe('loadRuntimeTimingConfig', () => {
  let stub;
  beforeEach(() => {
    resetRuntimeTimingConfigForTests();
    stub = createStubBridge({
      get_runtime_timing_config: { value: { alphaSyncDetailIntervalMs: 0, alphaSyncPageIntervalMs: 2000 }, delayMs: 5 },
    });
    window.__SIGNALYARD__ = stub.api;
  });

  it('shares one call between two callers and keeps defaults for values that are not positive', async () => {
    const [a, b] = await Promise.all([loadRuntimeTimingConfig(), loadRuntimeTimingConfig()]);
    expect(a).toBe(b);
    expect(stub.callsOf('get_runtime_timing_config')).toHaveLength(1);
    expect({ ...runtimeTimingConfig }).toEqual({
      alphaSyncDetailIntervalMs: 350,
      alphaSyncPageIntervalMs: 2000,
      alphaSubmitPollIntervalMs: 5000,
    });
    await loadRuntimeTimingConfig();
    expect(stub.callsOf('get_runtime_timing_config')).toHaveLength(1);
    await loadRuntimeTimingConfig(true);
    expect(stub.callsOf('get_runtime_timing_config')).toHaveLength(2);
  });

  it('retries on the next call after a failure', async () => {
    stub.set('get_runtime_timing_config', { error: 'boom' });
    await expect(loadRuntimeTimingConfig()).rejects.toEqual({ kind: 'other', message: 'boom' });
    stub.set('get_runtime_timing_config', { alphaSyncDetailIntervalMs: 500 });
    await loadRuntimeTimingConfig();
    expect(stub.callsOf('get_runtime_timing_config')).toHaveLength(2);
    expect(runtimeTimingConfig.alphaSyncDetailIntervalMs).toBe(500);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0 秒'],
    [-5000, '0 秒'],
    [59499, '59 秒'],
    [59500, '1 分 0 秒'],
    [3600000, '1 小时 0 分 0 秒'],
    [3725000, '1 小时 2 分 5 秒'],
  ])('%i ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('SyncEtaEstimator', () => {
  const timing = { alphaSyncDetailIntervalMs: 500, alphaSyncPageIntervalMs: 2000 };
  const running = (scanned, total = 1000) => ({ isRunning: true, totalCount: total, scannedCount: scanned });
  let now;
  let eta;
  beforeEach(() => {
    now = 1_000_000;
    eta = new SyncEtaEstimator(timing, () => now);
  });

  it('keeps no sample and no estimate before anything was scanned', () => {
    eta.update(running(0));
    expect(eta.samples).toEqual([]);
    expect(eta.remainingMs).toBeNull();
    expect(eta.label).toBe('');
  });

  it('reads zero once everything was scanned and clears when the sync stops', () => {
    eta.update(running(1000));
    expect(eta.label).toBe('预计剩余 0 秒');
    eta.update({ isRunning: false, totalCount: 1000, scannedCount: 1000 });
    expect(eta.label).toBe('');
    expect(eta.remainingMs).toBeNull();
  });

  it('merges equal scanned counts into one sample with the later time', () => {
    eta.update(running(10));
    now += 700;
    eta.update(running(10));
    expect(eta.samples).toEqual([{ scanned: 10, time: 1_000_700 }]);
  });

  it('starts at the pacing floor and follows the measured rate, never below the floor', () => {
    eta.update(running(100));
    // 900 left × 500 ms + 9 pages × 2000 ms
    expect(eta.remainingMs).toBe(468_000);
    now += 10_000;
    eta.update(running(120));
    // 20 alphas in 10 s → 880 × 500 ms = 440 s, above the floor of 880×500 + 8×2000 = 456 s
    expect(eta.remainingMs).toBe(456_000);
    now += 1000;
    eta.update(running(140));
    // against the nearest sample 8 or more below: 20 alphas in 1 s, so the floor decides
    expect(eta.remainingMs).toBe(446_000);
    expect(eta.label).toBe('预计剩余 7 分 26 秒');
    now += 60_000;
    eta.update(running(148));
    // counted down by the minute that passed, but never below 852 × 500 + 8 × 2000 ms
    expect(eta.remainingMs).toBe(442_000);
  });

  it('keeps the newest forty samples', () => {
    for (let i = 1; i <= 50; i++) {
      now += 100;
      eta.update(running(i));
    }
    expect(eta.samples).toHaveLength(40);
    expect(eta.samples[0].scanned).toBe(11);
  });
});
