import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, ref } from 'vue';
import { createStubBridge } from '../stub-bridge.js';
import { useTaskConcurrency } from '../../src/composables/useTaskConcurrency.js';

describe('useTaskConcurrency', () => {
  let stub;
  let resolveQuery;
  let active;

  beforeEach(() => {
    vi.useFakeTimers();
    active = ref(false);
    stub = createStubBridge({
      brain_get_task_concurrency_status: () =>
        new Promise((resolve) => {
          resolveQuery = () => resolve({ activeCount: 2, maxConcurrent: 3 });
        }),
    });
    window.__SIGNALYARD__ = stub.api;
  });

  afterEach(() => {
    vi.useRealTimers();
    delete window.__SIGNALYARD__;
  });

  const queries = () => stub.callsOf('brain_get_task_concurrency_status').length;
  const settle = async () => {
    resolveQuery();
    await vi.advanceTimersByTimeAsync(0);
  };

  it('queries 3 s after activation and joins three events within 600 ms into one query', async () => {
    const { taskConcurrency, dispose } = useTaskConcurrency(active);
    active.value = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(2999);
    expect(queries()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(queries()).toBe(1);
    await settle();
    expect({ ...taskConcurrency }).toEqual({ activeCount: 2, maxConcurrent: 3, availableCount: 1 });

    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(200);
    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(200);
    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(199);
    expect(queries()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(queries()).toBe(2);
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(queries()).toBe(2);
    dispose();
  });

  it('follows a query that an event overtook with exactly one more', async () => {
    const { dispose } = useTaskConcurrency(active);
    active.value = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(3000);
    expect(queries()).toBe(1);
    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(600);
    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(600);
    expect(queries()).toBe(1);
    await settle();
    expect(queries()).toBe(2);
    await settle();
    await vi.advanceTimersByTimeAsync(5000);
    expect(queries()).toBe(2);
    dispose();
  });

  it('sends nothing when the stage page is left within 3 s', async () => {
    const { dispose } = useTaskConcurrency(active);
    active.value = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(2000);
    active.value = false;
    await nextTick();
    stub.emit('task-concurrency-updated');
    await vi.advanceTimersByTimeAsync(10000);
    expect(queries()).toBe(0);
    expect(stub.listenerCount('task-concurrency-updated')).toBe(0);
    dispose();
  });
});
