// The shell's bridge, run at the start of every page: commands, plugin operations and events.
(() => {
  if (window.__ORVANE__) return;
  const handlers = new Map();
  // Raw bytes arrive as Base64 and reach the page as an ArrayBuffer.
  const buffer = (b64) => {
    const text = atob(b64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  };
  // The web view settles the promise of each message with the shell's answer: JSON naming a value or
  // raw bytes, or the English message of a failure, which the page gets as that text.
  const call = (message) =>
    window.webkit.messageHandlers.orvane.postMessage(JSON.stringify(message)).then(
      (text) => {
        const answer = JSON.parse(text);
        return 'bytes' in answer ? buffer(answer.bytes) : answer.value;
      },
      (error) => {
        throw error instanceof Error ? error.message : error;
      },
    );
  const plugin = (name, op, args = {}) => call({ plugin: name, op, args });
  window.__ORVANE__ = Object.freeze({
    invoke: (cmd, args = {}) => call({ cmd, args }),
    plugin,
    // Resolves with a function that stops the handler.
    listen: async (event, handler) => {
      const id = await plugin('event', 'listen', { event });
      handlers.set(id, handler);
      return () => {
        handlers.delete(id);
        return plugin('event', 'unlisten', { id });
      };
    },
    emit: (event, payload = null) => plugin('event', 'emit', { event, payload }),
    emitTo: (target, event, payload = null) => plugin('event', 'emit_to', { target, event, payload }),
    // Called by the shell: an event for one listener.
    event: (id, message) => {
      const handler = handlers.get(id);
      if (handler) handler(message);
    },
  });
})();
