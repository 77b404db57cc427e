// The page's only way into the native side: window.quillmark, which the window sets
// up before the page runs. invoke() always settles; a failure carries the error text.

export function invoke(name, args = {}) {
  const bridge = window.quillmark;
  if (!bridge || typeof bridge.invoke !== 'function') {
    return Promise.reject(new Error('The native bridge is not available'));
  }
  try {
    return Promise.resolve(bridge.invoke(name, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Receives the native side's events of this name; returns a function that stops it.
export function listen(name, fn) {
  const bridge = window.quillmark;
  if (!bridge || typeof bridge.listen !== 'function') return () => {};
  return bridge.listen(name, fn);
}

// The text of a failed call, as the native side worded it.
export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
