// Guarded browser storage: an unavailable store, a failed write or unparsable content counts as
// an absent value and is never reported.
function store(kind) {
  try {
    return kind === 'session' ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

export function readStored(kind, key) {
  try {
    return store(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStored(kind, key, value) {
  try {
    store(kind)?.setItem(key, value);
  } catch {
    // storage full or refused: the value is simply not kept
  }
}

export function removeStored(kind, key) {
  try {
    store(kind)?.removeItem(key);
  } catch {
    // nothing to do
  }
}

// A stored JSON object, or null when absent, unparsable or not an object.
export function readStoredObject(kind, key) {
  const text = readStored(kind, key);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}
