// The one module that talks to the desktop program. Pages call the backend only through it:
//   const runs = await invoke('brain_list_step1_runs');
//   const unlisten = listen('step1:runs-updated', ({ payload }) => reload());
//   const channel = createChannel((message) => onProgress(message));
// The program injects `window.__SIGNALYARD__` before the page loads; tests inject a stub of the
// same shape (tests/stub-bridge.js).

function shellApi() {
  const api = typeof window === 'undefined' ? undefined : window.__SIGNALYARD__;
  if (!api) throw 'command bridge unavailable';
  return api;
}

// Invokes a command with one argument object; resolves with its JSON result. A rejection
// (an error text, or the submission commands' error object) passes on unchanged.
export async function invoke(name, args = {}) {
  return shellApi().invoke(name, args ?? {});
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
