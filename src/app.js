'use strict';
// Ledora Desktop counter page: the shared runtime every screen script uses
// (bridge, device state, formatting, message line, action chain, refresh,
// background synchronisation, page switching, function keys) followed by the
// counter screens, one section each. workspace.js and assistant.js load after
// this file and use its top-level names; they may replace a function declared
// here by assigning to its name, so callers always go through the name.

// ---- Runtime: bridge and shared state ----

// The bridge object is defined before any page script runs; its command call
// is taken once, here.
const ledoraBridgeAtLoad = window.ledoraBridge;
const bridgeInvoke = ledoraBridgeAtLoad && typeof ledoraBridgeAtLoad.invoke === 'function'
  ? ledoraBridgeAtLoad.invoke
  : null;

// The page's copy of the device: the last `state` answer, replaced whole by
// every refresh. Empty until the first answer, so every field reads missing.
let data = {};
let syncing = false;            // a background synchronisation is running
let currentPage = 'pos';        // id of the page on screen
let mutationQueue = Promise.resolve();  // tail of the action chain

// Point of sale.
let draft = null;
let lines = [];
let mode = 'touch';
let results = [];
let selectedResult = -1;
let selectedLine = 0;
let searchGeneration = 0;
let searchTimer;
let saleDiscount = { discount_type: 'fixed', discount_amount: '0' };
// Customer dialog.
const customerCache = new Map();
let customerGeneration = 0;
let customerResults = [];
let customerIndex = 0;
// Register dialog.
let registerMode = 'open';

// Runs one engine command. Answers its JSON value; rejects with the
// command's sentence, shown to the operator unchanged.
function invoke(command, args) {
  if (!bridgeInvoke) return Promise.reject('Ledora Desktop engine is unavailable.');
  try {
    return Promise.resolve(args === undefined
      ? bridgeInvoke.call(ledoraBridgeAtLoad, command)
      : bridgeInvoke.call(ledoraBridgeAtLoad, command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function $(id) {
  return document.getElementById(id);
}

// ---- Runtime: formatting ----

// Text safe to place in mark-up, also inside quoted attributes.
function escape(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// The policy's currency, a blank, and the amount with two to four decimals
// in the user's locale.
function money(amount) {
  const policy = data.policy && typeof data.policy === 'object' ? data.policy : {};
  const currency = policy.currency === null || policy.currency === undefined ? '' : String(policy.currency);
  let number = Number(amount === null || amount === undefined || amount === '' ? 0 : amount);
  if (!Number.isFinite(number)) number = 0;
  return currency + ' ' + number.toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 });
}

// A stored time in the user's locale; "Not yet" when there is none.
function when(time) {
  if (time === null || time === undefined || time === '') return 'Not yet';
  const moment = new Date(time);
  if (Number.isNaN(moment.getTime())) return String(time);
  return moment.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

const statusLabels = {
  PENDING: 'Waiting to sync',
  SYNCING: 'Syncing',
  SYNCED: 'Synchronized',
  CONFLICT: 'Conflict',
  FAILED_REVIEW: 'Failed review',
  ONLINE: 'Online',
  OFFLINE: 'Offline',
};

function label(word) {
  if (word === null || word === undefined) return 'Offline';
  return Object.prototype.hasOwnProperty.call(statusLabels, word) ? statusLabels[word] : String(word);
}

function badgeClass(word) {
  if (word === 'CONFLICT' || word === 'FAILED_REVIEW') return 'attention';
  if (word === 'PENDING' || word === 'OFFLINE' || word === null || word === undefined) return 'offline';
  if (word === 'SYNCING') return 'syncing';
  return 'online';
}

// A status pill as mark-up.
function badge(word) {
  return '<span class="badge ' + badgeClass(word) + '">' + escape(label(word)) + '</span>';
}

// ---- Runtime: message line and action chain ----

const renewalTexts = ['Offline access has expired', 'Sign in while connected to unlock'];
const successTexts = ['saved', 'held on this device', 'Register open', 'workspace is ready'];

// A rejection or thrown value as the sentence it carries.
function textOf(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'object' && typeof value.message === 'string') return value.message;
  return String(value);
}

// Tells the operator something: on the message line, and in the alert of an
// open dialog. `failure` keeps the ordinary style whatever the words say.
function message(text, failure) {
  const value = textOf(text);
  const dialog = document.querySelector('dialog[open]');
  if (dialog) {
    let alert = Array.from(dialog.children).find(child => child.classList.contains('modal-message'));
    if (!alert && value) {
      alert = document.createElement('p');
      alert.className = 'modal-message';
      alert.setAttribute('role', 'alert');
      dialog.prepend(alert);
    }
    if (alert) {
      alert.textContent = value;
      alert.hidden = !value;
    }
  }
  const line = $('message');
  if (renewalTexts.some(words => value.includes(words))) {
    $('renewal').hidden = false;
    line.hidden = true;
    return;
  }
  line.textContent = value;
  line.hidden = !value;
  line.classList.toggle('success', !failure && successTexts.some(words => value.includes(words)));
}

// Runs `fn` after every change queued before it, never beside one. A
// failure is shown and the chain goes on; the returned tail always settles.
function action(fn) {
  mutationQueue = mutationQueue
    .then(() => fn())
    .then(() => undefined, error => message(error, true));
  return mutationQueue;
}

// ---- Runtime: connection, refresh and background synchronisation ----

function commandRows() {
  return Array.isArray(data.commands) ? data.commands : [];
}

function statusOf(row) {
  return row && typeof row === 'object' ? row.status : undefined;
}

// Queued commands not yet answered by the server.
function pending() {
  return commandRows().filter(row => statusOf(row) === 'PENDING' || statusOf(row) === 'SYNCING').length;
}

function connectionClass(status) {
  if (status === 'ONLINE') return 'online';
  if (status === 'SYNCING') return 'syncing';
  if (status === 'CONFLICT') return 'attention';
  return 'offline';
}

// Repaints the connection badge, the rail's connection text and counters.
function connection() {
  const status = syncing ? 'SYNCING' : (data.connection || 'OFFLINE');
  const text = label(status);
  const indicator = $('connection');
  indicator.className = 'badge ' + connectionClass(status);
  indicator.textContent = text;
  $('railConnection').textContent = text;
  const waiting = pending();
  $('pendingCount').textContent = waiting === 0
    ? 'All changes saved'
    : waiting + ' change' + (waiting > 1 ? 's' : '') + ' waiting';
  const counter = $('navPending');
  if (counter) {
    counter.textContent = String(waiting);
    counter.hidden = waiting === 0;
  }
}

function identityOf() {
  return data.identity && typeof data.identity === 'object' ? data.identity : {};
}

function policyOf() {
  return data.policy && typeof data.policy === 'object' ? data.policy : {};
}

function present(value) {
  return value !== null && value !== undefined && value !== '';
}

// The name of a policy member such as `business` or `location`.
function policyName(member) {
  const part = policyOf()[member];
  return part && typeof part === 'object' && present(part.name) ? String(part.name) : '';
}

// Reads `state` and repaints every screen from it.
async function refresh() {
  const snapshot = await invoke('state');
  data = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const identity = identityOf();
  const authorized = data.authorized === true;

  $('workspace').hidden = !authorized;
  $('enrollment').hidden = authorized;
  $('renewal').hidden = authorized || !present(identity.business_id);

  connection();

  $('deviceLabel').textContent = present(identity.friendly_name) ? String(identity.friendly_name) : 'Not connected';
  $('businessLabel').textContent = policyName('business') || 'Ledora Desktop';
  $('locationLabel').textContent = policyName('location') || 'Your counter, ready for the day';
  $('cashierLabel').textContent = present(identity.cashier) ? String(identity.cashier) : 'Cashier workspace';
  paintTopRegister();

  paintStockNotice();
  paintCustomer();
  paintAccounts();

  const server = $('server');
  if (!server.value && typeof data.server === 'string') server.value = data.server;
  const deviceName = $('deviceName');
  if (!deviceName.value && present(identity.friendly_name)) deviceName.value = String(identity.friendly_name);

  paintRegister();
  paintCategories();
  applyMode();
  paintEditTools();
  paintCardStatus();

  const grid = $('products');
  if (!grid.contains(document.activeElement)) renderProducts();

  renderHeld();
  renderQueue();
  renderReports();
  renderChange();
}

// One synchronisation pass and a refresh; never two passes at once. Never
// rejects: a failure is shown and the page refreshes anyway.
async function backgroundSync() {
  if (syncing) return;
  syncing = true;
  connection();
  try {
    await invoke('sync');
    await refresh();
  } catch (error) {
    message(error, true);
    try {
      await refresh();
    } catch (ignored) {
      // the failure of the pass is what the operator needs to see
    }
  } finally {
    syncing = false;
    connection();
  }
}

// ---- Runtime: page switching, function keys and dialogs ----

function showPage(id) {
  message('');
  currentPage = id;
  for (const page of document.querySelectorAll('.page')) page.hidden = page.id !== id;
  for (const button of $('navigation').querySelectorAll('button')) {
    if (button.dataset.page === id) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  if (id === 'held') renderHeld();
  if (id === 'pos') $('search').focus();
}

$('navigation').addEventListener('click', event => {
  const target = event.target instanceof Element ? event.target.closest('[data-page]') : null;
  if (target && $('navigation').contains(target)) showPage(target.dataset.page);
});

const functionKeys = {
  F2() {
    showPage('pos');
    $('search').focus();
  },
  F3() {
    findCustomer();
  },
  F4() {
    showPage('pos');
    $('cash').focus();
    $('cash').select();
  },
  F6() {
    discountDialog();
  },
  F7() {
    priceDialog();
  },
  F8() {
    $('hold').click();
  },
  F9() {
    showPage('held');
    const resume = $('heldList').querySelector('[data-resume]');
    if (resume) resume.focus();
  },
};

document.addEventListener('keydown', event => {
  if (document.querySelector('dialog[open]') || data.authorized !== true) return;
  if (!Object.prototype.hasOwnProperty.call(functionKeys, event.key)) return;
  event.preventDefault();
  functionKeys[event.key]();
});

// The dialogs of the document; dialogs added by later scripts wire their own.
for (const dialog of document.querySelectorAll('dialog')) {
  dialog.addEventListener('close', () => {
    if (currentPage === 'pos') $('search').focus();
  });
}
for (const button of document.querySelectorAll('button[data-close]')) {
  button.addEventListener('click', () => {
    const dialog = $(button.dataset.close);
    if (dialog && dialog.open) dialog.close();
  });
}

function pressOnEnter(field, buttonId) {
  $(field).addEventListener('keydown', event => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    $(buttonId).click();
  });
}
pressOnEnter('newPrice', 'savePrice');
pressOnEnter('priceReason', 'savePrice');
pressOnEnter('discountAmount', 'saveDiscount');

// ---- Enrollment, renewal and settings ----

function signIn() {
  return action(async () => {
    const answer = await invoke('enroll', { server: $('server').value, name: $('deviceName').value });
    message(answer && typeof answer === 'object' ? answer.message : '');
  });
}

function finishEnrollment() {
  return action(async () => {
    await invoke('finish_enrollment');
    await backgroundSync();
    await refresh();
    message('Counter connected. Your workspace is ready.');
  });
}

// Shows the enrollment card again so the operator can sign in once more;
// the next refresh decides again what shows.
function renew() {
  const settings = $('settingsDialog');
  if (settings.open) settings.close();
  $('enrollment').hidden = false;
  $('workspace').hidden = true;
  $('server').focus();
}

function deviceSettingsRows() {
  const identity = identityOf();
  return [
    ['Device', present(identity.friendly_name) ? identity.friendly_name : 'Not enrolled'],
    ['Server', present(data.server) ? data.server : 'Not connected'],
    ['Location', policyName('location') || '—'],
    ['Offline access until', when(identity.offline_until)],
  ];
}

function openSettings() {
  $('deviceSettings').innerHTML = deviceSettingsRows()
    .map(([term, value]) => '<dt>' + escape(term) + '</dt><dd>' + escape(value) + '</dd>')
    .join('');
  const dialog = $('settingsDialog');
  if (!dialog.open) dialog.showModal();
}

// Starts this program again for another server, with its own database and
// enrollment; wired to `openProfile` by the back-office script.
function openServerProfile() {
  return action(async () => {
    await invoke('workspace_profile', { server: $('profileServer').value });
  });
}

$('enroll').addEventListener('click', () => signIn());
$('finish').addEventListener('click', () => finishEnrollment());
$('renewAccess').addEventListener('click', () => renew());
$('settingsRenew').addEventListener('click', () => renew());
$('settingsButton').addEventListener('click', () => openSettings());
$('settingsClose').addEventListener('click', () => $('settingsDialog').close());

// ---- Point of sale ----
// Refresh calls paintStockNotice (the stock notice), paintCategories (the
// category list), applyMode() and, unless the focus is in the product grid,
// renderProducts(); start-up calls renderLines() after the first refresh.

function applyMode(next) {}
function modeKey() {
  return '';
}
function renderProducts() {
  return Promise.resolve();
}
function paintProducts() {}
function renderLines() {}
function paintStockNotice() {}
function paintCategories() {}

// ---- Price, discount and customer dialogs ----
// Refresh calls paintCustomer (customer cache and selection) and
// paintEditTools (price and discount buttons, the discount-policy tag); the
// function keys call findCustomer, priceDialog and discountDialog.

function customerName(id) {
  const customer = customerCache.get(Number(id));
  return customer && present(customer.name) ? String(customer.name) : 'Customer';
}
function setCustomer(id) {}
function findCustomer() {}
function priceDialog() {}
function discountDialog() {}
function paintCustomer() {}
function paintEditTools() {}

// ---- Payment, receipts and final invoices ----
// Refresh calls paintCardStatus and, last, renderChange.

function renderChange() {}
function paintCardStatus() {}

// ---- Held sales ----
// Refresh and page switching call renderHeld.

function renderHeld() {}

// ---- Register ----
// Refresh calls paintTopRegister (top bar), paintAccounts (cash accounts of
// the register dialog), paintRegister (strip, page button, Pay and Hold) and
// renderReports (the register page, which also paints the receipts list).

function paintTopRegister() {}
function paintAccounts() {}
function paintRegister() {}
function renderReports() {}

// ---- Sync center ----

const commandTypeLabels = {
  CREATE_CASH_SALE: 'Cash sale',
  CREATE_CASH_PURCHASE: 'Cash purchase',
  CREATE_SALE_RETURN: 'Sale return',
  REGISTER_CLOSE_REQUEST: 'Register close',
};

function commandTypeLabel(type) {
  return Object.prototype.hasOwnProperty.call(commandTypeLabels, type) ? commandTypeLabels[type] : 'Operation';
}

function passesSyncFilter(row, filter) {
  if (!filter) return true;
  if (filter === 'PENDING') return statusOf(row) === 'PENDING' || statusOf(row) === 'SYNCING';
  return statusOf(row) === filter;
}

function queueRow(row) {
  const command = row && typeof row.command === 'object' && row.command ? row.command : {};
  const payload = command.payload && typeof command.payload === 'object' ? command.payload : {};
  const reference = present(payload.offline_reference) ? payload.offline_reference : 'Register close';
  const total = present(payload.total) ? '<b>' + escape(money(payload.total)) + '</b>' : '';
  return '<div class="queueItem">' +
    '<div><b>' + escape(reference) + '</b><small>' + escape(commandTypeLabel(command.command_type)) + '</small></div>' +
    total +
    badge(statusOf(row)) +
    '<button data-command-review="' + escape(command.command_uuid) + '">Review</button>' +
    '</div>';
}

function metricTile(caption, value) {
  return '<div class="metric"><span>' + escape(caption) + '</span><b>' + escape(value) + '</b></div>';
}

// Paints the sync summary, its four figures and the queue, newest first.
function renderQueue() {
  const rows = commandRows();
  const attention = rows.filter(row => statusOf(row) === 'CONFLICT' || statusOf(row) === 'FAILED_REVIEW').length;
  const waiting = pending();
  const synchronized = rows.filter(row => statusOf(row) === 'SYNCED').length;

  let summary = 'All changes synchronized';
  if (attention > 0) summary = attention + ' item' + (attention === 1 ? '' : 's') + ' need attention';
  else if (waiting > 0) summary = waiting + ' changes waiting to sync';
  $('syncSummary').textContent = summary;

  $('syncMetrics').innerHTML =
    metricTile('Waiting to sync', waiting) +
    metricTile('Needs attention', attention) +
    metricTile('Synchronized', synchronized) +
    metricTile('Last sync', when(data.last_sync));

  const filter = $('syncFilter').value;
  const shown = rows.filter(row => passesSyncFilter(row, filter)).reverse();
  $('queue').innerHTML = shown.length
    ? shown.map(queueRow).join('')
    : '<div class="empty"><strong>No activity to show</strong><p>Your saved changes appear here.</p></div>';
}

$('syncFilter').addEventListener('change', () => renderQueue());
$('sync').addEventListener('click', () => backgroundSync());
$('syncPage').addEventListener('click', () => backgroundSync());

// ---- Start-up ----

setInterval(() => {
  if (data.authorized === true) backgroundSync();
}, 15000);

refresh().then(() => renderLines(), error => message(error, true));
