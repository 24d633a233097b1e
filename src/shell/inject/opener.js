// The opener's link handling, run at the start of the application's own pages in their top frame: a link
// to a web, mail or telephone address, and `window.open` of one, go to the system's default handler, since
// the window itself never leaves for such an address. A frame has neither: what it does stays in it.
(() => {
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // The address as the opener takes it, or null for one that stays with the page.
  const outside = (address) => {
    try {
      const url = new URL(address, window.location.href);
      return schemes.includes(url.protocol) ? url.href : null;
    } catch {
      return null;
    }
  };
  const hand = (url) => window.__ORVANE__.plugin('opener', 'open_url', { url }).catch(() => {});
  // On the window, in the bubbling phase: the page's own handlers have had the click first.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    const url = link && typeof link.href === 'string' ? outside(link.href) : null;
    if (!url) return;
    e.preventDefault();
    hand(url);
  });
  const open = window.open;
  window.open = function (address, ...rest) {
    const url = address === undefined ? null : outside(String(address));
    if (!url) return open.call(this, address, ...rest);
    hand(url);
    return null;
  };
})();
