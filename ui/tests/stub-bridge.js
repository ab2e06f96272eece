// A stand-in for the program's command bridge (`window.__SIGNALYARD__`), shared by the unit
// tests (imported) and the browser tests (its source injected before the page loads, with the
// `export` keywords removed, so keep it one self-contained function).
//
//   const stub = createStubBridge({
//     brain_bootstrap_auth_state: { authenticated: true, userId: 'U1' },  // a value
//     brain_login: { error: '账号或密码错误' },                          // a rejection (kind other)
//     brain_get_data_sets: { error: 'failed to call', kind: 'transport' }, // ... of a kind
//     brain_submit_alpha: { error: { message: 'x', checks: [] } },       // an error object
//     fetch_app_update: { value: null, delayMs: 500 },                    // a delayed value
//     install_app_update: (args, stub) => { ... },                        // a function
//   });
//   window.__SIGNALYARD__ = stub.api;
//   stub.calls            // [{ name, args }] in call order
//   stub.emit('brain:biometric-required', { message, biometricUrl });
//   stub.set('brain_login', { value: {...} });
// A command with no answer rejects as the program rejects a command it does not know ("command
// {name} not found", kind other). Rejections take the program's shape: {kind, message}, or the
// error object with its kind beside its keys.
// `options.commands` / `options.events`: the names the page's api module knows (commandNames(),
// eventNames()); given, an answer or an emitted event under any other name is a test error, and
// a call of another name is answered as the program answers an unknown command.
export function createStubBridge(answers = {}, options = {}) {
  const knownCommands = options.commands ? new Set(options.commands) : null;
  const knownEvents = options.events ? new Set(options.events) : null;
  const checkCommand = (name) => {
    if (knownCommands && !knownCommands.has(name)) throw new Error(`stub answer for unknown command ${name}`);
  };
  const table = new Map(Object.entries(answers));
  for (const name of table.keys()) checkCommand(name);
  const listeners = new Map();
  const channels = new Map();
  const calls = [];
  let nextChannel = 1;
  const version = options.version ?? '1.0.9';
  const opened = [];

  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const isSpec = (a) =>
    a !== null &&
    typeof a === 'object' &&
    !Array.isArray(a) &&
    Object.keys(a).length > 0 &&
    Object.keys(a).every((k) => ['value', 'error', 'kind', 'delayMs'].includes(k));
  const rejection = (error, kind) =>
    error !== null && typeof error === 'object'
      ? ('kind' in error ? error : { ...error, kind: kind ?? 'other' })
      : { kind: kind ?? 'other', message: String(error) };

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : null;
      channels.set(this.id, this);
    }
    toJSON() {
      return { __syChannel: this.id };
    }
  }

  const stub = {
    calls,
    opened,
    set(name, answer) {
      checkCommand(name);
      table.set(name, answer);
    },
    callsOf(name) {
      return calls.filter((c) => c.name === name);
    },
    emit(event, payload = null) {
      if (knownEvents && !knownEvents.has(event)) throw new Error(`stub event ${event} is unknown to the page`);
      for (const handler of Array.from(listeners.get(event) ?? [])) handler({ event, payload });
    },
    send(channelId, message) {
      channels.get(channelId)?.onmessage?.(message);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
  };

  async function invoke(name, args = {}) {
    calls.push({ name, args: args === undefined ? {} : args });
    // Unknown names and names without an answer get what the shell answers.
    if (knownCommands && !knownCommands.has(name)) throw rejection(`command ${name} not found`);
    if (!table.has(name)) throw rejection(`command ${name} not found`);
    let answer = table.get(name);
    if (typeof answer === 'function') return answer(args, stub);
    if (!isSpec(answer)) answer = { value: answer };
    if (answer.delayMs) await wait(answer.delayMs);
    if ('error' in answer) throw rejection(answer.error, answer.kind);
    return answer.value === undefined ? null : answer.value;
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (envelope) => handler(envelope);
    set.add(entry);
    return () => set.delete(entry);
  }

  stub.api = {
    invoke,
    listen,
    Channel,
    app: { getVersion: () => Promise.resolve(version) },
    opener: {
      openUrl: (url) => {
        opened.push(String(url));
        return options.openUrlError ? Promise.reject(options.openUrlError) : Promise.resolve(null);
      },
    },
  };
  return stub;
}
