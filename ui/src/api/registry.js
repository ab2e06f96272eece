// The one list of the backend's command and event names the page uses. Every named function of
// the api module is made here, so the stub bridge of the tests and the check against the
// program's command table read the same names the page sends.
import { invoke, listen } from '../bridge/index.js';

const commands = new Set();
const events = new Set();

// A command function: `toArgs` turns the function's parameters into the one argument object.
export function command(name, toArgs = () => ({})) {
  commands.add(name);
  return (...params) => invoke(name, toArgs(...params));
}

// A subscription function: `(handler) => unlisten`; the handler gets the event's payload.
export function event(name) {
  events.add(name);
  return (handler) => listen(name, ({ payload }) => handler(payload));
}

export const commandNames = () => [...commands].sort();
export const eventNames = () => [...events].sort();
