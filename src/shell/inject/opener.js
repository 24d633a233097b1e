// The opener's link handling, run at the start of every page: a link to a web, mail or telephone address
// that opens a new window, or is clicked with Control or Shift, goes to the system's default handler.
(() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // On the window, in the bubbling phase: the page's own handlers have had the click first.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    const url = new URL(link.href, window.location.href);
    if (!schemes.includes(url.protocol)) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    window.__ORVANE__.plugin('opener', 'open_url', { url: url.href });
  });
})();
