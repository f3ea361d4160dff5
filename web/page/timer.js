// The raid timer in the top bar (and on the Raid tab's card when it is open), and reminders.
import { $, icon, mmss, toast } from './kit.js';
import { page, raidLeft, LOW_SECONDS } from './state.js';

export function renderTimer() {
  const t = $('#timer');
  const left = raidLeft();
  if (left === null) {
    t.classList.add('hidden');
    t.classList.remove('low');
    return;
  }
  t.classList.remove('hidden');
  t.classList.toggle('low', left < LOW_SECONDS);
  t.replaceChildren(icon('clock', 16), mmss(left));
  const card = $('#raidTimer');
  if (card) {
    const big = $('.big', card) || card;
    big.textContent = mmss(left);
    card.classList.toggle('low', left < LOW_SECONDS);
    const bar = $('.bar > i', card) || $('.bar', card);
    if (bar) bar.style.width = `${Math.min(100, Math.max(0, (left / (page.S.game.raidMinutes * 60)) * 100))}%`;
  }
}

export function remind(text) {
  toast(text, 'warn', 3000);
  try {
    const ctx = new (window.AudioContext || window.webkitAudioContext)();
    const osc = ctx.createOscillator(), gain = ctx.createGain();
    osc.type = 'sine';
    osc.frequency.value = 880;
    gain.gain.value = 0.06;
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.15);
    osc.onended = () => ctx.close();
  } catch { /* no audio: the toast is enough */ }
}
