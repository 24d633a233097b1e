// The application page: lists the native events it receives, watches the connection, and opens the
// overlay and the heads-up display the way the full pages do.
const orvane = window.__ORVANE__;

const NATIVE_EVENTS = [
  'transcript', 'translation', 'translation-segment', 'transcription_state',
  'llm_chunk', 'llm_error',
  'vt:state', 'vt:transcript', 'vt:fn-pressed', 'vt:fn-released',
  'menu:user-guide', 'menu:changelog', 'menu:feedback', 'menu:visit-website',
];
const KEEP = 200;
const PIP = 'orvane-pip';
const HUD = 'orvane-vt-hud';

const list = document.getElementById('events');
const online = document.getElementById('online');

function show(name, payload) {
  const item = document.createElement('li');
  const title = document.createElement('b');
  title.textContent = name;
  const body = document.createElement('code');
  body.textContent = JSON.stringify(payload);
  item.append(title, ' ', body);
  list.prepend(item);
  while (list.children.length > KEEP) list.lastElementChild.remove();
}

// One probe, then the next five seconds after each answer.
async function watchOnline() {
  let up = false;
  try {
    up = await orvane.invoke('check_online');
  } catch {
    up = false;
  }
  online.textContent = up ? 'online' : 'offline';
  online.className = up ? 'up' : 'down';
  setTimeout(watchOnline, 5000);
}

async function openHud() {
  await orvane.plugin('webview', 'create_webview_window', { label: HUD, url: '/vt-hud.html', visible: false });
  await orvane.invoke('configure_vt_hud_window', { label: HUD });
}

async function openPip() {
  if (await orvane.invoke('restore_pip_window', { label: PIP })) return;
  await orvane.plugin('webview', 'create_webview_window', { label: PIP, url: '/pip.html', width: 360, height: 220 });
  await orvane.invoke('apply_vibrancy_to_window', { label: PIP });
  await orvane.invoke('configure_pip_overlay', { label: PIP, stealth: false });
}

async function main() {
  for (const name of NATIVE_EVENTS) await orvane.listen(name, ({ payload }) => show(name, payload));
  await orvane.listen('pip:ready', () => orvane.emitTo(PIP, 'pip:init', { title: 'Orvane' }));
  await orvane.listen('pip:action', ({ payload }) => show('pip:action', payload));
  await orvane.listen('vt-hud:ready', () => show('vt-hud:ready', null));
  await orvane.listen('vt:fn-pressed', () => {
    orvane.emitTo(HUD, 'vt-hud:show', null);
    orvane.invoke('order_front_window', { label: HUD });
  });
  await orvane.listen('vt:fn-released', () => {
    orvane.emitTo(HUD, 'vt-hud:hide', null);
    setTimeout(() => orvane.invoke('order_out_window', { label: HUD }), 240);
  });
  await orvane.listen('vt:transcript', ({ payload }) => orvane.invoke('voice_typing_set_hud_text', { text: payload.text }));
  document.getElementById('open-pip').addEventListener('click', openPip);
  watchOnline();
  // A page loaded again finds its heads-up display already there.
  openHud().catch((e) => show('vt-hud', String(e)));
}

main();
