// The first-run wizard: a name for friends, a quick look at what the program found, and a test
// screenshot the program has to see. It stays up until finished or skipped.
import { el, icon, modal, setStatus } from './kit.js';
import { page } from './state.js';
import { saveSettings } from './actions.js';
import { checksList, fetchChecks } from './checks.js';
import { keyHelp } from './keyhelp.js';

// A screenshot taken this long before "Next" still counts: the player may be quicker than the click.
export const SHOT_GRACE_MS = 2000;
const STEP_ONE_CHECKS = ['game', 'logs', 'shots', 'key'];

export const wizard = {
  open: false,     // a wizard dialog is up (or being drawn)
  step: 0,
  shotBase: 0,     // when step 2 began, in milliseconds
  got: false,      // the test screenshot was seen
};

let closeDialog = null;
let timer = 0;
let drawSeq = 0;
// A finish the program has stored, or one on its way: states sent before it was stored still say
// the wizard is needed and must not bring it back.
let finished = false;
let finishing = null;

export function shotSeen(setup, base) {
  const at = setup && setup.lastShotAt;
  return !!at && at >= base - SHOT_GRACE_MS;
}

function bars() {
  return el('div', { class: 'wiz-bars' }, [0, 1, 2].map((i) => el('span', { class: i <= wizard.step ? 'on' : '' })));
}

function closeCurrent() {
  if (!closeDialog) return;
  const old = closeDialog;
  closeDialog = null;
  old();
}

function show(title, glyph, content, buttons) {
  closeCurrent();
  closeDialog = modal(title, el('div', { class: 'wizard' }, bars(), content), buttons, {
    icon: glyph, width: 540, sticky: true,
    onclose: () => { closeDialog = null; },
  });
}

function go(step) {
  wizard.step = step;
  renderWizard();
  return false;  // the dialog is redrawn, not closed
}

function stepWelcome() {
  const s = (page.S && page.S.settings) || {};
  const name = el('input', { class: 'qv-input', type: 'text', maxlength: '24', placeholder: 'e.g. RatScav_42', value: s.name || '' });
  show('Welcome to Quarry Vane', null, [
    el('div', { class: 'wiz-big' }, icon('map-2', 56)),
    el('p', null, 'Quarry Vane shows where you are on the Tarkov map, and where your friends are. Setup takes about a minute.'),
    el('label', { class: 'qv-field' }, el('span', null, 'What name should friends see?'), name),
    el('p', { class: 'small muted' }, 'Use your Tarkov name so friends recognise you.'),
  ], [{
    label: 'Next', primary: true,
    onclick: () => {
      saveSettings({ name: name.value });
      return go(1);
    },
  }]);
  setTimeout(() => name.focus(), 50);
}

async function stepChecks() {
  const seq = ++drawSeq;
  // Nothing of the wizard shows while the program runs its checks.
  closeCurrent();
  let list = [];
  try {
    list = await fetchChecks();
  } catch {
    list = [];
  }
  // The wizard moved on (or closed) while the program was asked.
  if (seq !== drawSeq || !wizard.open || wizard.step !== 1) return;
  show('Quick check', 'list-check', checksList(list.filter((c) => STEP_ONE_CHECKS.includes(c.id))), [
    { label: 'Check again', onclick: () => go(1) },
    {
      label: 'Next', primary: true,
      onclick: () => {
        wizard.got = false;
        wizard.shotBase = Date.now();
        return go(2);
      },
    },
  ]);
}

function stepShot() {
  const setup = (page.S && page.S.setup) || {};
  if (!wizard.got && shotSeen(setup, wizard.shotBase)) wizard.got = true;
  if (wizard.got) {
    stopTimer();
    show('Test screenshot', 'photo', [
      el('div', { class: 'wiz-big good' }, icon('check', 56)),
      el('p', { class: 'wiz-got' }, el('b', null, 'Got it')),
      el('p', null, 'Quarry Vane sees your screenshots. In a raid, each one puts you on the map.'),
    ], [{ label: 'Finish', primary: true, onclick: () => finishWizard() }]);
    return;
  }
  const keys = Array.isArray(setup.keys) && setup.keys.length ? setup.keys.join(' or ') : 'your screenshot key';
  const pill = el('div', { class: 'qv-status' });
  setStatus(pill, 'wait', 'Waiting for your screenshot');
  show('Test screenshot', 'photo', [
    el('div', { class: 'wiz-big' }, icon('photo', 56)),
    el('p', null, 'Open Tarkov and press ', el('b', null, keys), ' once. The main menu is fine.'),
    pill,
  ], [
    { label: 'No key set?', onclick: () => { keyHelp(); return false; } },
    { label: 'Skip', onclick: () => finishWizard() },
  ]);
  startTimer();
}

function startTimer() {
  if (timer) return;
  timer = setInterval(() => {
    if (!wizard.open || wizard.step !== 2 || wizard.got) return stopTimer();
    if (shotSeen(page.S && page.S.setup, wizard.shotBase)) {
      wizard.got = true;
      renderWizard();
    }
  }, 1000);
}

function stopTimer() {
  clearInterval(timer);
  timer = 0;
}

export function renderWizard() {
  if (!wizard.open) return;
  if (wizard.step === 0) stepWelcome();
  else if (wizard.step === 1) stepChecks();
  else stepShot();
}

export function openWizard() {
  if (wizard.open || finished || finishing) return;
  wizard.open = true;
  wizard.step = 0;
  wizard.got = false;
  renderWizard();
}

// Skip and Finish both end here; the dialog closes after this returns.
export function finishWizard() {
  finishing = saveSettings({ wizardDone: true }).then((s) => {
    finished = !!s;
    finishing = null;
  });
  wizard.open = false;
  drawSeq++;
  stopTimer();
}
