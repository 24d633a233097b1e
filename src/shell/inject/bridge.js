// The shell's bridge, run at the start of the application's own pages: commands, plugin operations and
// events. Native code is reached only from the shell's own script world, where no script of a page or of
// a frame runs: a call goes there as an "orvane:call" event on the window, "<id> <message>", and its
// answer comes back as "orvane:answer" or "orvane:error", "<id> <text>"; an event for a listener comes as
// "orvane:event", "<id> <message>".
(() => {
  if (window.__ORVANE__) return;
  const handlers = new Map();
  const waiting = new Map();
  let next = 1;
  // "<id> <text>" as [id, text].
  const split = (detail) => {
    const space = detail.indexOf(' ');
    return [detail.slice(0, space), detail.slice(space + 1)];
  };
  const settle = (e, ok) => {
    if (typeof e.detail !== 'string') return;
    const [id, text] = split(e.detail);
    const call = waiting.get(id);
    if (!call) return;
    waiting.delete(id);
    if (ok) call.resolve(text);
    else call.reject(text);
  };
  window.addEventListener('orvane:answer', (e) => settle(e, true));
  window.addEventListener('orvane:error', (e) => settle(e, false));
  window.addEventListener('orvane:event', (e) => {
    if (typeof e.detail !== 'string') return;
    const [id, message] = split(e.detail);
    const handler = handlers.get(Number(id));
    if (handler) handler(JSON.parse(message));
  });
  // Raw bytes arrive as Base64 and reach the page as an ArrayBuffer.
  const buffer = (b64) => {
    const text = atob(b64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  };
  // The shell's answer is JSON naming a value or raw bytes; a failure rejects with its English message.
  const call = (message) =>
    new Promise((resolve, reject) => {
      const id = String(next++);
      waiting.set(id, { resolve, reject });
      window.dispatchEvent(new CustomEvent('orvane:call', { detail: `${id} ${JSON.stringify(message)}` }));
    }).then((text) => {
      const answer = JSON.parse(text);
      return 'bytes' in answer ? buffer(answer.bytes) : answer.value;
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
  });
})();
