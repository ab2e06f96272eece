// The page's api module against the program: every command the page sends is in the program's
// command table, every event it listens to is sent by the program, and the stub bridge refuses
// names the api module does not know.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { commandNames, eventNames, stageRuns } from '../../src/api/index.js';
import { createStubBridge } from '../stub-bridge.js';

const src = resolve(__dirname, '../../../src');

function cppSources(folder) {
  return readdirSync(folder, { recursive: true })
    .filter((f) => /\.(cpp|h)$/.test(f))
    .map((f) => readFileSync(join(folder, f), 'utf8'));
}

describe('api module', () => {
  it('sends only commands of the program command table', () => {
    const table = new Set(
      cppSources(join(src, 'commands')).flatMap((text) =>
        [...text.matchAll(/\{"([a-z0-9_]+)", Mode::/g)].map((m) => m[1]),
      ),
    );
    expect(table.size).toBeGreaterThan(0);
    expect(commandNames().filter((name) => !table.has(name))).toEqual([]);
  });

  it('listens only to events the program sends', () => {
    const text = cppSources(src).join('\n');
    // A stage's events may be named with the stage filled in ("{}:prepare-progress").
    const sent = (name) => text.includes(`"${name}"`) || text.includes(`"{}:${name.replace(/^step[123]:/, '')}"`);
    expect(eventNames().filter((name) => !sent(name))).toEqual([]);
  });

  it('gives each stage its own calls and refuses another stage', () => {
    expect(stageRuns('step1').listRuns).not.toBe(stageRuns('step2').listRuns);
    expect(() => stageRuns('step4')).toThrow('unknown stage step4');
  });

  it('makes the stub bridge refuse names the page does not know', async () => {
    const names = { commands: commandNames(), events: eventNames() };
    expect(() => createStubBridge({ brain_list_step4_runs: [] }, names)).toThrow(
      'stub answer for unknown command brain_list_step4_runs',
    );
    const stub = createStubBridge({ brain_list_step1_runs: [] }, names);
    expect(() => stub.set('brain_login_v2', null)).toThrow('unknown command brain_login_v2');
    expect(() => stub.emit('step1:run-updated')).toThrow('step1:run-updated');
    await expect(stub.api.invoke('brain_list_step9_runs', {})).rejects.toEqual({
      kind: 'other',
      message: 'command brain_list_step9_runs not found',
    });
    await expect(stub.api.invoke('brain_list_step1_runs', {})).resolves.toEqual([]);
  });
});
