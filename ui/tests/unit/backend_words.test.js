// The words the page shares with the program, read from the program's own definitions, so that
// a word added or renamed on one side fails here instead of silently showing as "unknown".
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { SELF_CORRELATION_LIMIT } from '../../src/lib/alphas.js';
import { ERROR_KIND_WORDING } from '../../src/lib/commandError.js';
import { RUN_STATUSES, isActiveRun, isResumableRun } from '../../src/lib/stageRun.js';

const repository = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const source = (path) => readFileSync(resolve(repository, path), 'utf8');

// The text between `open` and the first `close` after it.
function block(text, open, close) {
  const start = text.indexOf(open);
  expect(start, `${open} not found`).toBeGreaterThanOrEqual(0);
  const end = text.indexOf(close, start + open.length);
  return text.slice(start + open.length, end);
}

describe('words shared with the program', () => {
  it('has a wording for exactly the error kinds the program sends', () => {
    const table = block(source('src/shell/bridge.h'), 'kPageErrorKinds[] = {', '};');
    const words = [...table.matchAll(/\{common::ErrorKind::k\w+, "([a-z_]+)"\}/g)].map((m) => m[1]);
    expect(words.length).toBeGreaterThan(5);
    expect(Object.keys(ERROR_KIND_WORDING).sort()).toEqual([...words].sort());
  });

  it('knows exactly the run statuses the program writes, active as the program counts them', () => {
    const records = source('src/app_service/stage_runner/run_records.h');
    const constants = new Map(
      [...block(records, 'namespace run_status {', '}').matchAll(/(k\w+) = "([a-z_]+)"/g)].map((m) => [m[1], m[2]]),
    );
    expect(constants.size).toBeGreaterThan(3);
    expect(Object.keys(RUN_STATUSES).sort()).toEqual([...constants.values()].sort());

    const active = [...block(records, 'kActiveRunStatuses{', '}').matchAll(/run_status::(k\w+)/g)].map((m) =>
      constants.get(m[1]),
    );
    expect(active.length).toBeGreaterThan(0);
    const activeOnPage = Object.keys(RUN_STATUSES).filter((status) => isActiveRun({ status }));
    expect(activeOnPage.sort()).toEqual(active.sort());
    // A run that holds a slot is never offered to be continued.
    for (const status of activeOnPage) expect(isResumableRun({ status })).toBe(false);
  });

  it('warns at the self-correlation limit the program qualifies alphas by', () => {
    const header = source('src/storage/workspace_stats_indexes.h');
    const limit = header.match(/kSelfCorrelationLimit = ([0-9.]+);/);
    expect(limit, 'kSelfCorrelationLimit not found').not.toBeNull();
    expect(SELF_CORRELATION_LIMIT).toBe(Number(limit[1]));
  });
});
