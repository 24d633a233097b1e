// The shell's bridge, run at the start of every page: commands, plugin operations and events.
(() => {
  if (window.__ORVANE__) return;
  const pending = new Map();
  const handlers = new Map();
  // Ids start at random: an answer still on its way to the page this one replaced (a reload while a call
  // was out) then finds no promise of this page to settle.
  let nextCall = 1 + Math.floor(Math.random() * 2 ** 52);
  const post = (message) => window.webkit.messageHandlers.orvane.postMessage(JSON.stringify(message));
  const call = (message) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      post({ ...message, call: id });
    });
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
    // Called by the shell: the answer of a call, and an event for one listener.
    answer: (id, ok, value) => {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(value);
    },
    // Raw bytes arrive as Base64 and reach the page as an ArrayBuffer.
    answerBytes: (id, b64) => {
      const text = atob(b64);
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      window.__ORVANE__.answer(id, true, bytes.buffer);
    },
    event: (id, message) => {
      const handler = handlers.get(id);
      if (handler) handler(message);
    },
  });
})();
