// The voice-typing heads-up display: shown and hidden by the application page, it polls the dictation
// level and the shared text every 60 ms while it is shown.
const orvane = window.__ORVANE__;
const hud = document.getElementById('hud');
const level = document.getElementById('level');
const text = document.getElementById('text');
const POLL_MS = 60;
let timer = null;

async function poll() {
  try {
    const [l, t] = await Promise.all([orvane.invoke('voice_typing_get_level'), orvane.invoke('voice_typing_get_hud_text')]);
    level.value = l;
    text.textContent = t;
  } finally {
    if (timer !== null) timer = setTimeout(poll, POLL_MS);
  }
}

function show() {
  hud.classList.remove('hidden');
  if (timer === null) timer = setTimeout(poll, 0);
}

function hide() {
  hud.classList.add('hidden');
  clearTimeout(timer);
  timer = null;
}

async function main() {
  await orvane.listen('vt-hud:show', show);
  await orvane.listen('vt-hud:hide', hide);
  await orvane.listen('vt-hud:update', ({ payload }) => {
    if (payload && typeof payload.text === 'string') text.textContent = payload.text;
  });
  await orvane.emit('vt-hud:ready', null);
}

main();
