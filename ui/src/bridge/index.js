// The one module that talks to the desktop program. Pages reach commands and events through the
// typed functions of ui/src/api, which call invoke() and listen() here and alone know the wire
// names; pages import from here only what is not a command:
//   const version = await getAppVersion();
//   await openUrl(link);  // in the system's browser
// The program injects `window.__SIGNALYARD__` before the page loads; tests inject a stub of the
// same shape (tests/stub-bridge.js).

/**
 * What a failed command rejects with: the backend's error text (`message`, shown as it is where a
 * page shows the raw text) and its kind, a word of the program's error-kind table
 * (src/shell/bridge.h; the page's copy is ERROR_KIND_WORDING in lib/commandError.js). The
 * submission commands' error object keeps its own keys beside these (`checks`,
 * `timeoutSeconds`, ...). Pages tell failures apart by `kind` and such fields, never by the text.
 * @typedef {object} CommandRejection
 * @property {string} kind
 * @property {string} message
 */

function shellApi() {
  const api = typeof window === 'undefined' ? undefined : window.__SIGNALYARD__;
  if (!api) throw 'command bridge unavailable';
  return api;
}

/**
 * The rejection in its one shape: the program's {kind, message} (or error object) as it came;
 * anything else (the bridge itself failing) as a text of kind "other".
 * @param {unknown} error
 * @returns {CommandRejection}
 */
export function asCommandRejection(error) {
  if (error !== null && typeof error === 'object') {
    const e = /** @type {{kind?: unknown, message?: unknown}} */ (error);
    if (typeof e.message === 'string' && typeof e.kind === 'string') {
      return /** @type {CommandRejection} */ (error);
    }
    if (typeof e.message === 'string') return { ...e, kind: 'other', message: e.message };
  }
  return { kind: 'other', message: typeof error === 'string' ? error : String(error ?? '') };
}

/**
 * Invokes a command with one argument object; resolves with its JSON result, rejects with a
 * CommandRejection (the program's rejection passes on unchanged).
 * @param {string} name
 * @param {object} [args]
 * @returns {Promise<any>}
 */
export async function invoke(name, args = {}) {
  try {
    return await shellApi().invoke(name, args ?? {});
  } catch (error) {
    throw asCommandRejection(error);
  }
}

// Subscribes to a backend event; the handler gets {event, payload}. Returns the unsubscribe
// function. A throwing handler never reaches the shell.
export function listen(event, handler) {
  return shellApi().listen(event, (envelope) => {
    try {
      const result = handler(envelope);
      if (result && typeof result.catch === 'function') result.catch(() => {});
    } catch (error) {
      console.warn(`[bridge] handler of ${event} failed`, error);
    }
  });
}

// A channel for streamed messages: pass it as an argument value; messages arrive in order.
export function createChannel(onmessage) {
  const { Channel } = shellApi();
  return new Channel(onmessage);
}

export function getAppVersion() {
  return shellApi().app.getVersion();
}

// Opens an http(s) address in the system's default browser.
export function openUrl(url) {
  return shellApi().opener.openUrl(url);
}
