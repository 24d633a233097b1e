// The overlay: shows what the application page sends it and tells it when it is ready.
const orvane = window.__ORVANE__;
const log = document.getElementById('received');

function show(name, payload) {
  const item = document.createElement('li');
  item.textContent = `${name} ${JSON.stringify(payload)}`;
  log.prepend(item);
  while (log.children.length > 50) log.lastElementChild.remove();
}

async function main() {
  for (const name of ['pip:init', 'pip:set-html', 'pip:styles', 'pip:resize'])
    await orvane.listen(name, ({ payload }) => show(name, payload));
  document.getElementById('close').addEventListener('click', () => orvane.emit('pip:action', { action: 'close' }));
  window.addEventListener('pagehide', () => orvane.emit('pip:closed', null));
  await orvane.emit('pip:ready', null);
}

main();
