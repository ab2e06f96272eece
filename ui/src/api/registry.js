// The one list of the backend's command and event names the page uses. Every named function of
// the api module is made here, so the stub bridge of the tests and the check against the
// program's command table read the same names the page sends.
import { invoke, listen } from '../bridge/index.js';

const commands = new Set();
const events = new Set();

/**
 * A command function: `toArgs` turns the function's parameters into the one argument object.
 * Its result is typed where it is exported (commands.js, stageRuns.js).
 * @template {unknown[]} P
 * @param {string} name
 * @param {(...params: P) => object} [toArgs]
 * @returns {(...params: P) => Promise<any>}
 */
export function command(name, toArgs) {
  commands.add(name);
  return (...params) => invoke(name, toArgs ? toArgs(...params) : {});
}

/**
 * A subscription function: `(handler) => unlisten`; the handler gets the event's payload.
 * @param {string} name
 * @returns {(handler: (payload: any) => void) => () => void}
 */
export function event(name) {
  events.add(name);
  return (handler) => listen(name, ({ payload }) => handler(payload));
}

export const commandNames = () => [...commands].sort();
export const eventNames = () => [...events].sort();
