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
// The customers met, by id. `names` counts the changes of the name shown
// for an id, so that a list showing names knows when to look again.
class CustomerCache extends Map {
  names = 0;

  set(id, customer) {
    if (nameOf(this.get(id)) !== nameOf(customer)) this.names += 1;
    return super.set(id, customer);
  }
}
const customerCache = new CustomerCache();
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

// An element's text, and its mark-up, are written only when that changes
// what it shows: a refresh that brings nothing new then leaves the document
// alone, and the browser has no layout to redo, also not of the long lists.
function paintText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// The mark-up each element was last given here, with its first node and
// count of nodes then: content that anything else replaced is written again.
// It is kept as text, so mark-up made again from the same values (`html`)
// is the same.
const paintedMarkup = new WeakMap();

function paintMarkup(element, made) {
  const markup = String(made);
  const last = paintedMarkup.get(element);
  if (last && last.markup === markup && last.first === element.firstChild && last.count === element.childNodes.length) return;
  element.innerHTML = markup;
  paintedMarkup.set(element, { markup, first: element.firstChild, count: element.childNodes.length });
}

// ---- Runtime: formatting ----

// Text safe to place in mark-up, also inside quoted attributes.
function escape(value) {
  if (value === null || value === undefined) return '';
  const text = String(value);
  if (!/[&<>"']/.test(text)) return text;
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Mark-up with every substitution escaped: html`<td>${name}</td>`. A
// substitution that is itself mark-up made by `html` goes in as it is, a
// list goes in as its items one after the other, and anything else is text
// as `escape` gives it (nothing for null and undefined). A line break in the
// template and the indentation after it are left out, so that mark-up
// written over several lines adds no text to the document. What it answers
// is frozen and can only come from here; it reads as its mark-up wherever a
// text is wanted (innerHTML, insertAdjacentHTML, String, JSON), and `+`
// makes it plain text again, to be escaped by the next `html`.
const html = (() => {
  class Markup {
    #text;
    constructor(text) {
      this.#text = text;
      Object.freeze(this);
    }
    toString() {
      return this.#text;
    }
    toJSON() {
      return this.#text;
    }
  }

  function piece(value) {
    if (value instanceof Markup) return value.toString();
    if (Array.isArray(value)) {
      let text = '';
      for (const item of value) text += piece(item);
      return text;
    }
    return escape(value);
  }

  // Each template's literal parts without its line breaks, made once.
  const literals = new WeakMap();
  function partsOf(strings) {
    let parts = literals.get(strings);
    if (!parts) {
      parts = strings.map(part => part.replace(/\n\s*/g, ''));
      literals.set(strings, parts);
    }
    return parts;
  }

  return function html(strings, ...values) {
    const parts = partsOf(strings);
    let text = parts[0];
    for (let i = 0; i < values.length; i += 1) text += piece(values[i]) + parts[i + 1];
    return new Markup(text);
  };
})();

// The formatters are made once: long lists format thousands of values, and
// making one per value costs more than the rest of a row.
const amountFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 });
const timeFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });

// The policy's currency text, empty when there is none.
function currencyText() {
  const policy = data.policy && typeof data.policy === 'object' ? data.policy : {};
  return policy.currency === null || policy.currency === undefined ? '' : String(policy.currency);
}

// The policy's currency, a blank, and the amount with two to four decimals
// in the user's locale.
function money(amount) {
  let number = Number(amount === null || amount === undefined || amount === '' ? 0 : amount);
  if (!Number.isFinite(number)) number = 0;
  return currencyText() + ' ' + amountFormat.format(number);
}

// A stored time in the user's locale; "Not yet" when there is none.
function when(time) {
  if (time === null || time === undefined || time === '') return 'Not yet';
  const moment = new Date(time);
  if (Number.isNaN(moment.getTime())) return String(time);
  return timeFormat.format(moment);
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
  return html`<span class="badge ${badgeClass(word)}">${label(word)}</span>`;
}

// A figure with its caption; `extra` is mark-up shown under it.
function metricTile(caption, value, extra) {
  return html`<div class="metric"><span>${caption}</span><b>${value}</b>${extra}</div>`;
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

// A refusal that asks for one field: thrown like a sentence, it also names
// the field the operator has to fill in or correct.
function fieldRefusal(field, text) {
  return { message: text, field };
}

// The field a refusal names, when it stands in the open dialog.
function refusedField(value, dialog) {
  const field = value && typeof value === 'object' ? value.field : null;
  return field instanceof Element && dialog.contains(field) ? field : null;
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
      // A dialog taller than the window may be scrolled away from its top,
      // where the alert stands: a refusal there would look like nothing.
      // A refusal that names its field brings that field into view instead,
      // with the focus in it, so the operator can put it right at once.
      const field = refusedField(text, dialog);
      if (field) {
        field.focus();
        field.scrollIntoView({ block: 'nearest' });
      } else if (value) {
        alert.scrollIntoView({ block: 'nearest' });
      }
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

// The number of queued commands in each status, followed from answer to
// answer: the badge, the rail and the sync center all ask, on every refresh.
const commandCounts = tally(() => new Map(), (row, sign, counts) => {
  const status = statusOf(row);
  counts.set(status, (counts.get(status) || 0) + sign);
});

function commandsIn(...statuses) {
  const counts = tallied(commandCounts, commandRows());
  return statuses.reduce((sum, status) => sum + (counts.get(status) || 0), 0);
}

// Queued commands not yet answered by the server.
function pending() {
  return commandsIn('PENDING', 'SYNCING');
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
  paintText(indicator, text);
  paintText($('railConnection'), text);
  const waiting = pending();
  paintText($('pendingCount'), waiting === 0
    ? 'All changes saved'
    : waiting + ' change' + (waiting > 1 ? 's' : '') + ' waiting');
  const counter = $('navPending');
  if (counter) {
    paintText(counter, String(waiting));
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

// Start-up's stages as marks the benches read (the first state's call, its
// answer, the screens repainted from it and the frame that shows them);
// made once, so nothing gathers while the counter runs.
let startupStages = true;
function startupMark(stage) {
  if (startupStages) performance.mark('ledora:state-' + stage);
}

// Reads `state` and repaints every screen from it.
async function refresh() {
  const snapshot = await invoke('state');
  startupMark('answered');
  data = snapshot && typeof snapshot === 'object' ? snapshot : {};
  const identity = identityOf();
  const authorized = data.authorized === true;

  $('workspace').hidden = !authorized;
  $('enrollment').hidden = authorized;
  $('renewal').hidden = authorized || !present(identity.business_id);

  connection();

  paintText($('deviceLabel'), present(identity.friendly_name) ? String(identity.friendly_name) : 'Not connected');
  paintText($('businessLabel'), policyName('business') || 'Ledora Desktop');
  paintText($('locationLabel'), policyName('location') || 'Your counter, ready for the day');
  paintText($('cashierLabel'), present(identity.cashier) ? String(identity.cashier) : 'Cashier workspace');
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
// rejects: a failure is shown and the page refreshes anyway. Answers true
// when the pass reached the server and the refresh after it succeeded.
async function backgroundSync() {
  if (syncing) return false;
  syncing = true;
  connection();
  try {
    const answer = await invoke('sync');
    await refresh();
    return isRecord(answer) && answer.status === 'ONLINE';
  } catch (error) {
    message(error, true);
    try {
      await refresh();
    } catch (ignored) {
      // the failure of the pass is what the operator needs to see
    }
    return false;
  } finally {
    syncing = false;
    connection();
  }
}

// ---- Runtime: rows from one answer to the next ----
// For a row of a listing that did not change, the bridge hands the page the
// very object of the answer before. What the page made of a row (a figure,
// an element) is therefore kept while the object comes back: one walk that
// compares identities finds the stretches of rows two answers share, and
// only the rows between them are read. An answer whose rows are all new
// objects (another bridge, a test's stand-in) is read whole and still paints
// only what changed, by the values each row shows.

function isObject(value) {
  return value !== null && typeof value === 'object';
}

// The runs [from, to, length] of rows that `before` and `after` share, in
// order: before[from + i] is after[to + i] for each i below length. After a
// row that is not the next one of `before`, the walk finds its place again
// where a changed row stood, a few rows on (rows gone), or, once many rows
// in a row were new, by a look-up made then.
function keptRuns(before, after) {
  const last = walked.get(before);
  if (last && last.after === after) return last.runs;
  const runs = walkRuns(before, after);
  walked.set(before, { after, runs });
  return runs;
}

// The runs last found from each listing to the next: the figures and the
// lists of one listing all ask for the same two on a refresh.
const walked = new WeakMap();

// How many rows from before[i] and after[j] on are the same objects: the
// walk's inner loop, small so that it is soon compiled.
function sameRows(before, i, after, j) {
  const limit = Math.min(before.length - i, after.length - j);
  let k = 0;
  while (k < limit && before[i + k] === after[j + k]) k += 1;
  return k;
}

function walkRuns(before, after) {
  const runs = [];
  let positions = null;  // the rows of `before` by position, from where the look-up was made
  let i = 0;
  let j = 0;
  let lost = 0;          // rows of `after` passed since the last shared one
  while (j < after.length) {
    const same = i < before.length ? sameRows(before, i, after, j) : 0;
    if (same) {
      runs.push([i, j, same]);
      i += same;
      j += same;
      lost = 0;
      continue;
    }
    const row = after[j];
    let at = -1;
    if (i < before.length && isObject(row)) {
      if (before[i + lost] === row) {
        at = i + lost;
      } else {
        const near = Math.min(before.length, i + 16);
        for (let k = i + 1; k < near && at < 0; k += 1) if (before[k] === row) at = k;
        if (at < 0 && lost >= 16) {
          if (!positions) {
            positions = new Map();
            for (let k = i; k < before.length; k += 1) if (isObject(before[k]) && !positions.has(before[k])) positions.set(before[k], k);
          }
          const found = positions.get(row);
          if (found !== undefined && found > i) at = found;
        }
      }
    }
    if (at > i) {
      i = at;
      continue;
    }
    j += 1;
    lost += 1;
  }
  return runs;
}

// The stretches between the shared runs: [from, end, to, toEnd], the rows
// before[from, end) replaced by after[to, toEnd).
function changedStretches(before, after) {
  const stretches = [];
  let i = 0;
  let j = 0;
  for (const [from, to, length] of keptRuns(before, after)) {
    if (from > i || to > j) stretches.push([i, from, j, to]);
    i = from + length;
    j = to + length;
  }
  if (i < before.length || j < after.length) stretches.push([i, before.length, j, after.length]);
  return stretches;
}

function sameKey(a, b) {
  return Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((value, i) => Object.is(value, b[i]));
}

// Figures over a listing that follow it from answer to answer: `count(row,
// sign, totals, key)` adds a row's share to the totals (sign 1) or takes it
// off again (sign -1); `fresh(key)` makes empty totals. Only the rows that
// came or went are counted; everything is counted again when the key (what
// a row's share depends on besides the row) changes.
function tally(fresh, count) {
  return { fresh, count, rows: null, key: null, totals: null };
}

function tallied(figures, rows, ...key) {
  const { count } = figures;
  // Rows all new (or a new key): counted afresh, not taken off and added.
  const fresh = figures.totals === null || !sameKey(figures.key, key) ||
    (figures.rows !== rows && rows.length && !keptRuns(figures.rows, rows).length);
  if (fresh) {
    const totals = figures.fresh(key);
    for (const row of rows) count(row, 1, totals, key);
    figures.totals = totals;
  } else if (figures.rows !== rows) {
    const { totals } = figures;
    for (const [from, end, to, toEnd] of changedStretches(figures.rows, rows)) {
      for (let i = from; i < end; i += 1) count(figures.rows[i], -1, totals, key);
      for (let j = to; j < toEnd; j += 1) count(rows[j], 1, totals, key);
    }
  }
  figures.rows = rows;
  figures.key = key;
  return figures.totals;
}

// ---- Runtime: long lists ----
// The receipts, the register's activity and the sync queue list every sale
// and queued command the device ever made, and every refresh repaints them.
// A list keeps, per row of its listing, the entry painted for it: the
// values the row showed (its identity first) and its element, or nothing
// when the filter leaves the row out. A refresh touches only the rows the
// new answer does not share with the one painted; among those, a row that
// shows what an entry of its identity shows takes that entry, with its
// element where it stands, and only the others are built. A list on a
// hidden page is painted when its page is shown. Many new rows (a page shown
// for the first time) are built a part at a time: the first rows at once,
// the rest in the tasks that follow, the list marked aria-busy meanwhile.
// All rows stay in the document, so scrolling, the keyboard and
// find-in-page reach each. They sit in blocks (class "row-block") of about
// twenty, which the style sheet lets the browser skip while out of view: a
// change costs the browser the blocks on screen and the block it falls in,
// not ten thousand rows.

const rowTemplate = document.createElement('template');
const firstRows = 100;   // built at once: more than a screen
const laterRows = 500;   // built in each task after that
const blockRows = 20;    // rows of a block as built; one grown to twice that is split
const rowBlocks = new WeakSet();

// A list painted into the element `id`, oldest row first unless
// `newestFirst`; `empty` is the mark-up without rows. `shows` reads, one
// function a value, what a row shows, its identity first; `markupOf`
// answers the row's mark-up. `names()` changes when something a row shows
// changes outside the row (a customer's name): the rows are then read again.
function longList({ id, empty, shows, markupOf, newestFirst = false, names = () => 0 }) {
  return {
    id, empty, shows, markupOf, newestFirst, names,
    next: null,           // what was asked for and is not yet painted
    source: [],           // the listing painted
    slots: [],            // per row of it: its entry {values, element, live}, or null when filtered out
    key: null,            // what the filter was given
    context: null,        // the currency the built rows show
    shownNames: null,     // names() when painted
    rows: 0,              // entries in the slots
    unbuilt: 0,           // of them, those still without an element
    buildAt: 0,           // the position in the list from which to look for them
    blocks: 0,            // block elements in the list
    emptyShown: null,     // the empty state's element, when it is the list's content
    built: new Map(),     // identity -> entries with elements, in the list or let go
    builtCount: 0,
  };
}

// Asks for the rows of `source` that pass `passes`, whose verdict depends on
// `key` besides the row; paints them now when the list's page is on screen.
function paintList(list, source, passes, ...key) {
  list.next = { source, passes, key, context: currencyText(), names: list.names() };
  if (listShown(list)) flushList(list, firstRows);
}

function listShown(list) {
  const page = $(list.id).closest('.page');
  return !page || !page.hidden;
}

function sameValues(a, b) {
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// The elements of the rows built from their mark-up, one element a row.
function buildRows(markup) {
  rowTemplate.innerHTML = markup;
  const built = [...rowTemplate.content.children];
  rowTemplate.innerHTML = '';
  return built;
}

// Lists with rows still to build, continued in a task of their own.
const unfinishedLists = new Set();
const listTasks = new MessageChannel();
listTasks.port1.onmessage = () => {
  const lists = [...unfinishedLists];
  unfinishedLists.clear();
  for (const list of lists) if (listShown(list)) flushList(list, laterRows);
};

// Whether the container still holds what the list painted into it last.
function listIntact(list, container) {
  if (list.emptyShown) return container.childElementCount === 1 && container.firstElementChild === list.emptyShown;
  if (container.childElementCount !== list.blocks) return false;
  return !list.blocks || (rowBlocks.has(container.firstElementChild) && rowBlocks.has(container.lastElementChild));
}

// Starts the list again from nothing, in `context`.
function clearList(list, container, context) {
  container.replaceChildren();
  Object.assign(list, {
    source: [], slots: [], key: null, context, rows: 0, unbuilt: 0, buildAt: 0, blocks: 0, emptyShown: null,
    built: new Map(), builtCount: 0,
  });
}

// The slot at a position of the list as shown (which runs backwards through
// the listing when the newest row comes first).
function slotIndex(list, position) {
  return list.newestFirst ? list.slots.length - 1 - position : position;
}

// The entry with an element nearest above the slot `index`, as the list
// shows it: where a row put in at that slot goes after.
function entryAbove(list, index) {
  const { slots } = list;
  if (list.newestFirst) {
    for (let k = index + 1; k < slots.length; k += 1) if (slots[k] && slots[k].element) return slots[k];
  } else {
    for (let k = index - 1; k >= 0; k -= 1) if (slots[k] && slots[k].element) return slots[k];
  }
  return null;
}

// A row's element into the list, just below the element of `above` (at the
// top without one); the block it goes into is noted in `touched`.
function placeRow(list, container, element, above, touched) {
  if (element.parentNode) touched.add(element.parentNode);
  if (above) {
    above.element.after(element);
    touched.add(element.parentNode);
    return;
  }
  if (list.emptyShown) {
    list.emptyShown.remove();
    list.emptyShown = null;
  }
  let block = list.blocks ? container.firstElementChild : null;
  if (!block) {
    block = document.createElement('div');
    block.className = 'row-block';
    rowBlocks.add(block);
    container.prepend(block);
    list.blocks += 1;
  }
  block.prepend(element);
  touched.add(block);
}

// Blocks that lost every row leave; blocks grown to twice their size are
// split into blocks of the size they were built with.
function settleBlocks(list, touched) {
  for (const block of touched) {
    if (!block.isConnected || !rowBlocks.has(block)) continue;
    if (!block.childElementCount) {
      block.remove();
      list.blocks -= 1;
      continue;
    }
    if (block.childElementCount < 2 * blockRows) continue;
    const rows = [...block.children];
    let last = block;
    for (let k = blockRows; k < rows.length; k += blockRows) {
      const next = document.createElement('div');
      next.className = 'row-block';
      rowBlocks.add(next);
      next.append(...rows.slice(k, k + blockRows));
      last.after(next);
      list.blocks += 1;
      last = next;
    }
  }
}

// An entry of this identity let go from the list that shows these values.
function reusableEntry(list, values) {
  const candidates = list.built.get(values[0]);
  if (candidates) for (const entry of candidates) if (!entry.live && sameValues(entry.values, values)) return entry;
  return null;
}

// Gives the rows their elements, made from their mark-up in one go; each
// newly built entry joins those of its identity, which let go of the ones
// showing values of the past.
function buildEntries(list, planned) {
  if (!planned.length) return;
  const elements = buildRows(planned.map(([, row]) => list.markupOf(row)).join(''));
  planned.forEach(([entry], n) => {
    entry.element = elements[n];
    const identity = entry.values[0];
    const before = list.built.get(identity);
    const kept = before ? before.filter(candidate => candidate.live && candidate !== entry) : [];
    list.builtCount += kept.length + 1 - (before ? before.length : 0);
    kept.push(entry);
    list.built.set(identity, kept);
  });
}

// Repaints the rows source[to, toEnd) in place of the slots painted for the
// rows before[from, end), whose first slot is now `at`. The row's values are
// compared with the entry in order first, so that rows that still show the
// same values keep their elements where they stand.
function repaintStretch(list, container, next, [from, end, to, toEnd], at, work) {
  const { slots, newestFirst } = list;
  const count = end - from;
  const old = [];
  for (let k = 0; k < count; k += 1) {
    const entry = slots[at + k];
    if (!entry) continue;
    entry.live = false;
    old.push(entry);
  }
  if (newestFirst) old.reverse();
  old.forEach((entry, position) => {
    entry.at = position;
  });
  const fresh = new Array(toEnd - to).fill(null);
  const planned = [];     // [entry, row] to build now
  const placements = [];  // [entry, the entry above it] to put in, in the order shown
  let above = entryAbove(list, newestFirst ? at + count - 1 : at);
  let cursor = 0;
  let rows = 0;
  for (let n = 0; n < toEnd - to; n += 1) {
    const index = newestFirst ? toEnd - 1 - n : to + n;
    const row = next.source[index];
    if (!next.passes(row)) continue;
    rows += 1;
    const values = list.shows.map(show => show(row));
    while (cursor < old.length && old[cursor].live) cursor += 1;
    const ahead = old[cursor];
    let entry = null;
    if (ahead && sameValues(ahead.values, values)) {
      entry = ahead;
      cursor += 1;
    } else {
      entry = reusableEntry(list, values);
      if (entry && old[entry.at] === entry && entry.at >= cursor) {
        // Further down among the old rows: the rows up to it are gone or moved.
        cursor = entry.at + 1;
      } else if (entry) {
        placements.push([entry, above]);
      } else if (ahead && ahead.values[0] === values[0]) {
        // A row whose values changed: the rows after it follow its old element.
        cursor += 1;
      }
    }
    if (entry) {
      entry.live = true;
    } else {
      entry = { values, element: null, live: true };
      if (work.budget > 0) {
        work.budget -= 1;
        planned.push([entry, row]);
        placements.push([entry, above]);
      } else {
        list.unbuilt += 1;
      }
    }
    fresh[index - to] = entry;
    if (entry.element || (planned.length && planned.at(-1)[0] === entry)) above = entry;
  }
  for (const entry of old) {
    if (entry.live) continue;
    if (entry.element) {
      if (entry.element.parentNode) work.touched.add(entry.element.parentNode);
      entry.element.remove();
    } else {
      list.unbuilt -= 1;
    }
  }
  buildEntries(list, planned);
  for (const [entry, over] of placements) placeRow(list, container, entry.element, over, work.touched);
  list.rows += rows - old.length;
  // The slots of the new rows in place of the old ones; the listing mostly
  // grows at its end and changes rows in place.
  if (fresh.length === count) {
    for (let k = 0; k < count; k += 1) slots[at + k] = fresh[k];
  } else if (at + count === slots.length) {
    slots.length = at;
    for (const entry of fresh) slots.push(entry);
  } else {
    list.slots = slots.slice(0, at).concat(fresh, slots.slice(at + count));
  }
}

// Paints the list's requested rows, building at most `budget` new ones; with
// nothing new requested, goes on building the rows still without elements.
function flushList(list, budget) {
  const container = $(list.id);
  const next = list.next;
  if (!next) {
    if (list.unbuilt) buildLater(list, container, budget);
    return;
  }
  list.next = null;
  if (next.context !== list.context || !listIntact(list, container)) clearList(list, container, next.context);
  const before = list.source;
  // The same objects show the same values, and pass the filter as they did,
  // while the filter and the names stay; else every row is read again.
  const stretches = sameKey(next.key, list.key) && next.names === list.shownNames
    ? changedStretches(before, next.source)
    : [[0, before.length, 0, next.source.length]];
  list.source = next.source;
  list.key = next.key;
  list.shownNames = next.names;
  const work = { budget, touched: new Set() };
  if (list.newestFirst) {
    // From the end, so that the slots before each stretch are still where they were.
    for (let s = stretches.length - 1; s >= 0; s -= 1) repaintStretch(list, container, next, stretches[s], stretches[s][0], work);
  } else {
    for (const stretch of stretches) repaintStretch(list, container, next, stretch, stretch[2], work);
  }
  settleBlocks(list, work.touched);
  if (stretches.length) list.buildAt = 0;
  finishPaint(list, container);
}

// Builds up to `budget` of the rows still without elements, from the top.
function buildLater(list, container, budget) {
  const { slots } = list;
  const planned = [];
  const placements = [];
  let position = list.buildAt;
  let above = position ? entryAbove(list, slotIndex(list, position)) : null;
  for (; position < slots.length && planned.length < budget; position += 1) {
    const index = slotIndex(list, position);
    const entry = slots[index];
    if (!entry) continue;
    if (!entry.element) {
      planned.push([entry, list.source[index]]);
      placements.push([entry, above]);
    }
    above = entry;
  }
  list.buildAt = position;
  list.unbuilt -= planned.length;
  buildEntries(list, planned);
  const touched = new Set();
  for (const [entry, over] of placements) placeRow(list, container, entry.element, over, touched);
  settleBlocks(list, touched);
  finishPaint(list, container);
}

function finishPaint(list, container) {
  if (!list.rows && !list.emptyShown) {
    container.innerHTML = list.empty;
    list.blocks = 0;
    list.emptyShown = container.firstElementChild;
  }
  if (list.unbuilt) {
    if (!container.hasAttribute('aria-busy')) container.setAttribute('aria-busy', 'true');
    if (!unfinishedLists.size) listTasks.port2.postMessage(null);
    unfinishedLists.add(list);
    return;
  }
  container.removeAttribute('aria-busy');
  // Rows of earlier answers are forgotten once they clearly outnumber the
  // rows that can come back (also those a filter leaves out now).
  if (list.builtCount > 2 * list.source.length + 256) {
    list.built = new Map();
    list.builtCount = 0;
    for (const entry of list.slots) {
      if (!entry || !entry.element) continue;
      const identity = entry.values[0];
      if (list.built.has(identity)) list.built.get(identity).push(entry);
      else list.built.set(identity, [entry]);
      list.builtCount += 1;
    }
  }
}

// Paints the lists of the page just shown that changed while it was hidden.
function paintShownLists() {
  for (const list of [receiptList, activityList, queueList]) if (listShown(list)) flushList(list, firstRows);
}

// ---- Runtime: figures of hidden pages ----
// Figures that a page alone shows and that read every row (the register's
// sales) are painted when the page is on screen; on a hidden page, when it
// is shown, from the snapshot of then.

const unpaintedPages = new Map();  // page id -> its paint, due when shown

function paintWhenShown(pageId, paint) {
  if ($(pageId).hidden) {
    unpaintedPages.set(pageId, paint);
    return;
  }
  unpaintedPages.delete(pageId);
  paint();
}

function paintShownPage(pageId) {
  const paint = unpaintedPages.get(pageId);
  if (!paint) return;
  unpaintedPages.delete(pageId);
  paint();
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
  paintShownPage(id);
  paintShownLists();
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
  // After the changes still queued (a hold just asked for), so that the
  // list shows the sale they leave and Enter meets its card.
  F9() {
    holdingKeys(() => {
      showPage('held');
      const resume = $('heldList').querySelector('[data-resume]');
      (resume || $('heldSearch')).focus();
    });
  },
};

document.addEventListener('keydown', event => {
  if (document.querySelector('dialog[open]') || data.authorized !== true) return;
  if (!Object.prototype.hasOwnProperty.call(functionKeys, event.key)) return;
  event.preventDefault();
  functionKeys[event.key]();
});

// A control the operator can reach now: in the document, shown and enabled.
function reachable(element) {
  return element instanceof HTMLElement && element !== document.body && element.isConnected && !element.disabled &&
    element.getClientRects().length > 0;
}

// The controls inside `container` that Tab reaches now, in document order.
function tabbableControls(container) {
  return Array.from(container.querySelectorAll('button, input, select, textarea, a[href], [tabindex]'))
    .filter(element => element.tabIndex >= 0 && reachable(element));
}

// The first reachable control inside `container`.
function firstControl(container) {
  return container ? tabbableControls(container)[0] || null : null;
}

// Where the operator goes on with the page shown: the search field of the
// point of sale; elsewhere the page's first action (its action row comes
// before the page's own heading buttons), else its first control.
function focusInPage() {
  if (currentPage === 'pos') {
    $('search').focus();
    return;
  }
  const page = $(currentPage);
  const control = firstControl(page && page.querySelector('.erp-actions')) || firstControl(page);
  if (control) control.focus();
}

// Once no dialog is open, the focus stays where the closed dialog gave it
// back, while that control is still shown; otherwise it goes on in the page.
// The dialogs of the document call this; dialogs added by later scripts
// wire their own.
function focusAfterDialog() {
  if (document.querySelector('dialog[open]')) return;
  if (currentPage !== 'pos' && reachable(document.activeElement)) return;
  focusInPage();
}
for (const dialog of document.querySelectorAll('dialog')) dialog.addEventListener('close', () => focusAfterDialog());

// A close button closes its dialog and moves the focus at once: the close
// event comes a task later, and until then the focus would stay on the
// button of a dialog that is no longer shown.
function closeDialog(dialog) {
  if (!dialog || !dialog.open) return;
  dialog.close();
  focusAfterDialog();
}
for (const button of document.querySelectorAll('button[data-close]')) {
  button.addEventListener('click', () => closeDialog($(button.dataset.close)));
}

// Enter in a dialog's field does what the dialog's primary button does.
// `field` is an element or its id; `button` an id, or a function that
// answers the button meant at the moment of the key.
function pressOnEnter(field, button) {
  const element = typeof field === 'string' ? $(field) : field;
  element.addEventListener('keydown', event => {
    if (event.key !== 'Enter' || event.isComposing) return;
    event.preventDefault();
    const target = typeof button === 'function' ? button() : $(button);
    if (target && !target.disabled && !target.hidden) target.click();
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
    // The card and its button are gone: a new counter opens its register
    // next, one that has it open already sells.
    if (reachable($('openRegister'))) $('openRegister').focus();
    else focusInPage();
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
  $('deviceSettings').innerHTML = html`${deviceSettingsRows().map(([term, value]) => html`<dt>${term}</dt><dd>${value}</dd>`)}`;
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
$('settingsClose').addEventListener('click', () => closeDialog($('settingsDialog')));
pressOnEnter('profileServer', 'openProfile');

// ---- Counter: exact decimals and record reading ----
// Quantities and amounts are decimal texts. Arithmetic on them runs on
// integers (a BigInt count of units and the number of fraction digits),
// never on binary floating point, so 0.1 + 0.2 is 0.3 and 2.3 - 1 is 1.3.

const decimalPattern = /^\s*([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d{1,3}))?\s*$/;
const decimalZero = Object.freeze({ units: 0n, scale: 0 });

// A decimal text or a finite number as {units, scale}; null for anything else.
function decimal(value) {
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    value = String(value);
  }
  if (typeof value !== 'string' || value.length > 64) return null;
  const match = decimalPattern.exec(value);
  if (!match) return null;
  const [, sign, whole, fraction = '', exponent] = match;
  if (!whole && !fraction) return null;
  let digits = whole + fraction;
  let scale = fraction.length - Number(exponent || 0);
  if (scale < 0) {
    digits += '0'.repeat(-scale);
    scale = 0;
  }
  const units = BigInt(digits);
  return { units: sign === '-' ? -units : units, scale };
}

// The decimal of a value, 0 for a missing or unreadable one.
function decimalOrZero(value) {
  return decimal(value) || decimalZero;
}

function decimalAligned(a, b) {
  const scale = Math.max(a.scale, b.scale);
  return [a.units * 10n ** BigInt(scale - a.scale), b.units * 10n ** BigInt(scale - b.scale), scale];
}

function decimalAdd(a, b) {
  const [x, y, scale] = decimalAligned(a, b);
  return { units: x + y, scale };
}

function decimalSubtract(a, b) {
  const [x, y, scale] = decimalAligned(a, b);
  return { units: x - y, scale };
}

function decimalMultiply(a, b) {
  return { units: a.units * b.units, scale: a.scale + b.scale };
}

function decimalCompare(a, b) {
  const [x, y] = decimalAligned(a, b);
  return x < y ? -1 : x > y ? 1 : 0;
}

function decimalAbs(a) {
  return a.units < 0n ? { units: -a.units, scale: a.scale } : a;
}

// Rounded to `digits` fraction digits, halves away from zero.
function decimalRound(a, digits) {
  if (a.scale <= digits) return a;
  const factor = 10n ** BigInt(a.scale - digits);
  let units = a.units / factor;
  const rest = a.units % factor;
  if ((rest < 0n ? -rest : rest) * 2n >= factor) units += a.units < 0n ? -1n : 1n;
  return { units, scale: digits };
}

// Plain decimal text without exponent or trailing fraction zeros.
function decimalText(a) {
  const negative = a.units < 0n;
  let digits = (negative ? -a.units : a.units).toString();
  if (a.scale > 0) {
    digits = digits.padStart(a.scale + 1, '0');
    const fraction = digits.slice(digits.length - a.scale).replace(/0+$/, '');
    digits = digits.slice(0, digits.length - a.scale) + (fraction ? '.' + fraction : '');
  }
  return (negative && digits !== '0' ? '-' : '') + digits;
}

// An amount for `money`: exact to four fraction digits.
function amountText(a) {
  return decimalText(decimalRound(a, 4));
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function recordOf(value) {
  return isRecord(value) ? value : {};
}

function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// A value as display text; null and missing read as the empty text.
function shown(value) {
  return value === null || value === undefined ? '' : String(value);
}

function clampIndex(index, length) {
  if (length <= 0) return 0;
  return Math.min(Math.max(index, 0), length - 1);
}

// The element matching `selector` that holds the event's target, inside `root`.
function targetIn(event, selector, root) {
  const found = event.target instanceof Element ? event.target.closest(selector) : null;
  return found && root.contains(found) ? found : null;
}

// The cashier's point-of-sale permissions from the policy.
function posPolicy() {
  return recordOf(policyOf().pos);
}

function registerRecord() {
  return isRecord(data.register) ? data.register : null;
}

function registerIsOpen() {
  const register = registerRecord();
  return register !== null && register.local_status === 'open';
}

// The alert paragraph a dialog kept from an earlier attempt is cleared when
// the dialog opens again.
function openDialog(id) {
  const dialog = $(id);
  for (const alert of dialog.querySelectorAll(':scope > .modal-message')) {
    alert.textContent = '';
    alert.hidden = true;
  }
  if (!dialog.open) dialog.showModal();
  return dialog;
}

// ---- Point of sale ----
// Refresh calls paintStockNotice (the stock notice), paintCategories (the
// category list), applyMode() and, unless the focus is in the product grid,
// renderProducts(); start-up calls renderLines() after the first refresh.

const initialSaleDiscount = Object.freeze({ discount_type: 'fixed', discount_amount: '0' });

function modeKey() {
  const identity = identityOf();
  return 'ledora:pos-mode:' + shown(identity.device_uuid) + ':' + shown(identity.user_id);
}

function storedMode() {
  try {
    return localStorage.getItem(modeKey());
  } catch (ignored) {
    return null;
  }
}

function storeMode(value) {
  try {
    localStorage.setItem(modeKey(), value);
  } catch (ignored) {
    // the mode then follows the policy alone
  }
}

// Applies the screen mode: the one a mode button asks for, else the saved
// one, else the policy's; a policy that forbids switching fixes it.
function applyMode(next) {
  const pos = posPolicy();
  const locked = pos.allow_mode_switch === false;
  let chosen = locked
    ? (present(pos.default_mode) ? pos.default_mode : 'touch')
    : [next, storedMode(), pos.default_mode, 'touch'].find(present);
  if (chosen !== 'touch' && chosen !== 'fast') chosen = 'touch';
  const changed = chosen !== mode;
  mode = chosen;
  $('pos').classList.toggle('fast', mode === 'fast');
  $('touchMode').setAttribute('aria-pressed', String(mode === 'touch'));
  $('fastMode').setAttribute('aria-pressed', String(mode === 'fast'));
  $('touchMode').disabled = locked && mode !== 'touch';
  $('fastMode').disabled = locked && mode !== 'fast';
  if (next !== undefined) storeMode(mode);
  $('category').hidden = mode === 'fast';
  if (next !== undefined || changed) renderLines();
}

function paintStockNotice() {
  paintText($('stockNotice'), (data.connection === 'ONLINE' ? 'Stock snapshot' : 'Cached stock') +
    ' · Updated ' + when(data.last_sync));
}

// The category list, rebuilt only when the snapshot's list changed so an
// open selector is not disturbed.
function paintCategories() {
  const select = $('category');
  const names = listOf(data.categories).map(shown);
  const signature = JSON.stringify(names);
  if (select.dataset.names !== signature) {
    const previous = select.value;
    select.innerHTML = html`<option value="">All products</option>${names.map(name => html`<option value="${name}">${name}</option>`)}`;
    select.value = names.includes(previous) ? previous : '';
    select.dataset.names = signature;
  }
  select.disabled = names.length === 0;
}

// Runs the product search for the field and the mode; only the latest
// search paints. Nothing is searched while the workspace is locked: the
// engine would only answer its access sentence, on the enrollment card.
function renderProducts() {
  if (data.authorized !== true) return Promise.resolve();
  searchGeneration += 1;
  const generation = searchGeneration;
  const query = $('search').value;
  const fast = mode === 'fast';
  return invoke('search_products', { query, category: fast ? null : $('category').value, browse: !fast })
    .then(answer => {
      if (generation !== searchGeneration) return;
      results = listOf(recordOf(answer).items);
      selectedResult = -1;
      paintProducts();
      paintCount(query);
    }, error => {
      if (generation === searchGeneration) message(error, true);
    });
}

// The count line under the search row, for the results of `query`.
function paintCount(query) {
  paintText($('productCount'), mode === 'fast' && query === ''
    ? 'Search by SKU, barcode or name'
    : results.length + ' results · up to 50');
}

// A stock figure as a plain number without trailing zeros.
function stockText(value) {
  const amount = decimal(value);
  if (amount) return decimalText(amount);
  return present(value) ? shown(value) : '0';
}

function productCard(item, index) {
  const product = recordOf(item);
  const variation = present(product.variation) && product.variation !== 'DUMMY' ? ' · ' + shown(product.variation) : '';
  const stock = product.enable_stock === false ? 'Untracked' : stockText(product.stock) + ' cached';
  const selected = index === selectedResult;
  return html`<button class="product${selected ? ' selected' : ''}" data-product="${index}" aria-selected="${selected}">
    <span class="sku">${product.sku}</span>
    <b>${shown(product.name) + variation}</b>
    <span class="price">${money(product.unit_price_inc_tax)}</span>
    <span class="stock">${shown(product.unit) + ' · ' + stock}</span>
    </button>`;
}

function paintProducts() {
  const grid = $('products');
  if (results.length) {
    paintMarkup(grid, html`${results.map(productCard)}`);
    return;
  }
  const ready = mode === 'fast' && $('search').value === '';
  paintMarkup(grid, html`<div class="empty"><span>⌕</span><strong>${ready ? 'Ready to scan' : 'No products found'}</strong>
    <p>Search product or scan barcode. Use ↑ ↓ then Enter to select.</p></div>`);
}

function highlightResult(step) {
  if (!results.length) return;
  selectedResult = selectedResult < 0 ? 0 : clampIndex(selectedResult + step, results.length);
  paintProducts();
  const card = $('products').querySelector('[data-product="' + selectedResult + '"]');
  if (card) card.scrollIntoView({ block: 'nearest' });
}

// Enter in the search field, also the end of a scanned code: the highlighted
// result, or the one product whose barcode or SKU is exactly the text.
function scan() {
  clearTimeout(searchTimer);
  const field = $('search');
  const query = field.value.trim();
  const pick = selectedResult >= 0 ? results[selectedResult] : undefined;
  field.value = '';
  searchGeneration += 1;
  const generation = searchGeneration;
  results = [];
  selectedResult = -1;
  paintProducts();
  paintCount('');
  const asked = focusMark();
  return action(async () => {
    try {
      if (pick) {
        await add(pick, asked);
        return;
      }
      if (!query) return;
      const answer = recordOf(await invoke('search_products', { query, category: null, browse: false }));
      const exact = listOf(answer.exact);
      if (exact.length === 1) {
        await add(exact[0], asked);
        return;
      }
      if (generation === searchGeneration) {
        results = listOf(answer.items);
        selectedResult = -1;
        paintProducts();
        paintCount(query);
      }
      message(exact.length > 1
        ? 'Multiple exact matches. Use ↑ ↓ and Enter to choose.'
        : 'Choose a search result with ↑ ↓ and Enter.');
    } finally {
      searchAfter(asked, false);
    }
  });
}

// A quantity text moved by a whole step, or null when it is no decimal.
function steppedQuantity(text, delta) {
  const amount = decimal(text);
  return amount ? decimalText(decimalAdd(amount, { units: BigInt(delta), scale: 0 })) : null;
}

function sameProduct(a, b) {
  return present(a) && present(b) && String(a) === String(b);
}

// Adds one unit of a product to the sale (runs on the action chain);
// `asked` is where the focus stood when the cashier asked (`focusMark`).
async function add(product, asked) {
  if (!registerIsOpen()) {
    await openRegisterDialog('open');
    return;
  }
  if (!product) return;
  const item = recordOf(product);
  const before = lines.slice();
  const index = lines.findIndex(line => sameProduct(line.variation_id, item.variation_id));
  if (index >= 0) {
    lines = lines.map((line, i) => (i === index ? { ...line, quantity: steppedQuantity(line.quantity, 1) || '1' } : line));
    selectedLine = index;
  } else {
    lines = [...lines, { ...item, quantity: '1' }];
    selectedLine = lines.length - 1;
  }
  try {
    await save();
  } catch (error) {
    lines = before;
    renderLines();
    throw error;
  }
  // The field's text is selected, so that what is typed or scanned next
  // replaces it; the cards stay as they are until that search answers.
  // What the cashier typed or scanned while the line saved stays.
  searchAfter(asked, true);
  message('');
}

// Counts the input events of the search field: an action that ends knows
// whether the cashier typed there after asking for it.
let searchTyped = 0;

// Where the keyboard focus stands when the cashier asks for an action.
function focusMark() {
  return { element: document.activeElement, typed: searchTyped };
}

// The end of an action hands the focus to the search field, with its text
// selected when `select` and nothing was typed there since: only when the
// focus is still where it stood when the action was asked for, or the
// control that had it is gone. A scanner's next code typed meanwhile, a
// dialog opened or a field the cashier moved to keep it.
function searchAfter(asked, select) {
  const mark = asked || focusMark();
  const active = document.activeElement;
  if (active && active !== document.body && active !== mark.element && active.isConnected) return;
  const field = $('search');
  field.focus();
  if (select && searchTyped === mark.typed) field.select();
}

// Keys pressed in order act in order. An action that moves the focus when
// it ends (F9 behind a change still saving, Resume, Delete draft, the
// choice of a customer) holds the keys pressed meanwhile; when it is done
// they act, one after the other, where the focus then stands, as they
// would have had each waited for the one before. A held key that starts
// such an action itself holds the rest again.
let keyHolds = 0;
const heldKeys = [];

function holdingKeys(fn) {
  keyHolds += 1;
  return action(async () => {
    try {
      await fn();
    } finally {
      keyHolds -= 1;
      replayKeys();
    }
  });
}

for (const type of ['keydown', 'keypress', 'keyup']) {
  document.addEventListener(type, event => {
    if (!keyHolds || !event.isTrusted) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (type === 'keydown') {
      const { key, code, shiftKey, ctrlKey, altKey, metaKey } = event;
      heldKeys.push({ key, code, shiftKey, ctrlKey, altKey, metaKey });
    }
  }, true);
}

function replayKeys() {
  while (!keyHolds && heldKeys.length) replayKey(heldKeys.shift());
}

// One held key at the focused element: the page's own handlers first, then
// what the browser does with the key there.
function replayKey(key) {
  const target = document.activeElement || document.body;
  if (key.key === 'Tab') {
    moveFocus(target, key.shiftKey ? -1 : 1);
    return;
  }
  if (!target.dispatchEvent(new KeyboardEvent('keydown', { ...key, bubbles: true, cancelable: true }))) return;
  const modified = key.ctrlKey || key.altKey || key.metaKey;
  if ((key.key === 'Enter' || key.key === ' ') && target.matches('button, [role="button"], a[href]')) {
    target.click();
  } else if (key.key === 'Escape') {
    closeDialog(document.querySelector('dialog[open]'));
  } else if (key.key.length === 1 && !modified) {
    typeInto(target, key.key, 'insertText');
  } else if (key.key === 'Backspace' || key.key === 'Delete') {
    typeInto(target, '', key.key === 'Delete' ? 'deleteContentForward' : 'deleteContentBackward');
  }
}

// Types a character into a field, or deletes beside the caret (an empty
// text), as the key would have; fields without a caret to read (numbers)
// take it through the editing command.
function typeInto(field, text, inputType) {
  let start;
  try {
    start = field.selectionStart;
  } catch (ignored) {
    start = null;
  }
  if (typeof start !== 'number') {
    document.execCommand(text ? 'insertText' : inputType === 'deleteContentForward' ? 'forwardDelete' : 'delete', false, text);
    return;
  }
  let from = start;
  let to = field.selectionEnd;
  if (!text && from === to) {
    if (inputType === 'deleteContentBackward') from = Math.max(0, from - 1);
    else to = Math.min(field.value.length, to + 1);
  }
  field.setRangeText(text, from, to, 'end');
  field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType, data: text || null }));
}

// Tab's move: the next control (or the one before) that takes the focus in
// document order, inside an open dialog when there is one.
function moveFocus(from, step) {
  const controls = tabbableControls(document.querySelector('dialog[open]') || document.body);
  if (!controls.length) return;
  const at = controls.indexOf(from);
  const next = at < 0 ? (step > 0 ? 0 : controls.length - 1) : (at + step + controls.length) % controls.length;
  controls[next].focus();
}

function selectedCustomerId() {
  const value = $('customer').value;
  const id = Number(value);
  return value === '' || !Number.isFinite(id) || id === 0 ? null : id;
}

function quantityText(value) {
  return typeof value === 'string' ? value : shown(value);
}

// Sends the whole sale to the engine, which prices it; the basket then shows
// what the engine answered. Wrapped below by the held sales.
async function save(held) {
  if (!lines.length) return;
  const answer = await invoke('save_draft', {
    id: draft && present(draft.id) ? draft.id : null,
    lines: lines.map(line => {
      const input = { variation_id: line.variation_id, quantity: quantityText(line.quantity) };
      if (line.edit_price) input.edit_price = line.edit_price;
      if (line.edit_discount) input.edit_discount = line.edit_discount;
      return input;
    }),
    customer: selectedCustomerId(),
    held: held === true,
    discount: {
      discount_type: saleDiscount.discount_type,
      discount_amount: saleDiscount.discount_amount,
      notes: $('saleNotes').value,
    },
  });
  draft = recordOf(answer);
  lines = listOf(draft.lines).map(recordOf);
  // A refresh that answered during the save painted the customer of the
  // draft before it: the selector shows the one just saved.
  if (present(draft.customer_id)) setCustomer(draft.customer_id);
  renderLines();
}

function lineTotal(line) {
  return decimalMultiply(decimalOrZero(line.quantity), decimalOrZero(line.unit_price_inc_tax));
}

function lineDiscountText(line) {
  if (line.line_discount_type === 'percentage') {
    return (present(line.line_discount_amount) ? shown(line.line_discount_amount) : '0') + '%';
  }
  return money(line.line_discount_amount);
}

function quantityControl(line, index) {
  const step = line.allow_decimal === true ? '0.0001' : '1';
  return html`<span class="qty-controls">
    <button data-step="${index}" data-delta="-1" aria-label="Decrease quantity">−</button>
    <input type="number" data-qty="${index}" aria-label="${'Quantity for ' + shown(line.name)}" value="${quantityText(line.quantity)}" min="${step}" step="${step}">
    <button data-step="${index}" data-delta="1" aria-label="Increase quantity">+</button>
    </span>`;
}

function basketRow(line, index) {
  const pos = posPolicy();
  const selected = index === selectedLine ? html` class="selected"` : '';
  const priceOff = pos.price_edit === true ? '' : html` disabled`;
  const discountOff = pos.discount_edit === true ? '' : html` disabled`;
  return html`<tr data-line="${index}" tabindex="0"${selected}>
    <td><span class="sku" title="${shown(line.sku)}">${line.sku}</span></td>
    <td><span class="name" title="${shown(line.name)}">${line.name}</span></td>
    <td>${line.unit}</td>
    <td>${quantityControl(line, index)}</td>
    <td><button data-price="${index}"${priceOff}>${money(line.unit_price)}</button></td>
    <td><button data-discount="${index}"${discountOff}>${lineDiscountText(line)}</button></td>
    <td>${money(line.item_tax)}</td>
    <td><b>${money(amountText(lineTotal(line)))}</b></td>
    <td><button data-remove="${index}" aria-label="${'Remove ' + shown(line.name)}">×</button></td>
    </tr>`;
}

function basketCard(line, index) {
  return html`<div class="line${index === selectedLine ? ' selected' : ''}" data-line="${index}" tabindex="0">
    <div class="line-name"><span class="name" title="${shown(line.name)}">${line.name}</span><small>${money(line.unit_price_inc_tax) + ' / ' + shown(line.unit)}</small></div>
    <b class="line-price">${money(amountText(lineTotal(line)))}</b>
    ${quantityControl(line, index)}
    <button class="remove" data-remove="${index}">Remove</button>
    </div>`;
}

// The basket's control that has the keyboard focus, by what it is (its
// kind and line), so that the same control of the same line takes the focus
// again when a repaint replaces it: Tab goes on through the sale while a
// line saves. A quantity typed and not yet left keeps its element, with its
// text and caret.
const basketControls = ['data-qty', 'data-step', 'data-price', 'data-discount', 'data-remove', 'data-line'];

function basketFocus() {
  const active = document.activeElement && document.activeElement !== document.body ? document.activeElement : focusArriving;
  if (!active || !$('lines').contains(active)) return null;
  const kind = basketControls.find(name => active.hasAttribute(name));
  if (!kind) return null;
  const index = active.getAttribute(kind);
  const delta = kind === 'data-step' ? '[data-delta="' + active.dataset.delta + '"]' : '';
  return {
    element: active,
    at: index => '[' + kind + '="' + index + '"]' + delta,
    index: Number(index),
    typed: kind === 'data-qty' && active.value !== active.defaultValue,
  };
}

// After a repaint: the control of that kind on the same line, else on the
// line now last (a removed line); with no line left, the search field.
function restoreBasketFocus(focus) {
  if (!focus || focus.element.isConnected) return;
  const list = $('lines');
  const same = list.querySelector(focus.at(focus.index)) || list.querySelector(focus.at(lines.length - 1));
  if (!same) {
    $('search').focus();
    return;
  }
  if (focus.typed && same.matches('[data-qty]')) {
    restoringQuantity = true;
    same.replaceWith(focus.element);
    focus.element.focus();
    restoringQuantity = false;
    return;
  }
  same.focus();
}

// Paints the basket and the totals.
function renderLines() {
  selectedLine = clampIndex(selectedLine, lines.length);
  $('itemCount').textContent = lines.length + ' items';
  const list = $('lines');
  const focus = basketFocus();
  // The repaint takes the focus from the control that had it, which is not
  // the cashier leaving it: a quantity half typed is not saved for that.
  repaintingBasket = true;
  if (!lines.length) {
    list.innerHTML = html`<div class="empty"><span>＋</span><strong>Your next sale starts here</strong>
      <p>Search or scan a product to add it.</p></div>`;
  } else if (mode === 'fast') {
    list.innerHTML = html`<table class="sale-table"><thead><tr><th>SKU</th><th>Product</th><th>Unit</th><th>Qty</th>
      <th>Price</th><th>Discount</th><th>Tax</th><th>Line total</th><th></th></tr></thead><tbody>
      ${lines.map(basketRow)}</tbody></table>`;
  } else {
    list.innerHTML = html`${lines.map(basketCard)}`;
  }
  repaintingBasket = false;
  restoreBasketFocus(focus);
  // The line just added or changed is the selected one; it stays in view
  // when the basket is longer than its list.
  showSelectedLine();
  paintTotals();
  renderChange();
}

function showSelectedLine() {
  const chosen = $('lines').querySelector('[data-line="' + selectedLine + '"]');
  if (chosen) chosen.scrollIntoView({ block: 'nearest' });
}

// The list also shrinks after a paint: a message line shown above the page,
// a smaller window. The selected line stays in view then too.
new ResizeObserver(() => showSelectedLine()).observe($('lines'));

// Display arithmetic only: the engine's total is the one that counts.
function paintTotals() {
  let base = decimalZero;
  let tax = decimalZero;
  for (const line of lines) {
    base = decimalAdd(base, lineTotal(line));
    tax = decimalAdd(tax, decimalMultiply(decimalOrZero(line.item_tax), decimalOrZero(line.quantity)));
  }
  const total = draft ? decimalOrZero(draft.total) : decimalZero;
  $('subtotal').textContent = money(amountText(decimalSubtract(base, tax)));
  $('discount').textContent = money(amountText(decimalSubtract(base, total)));
  $('tax').textContent = money(amountText(tax));
  $('total').textContent = money(amountText(total));
}

function selectLine(index) {
  selectedLine = index;
  for (const element of document.querySelectorAll('[data-line]')) {
    element.classList.toggle('selected', Number(element.dataset.line) === index);
  }
}

// Sets one line's quantity text and saves; a refusal restores the old text.
async function quantity(index, text) {
  if (!lines[index]) return;
  const before = lines.slice();
  lines = lines.map((line, i) => (i === index ? { ...line, quantity: text } : line));
  try {
    await save();
  } catch (error) {
    lines = before;
    renderLines();
    throw error;
  }
}

// Removes a line; removing the last one deletes the draft.
async function removeLine(index) {
  if (!lines[index]) return;
  const before = lines.slice();
  lines = lines.filter((line, i) => i !== index);
  try {
    if (lines.length) {
      await save();
    } else {
      if (draft && present(draft.id)) await invoke('cancel_draft', { id: draft.id });
      draft = null;
      renderLines();
    }
  } catch (error) {
    lines = before;
    renderLines();
    throw error;
  }
}

// A sale's discount and notes end with it, however it leaves the screen
// (paid, held or cleared): the next sale starts without them. The customer
// stays selected for the next sale.
function endSale() {
  draft = null;
  lines = [];
  $('saleNotes').value = '';
  saleDiscount = { ...initialSaleDiscount };
  renderLines();
}

function holdSale() {
  const asked = focusMark();
  return action(async () => {
    if (!lines.length) return;
    await save(true);
    endSale();
    await refresh();
    message('Sale held on this device.');
    searchAfter(asked, false);
  });
}

function clearSale() {
  const asked = focusMark();
  return action(async () => {
    if (draft && present(draft.id)) await invoke('cancel_draft', { id: draft.id });
    endSale();
    await refresh();
    searchAfter(asked, false);
  });
}

// Either mode button hands the focus to the search field, where a
// scanner's digits and its Enter belong.
for (const [id, next] of [['touchMode', 'touch'], ['fastMode', 'fast']]) {
  $(id).addEventListener('click', () => {
    applyMode(next);
    renderProducts();
    $('search').focus();
  });
}

$('search').addEventListener('input', () => {
  searchTyped += 1;
  selectedResult = -1;
  results = [];
  searchGeneration += 1;
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => renderProducts(), 100);
});
$('search').addEventListener('keydown', event => {
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    highlightResult(event.key === 'ArrowDown' ? 1 : -1);
  } else if (event.key === 'Enter') {
    event.preventDefault();
    scan();
  }
});
$('category').addEventListener('change', () => renderProducts());

$('products').addEventListener('click', event => {
  const card = targetIn(event, '[data-product]', $('products'));
  if (!card) return;
  const item = results[Number(card.dataset.product)];
  const asked = focusMark();
  if (item) action(() => add(item, asked));
});
$('products').addEventListener('keydown', event => {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const card = targetIn(event, '[data-product]', $('products'));
  if (!card) return;
  event.preventDefault();
  const cards = Array.from($('products').querySelectorAll('[data-product]'));
  const next = clampIndex(cards.indexOf(card) + (event.key === 'ArrowDown' ? 1 : -1), cards.length);
  cards[next].focus();
});

const basketList = $('lines');
basketList.addEventListener('click', event => {
  const line = targetIn(event, '[data-line]', basketList);
  if (line) selectLine(Number(line.dataset.line));
  const step = targetIn(event, '[data-step]', basketList);
  if (step) {
    const index = Number(step.dataset.step);
    const current = lines[index];
    const next = current ? steppedQuantity(current.quantity, Number(step.dataset.delta)) : null;
    if (next !== null && decimalCompare(decimal(next), decimalZero) > 0) action(() => quantity(index, next));
    return;
  }
  const remove = targetIn(event, '[data-remove]', basketList);
  if (remove) {
    const index = Number(remove.dataset.remove);
    action(() => removeLine(index));
    return;
  }
  if (targetIn(event, '[data-price]', basketList)) priceDialog();
  else if (targetIn(event, '[data-discount]', basketList)) discountDialog();
});
// The control a Tab or a click is moving the focus to from the basket: a
// save started as a quantity is left may answer, and repaint, before the
// focus has arrived there.
let focusArriving = null;
let repaintingBasket = false;
document.addEventListener('focusin', () => {
  focusArriving = null;
});

// A quantity field selects its text when it takes the focus, so that what
// the cashier types replaces the old quantity, also after a click into it
// (which would otherwise put the caret where it lands).
let restoringQuantity = false;
basketList.addEventListener('focusin', event => {
  const line = targetIn(event, '[data-line]', basketList);
  if (line) selectLine(Number(line.dataset.line));
  const input = targetIn(event, '[data-qty]', basketList);
  if (input && !restoringQuantity) input.select();
});
basketList.addEventListener('mousedown', event => {
  const input = targetIn(event, '[data-qty]', basketList);
  if (!input || input === document.activeElement || event.button !== 0) return;
  event.preventDefault();
  input.focus();
});
basketList.addEventListener('focusout', event => {
  if (repaintingBasket) return;
  focusArriving = event.relatedTarget instanceof Element ? event.relatedTarget : null;
  const input = targetIn(event, '[data-qty]', basketList);
  if (!input) return;
  const index = Number(input.dataset.qty);
  const text = input.value;
  action(() => quantity(index, text));
});
basketList.addEventListener('keydown', event => {
  if (event.key === 'Enter' && targetIn(event, '[data-qty]', basketList)) {
    event.preventDefault();
    $('search').focus();
  }
});

$('hold').addEventListener('click', () => holdSale());
$('cancel').addEventListener('click', () => clearSale());

// ---- Price, discount and customer dialogs ----
// Refresh calls paintCustomer (customer cache and selection) and
// paintEditTools (price and discount buttons, the discount-policy tag); the
// function keys call findCustomer, priceDialog and discountDialog.

function nameOf(customer) {
  return customer && present(customer.name) ? String(customer.name) : 'Customer';
}

function customerName(id) {
  return nameOf(customerCache.get(Number(id)));
}

// The selector holds exactly the chosen customer, or nothing when the id is
// not cached. Its title holds the name too, whole where the selector cuts it.
function setCustomer(id) {
  const customer = present(id) ? customerCache.get(Number(id)) : undefined;
  const text = customer ? shown(customer.name) + (customer.is_default === true ? ' · Walk-In' : '') : '';
  paintMarkup($('customer'), customer ? html`<option value="${Number(id)}">${text}</option>` : '');
  if ($('customer').title !== text) $('customer').title = text;
}

function paintCustomer() {
  const wanted = draft && present(draft.customer_id) ? draft.customer_id : $('customer').value;
  const customers = listOf(data.customers).filter(isRecord);
  for (const customer of customers) customerCache.set(Number(customer.id), customer);
  if (present(wanted) && Number(wanted) !== 0) {
    setCustomer(wanted);
  } else {
    const walkIn = customers.find(customer => customer.is_default === true);
    setCustomer(walkIn ? walkIn.id : null);
  }
}

function findCustomer() {
  openDialog('customerDialog');
  $('customerSearch').value = '';
  searchCustomers();
  $('customerSearch').focus();
}

// The latest customer search, settled once its answer is painted (or
// dropped): Enter waits for it.
let customerSearch = Promise.resolve();

function searchCustomers() {
  customerGeneration += 1;
  const generation = customerGeneration;
  customerSearch = invoke('search_customers', { query: $('customerSearch').value }).then(answer => {
    if (generation !== customerGeneration) return;
    customerResults = listOf(answer).filter(isRecord);
    customerIndex = 0;
    paintCustomers();
  }, error => message(error, true));
  return customerSearch;
}

function paintCustomers() {
  $('customerResults').innerHTML = customerResults.length
    ? html`${customerResults.map((customer, index) => html`<button data-customer="${index}"${index === customerIndex ? html` class="selected"` : ''}>
        ${customer.name}<small>${shown(customer.mobile) + ' · ' + shown(customer.contact_id)}</small></button>`)}`
    : html`<p>No matching customers.</p>`;
}

function chooseCustomer(index) {
  const customer = customerResults[index];
  if (!isRecord(customer)) return Promise.resolve();
  return action(() => takeCustomer(customer));
}

// Enter chooses among the results of what was typed: a card reader's code
// and its Enter come in one burst, before the search for the code answers.
// The keys after it wait for the choice.
function chooseTypedCustomer() {
  return holdingKeys(async () => {
    let search;
    do {
      search = customerSearch;
      await search;
    } while (search !== customerSearch);
    const customer = customerResults[customerIndex];
    if (isRecord(customer) && $('customerDialog').open) await takeCustomer(customer);
  });
}

// Makes a customer the sale's (on the action chain).
async function takeCustomer(customer) {
  const previous = $('customer').value;
  customerCache.set(Number(customer.id), customer);
  setCustomer(customer.id);
  try {
    await save();
  } catch (error) {
    setCustomer(previous);
    throw error;
  }
  $('customerDialog').close();
  $('search').focus();
}

function priceDialog() {
  const pos = posPolicy();
  if (!lines.length || pos.price_edit !== true) {
    message('Select a line. Price adjustment must be permitted by your administrator.', true);
    return;
  }
  const line = lines[clampIndex(selectedLine, lines.length)];
  $('currentPrice').textContent = shown(line.name) + ' · Current price ' + money(line.unit_price);
  $('newPrice').value = shown(line.unit_price);
  $('priceReason').value = '';
  $('priceReason').required = pos.price_reason_required === true;
  openDialog('priceDialog');
  $('newPrice').focus();
  $('newPrice').select();
}

function discountDialog() {
  const pos = posPolicy();
  if (!lines.length || pos.discount_edit !== true) {
    message('Discount adjustment is not available for this sale.', true);
    return;
  }
  $('discountLimit').textContent = 'Maximum permitted discount: ' + shown(pos.max_discount_percent) + '%';
  openDialog('discountDialog');
  loadDiscount();
  $('discountAmount').focus();
  $('discountAmount').select();
}

function loadDiscount() {
  let type;
  let amount;
  if ($('discountTarget').value === 'sale') {
    type = saleDiscount.discount_type;
    amount = saleDiscount.discount_amount;
  } else {
    const line = recordOf(lines[clampIndex(selectedLine, lines.length)]);
    type = line.line_discount_type;
    amount = line.line_discount_amount;
  }
  $('discountType').value = type === 'percentage' ? 'percentage' : 'fixed';
  $('discountAmount').value = present(amount) ? shown(amount) : '0';
}

// Puts a one-time request on the selected line and saves; a refusal takes
// it off again.
async function editLine(field, value) {
  const index = clampIndex(selectedLine, lines.length);
  if (!lines[index]) return;
  const before = lines.slice();
  lines = lines.map((line, i) => (i === index ? { ...line, [field]: value } : line));
  try {
    await save();
  } catch (error) {
    lines = before;
    renderLines();
    throw error;
  }
}

function paintEditTools() {
  const pos = posPolicy();
  $('editPrice').disabled = pos.price_edit !== true;
  $('editDiscount').disabled = pos.discount_edit !== true;
  paintText($('discountPolicy'), pos.discount_edit !== true ? 'Not permitted' : '');
  for (const button of $('lines').querySelectorAll('[data-price]')) button.disabled = pos.price_edit !== true;
  for (const button of $('lines').querySelectorAll('[data-discount]')) button.disabled = pos.discount_edit !== true;
}

$('findCustomer').addEventListener('click', () => findCustomer());
$('customer').addEventListener('change', () => action(() => save()));
$('customerSearch').addEventListener('input', () => searchCustomers());
$('customerSearch').addEventListener('keydown', event => {
  if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
    event.preventDefault();
    customerIndex = clampIndex(customerIndex + (event.key === 'ArrowDown' ? 1 : -1), customerResults.length);
    paintCustomers();
  } else if (event.key === 'Enter') {
    event.preventDefault();
    chooseTypedCustomer();
  }
});
$('customerResults').addEventListener('click', event => {
  const button = targetIn(event, '[data-customer]', $('customerResults'));
  if (button) chooseCustomer(Number(button.dataset.customer));
});

$('editPrice').addEventListener('click', () => priceDialog());
$('editDiscount').addEventListener('click', () => discountDialog());
$('savePrice').addEventListener('click', () => action(async () => {
  await editLine('edit_price', { amount: $('newPrice').value, reason: $('priceReason').value });
  $('priceDialog').close();
  $('search').focus();
}));
$('discountTarget').addEventListener('change', () => loadDiscount());
$('saveDiscount').addEventListener('click', () => action(async () => {
  const type = $('discountType').value;
  const amount = $('discountAmount').value;
  if ($('discountTarget').value === 'sale') {
    const previous = saleDiscount;
    saleDiscount = { discount_type: type, discount_amount: amount };
    try {
      await save();
    } catch (error) {
      saleDiscount = previous;
      throw error;
    }
  } else {
    await editLine('edit_discount', { type, amount });
  }
  $('discountDialog').close();
  $('search').focus();
}));

// ---- Payment, receipts and final invoices ----
// Refresh calls paintCardStatus and, last, renderChange.

function renderChange() {
  const cash = decimalOrZero($('cash').value);
  const total = draft ? decimalOrZero(draft.total) : decimalZero;
  const change = decimalSubtract(cash, total);
  paintText($('change'), money(decimalCompare(change, decimalZero) > 0 ? amountText(change) : 0));
}

function paintCardStatus() {
  paintText($('cardStatus'), data.connection === 'ONLINE'
    ? 'External Card Terminal · No certified integration'
    : 'Card unavailable offline · No certified terminal flow');
}

function payCash() {
  return action(async () => {
    await save();
    if (!draft || !present(draft.id)) throw 'Add products first.';
    const sale = await invoke('pay', { draftId: draft.id, cash: $('cash').value });
    $('cash').value = '';
    endSale();
    await refresh();
    receipt(sale);
    message('Cash sale saved. Provisional receipt ready.');
    backgroundSync();
  });
}

function receiptLine(line) {
  const item = recordOf(line);
  return html`<tr><td>${item.name}<br>${shown(item.quantity) + ' ' + shown(item.unit) + ' × ' + shown(item.unit_price_inc_tax)}</td>
    <td>${money(amountText(lineTotal(item)))}</td></tr>`;
}

// Paints a sale's provisional receipt into the receipt dialog and opens it.
function receipt(sale) {
  const record = recordOf(sale);
  const identity = recordOf(record.receipt_identity);
  const business = recordOf(identity.business);
  const location = recordOf(identity.location);
  const discountAmount = present(record.discount_amount) ? shown(record.discount_amount) : '0';
  $('receipt').innerHTML = html`<h2>${present(business.name) ? business.name : 'Ledora'}</h2>
    <p>${location.name}</p>
    <h3>OFFLINE SALE</h3>
    <p>Reference: ${record.offline_reference}<br>Cashier: ${record.cashier}
      <br>Customer: ${customerName(record.customer_id)}<br>${when(record.created_at)}</p>
    <table><tbody>${listOf(record.lines).map(receiptLine)}</tbody></table>
    <p>Tax: included in captured item prices<br>Sale discount: ${discountAmount + ' ' + (record.discount_type === 'percentage' ? '%' : '')}</p>
    <h2>Total: ${money(record.total)}</h2>
    <p>Cash received: ${money(record.cash_received)}<br>Change: ${money(record.change)}</p>
    <b>${record.status === 'SYNCED' ? 'Synchronized — original provisional receipt' : 'Pending synchronization'}</b>`;
  $('print').textContent = 'Print provisional';
  openDialog('receiptDialog');
}

function saleById(id) {
  return listOf(data.sales).find(sale => isRecord(sale) && sale.sale_uuid === id);
}

function receiptRow(sale) {
  return html`<div class="sale"><div><b>${sale.offline_reference}</b>
    <small>${customerName(sale.customer_id) + ' · ' + when(sale.created_at)}</small></div>
    <b>${money(sale.total)}</b>
    ${badge(sale.status)}
    <button data-receipt="${sale.sale_uuid}">View / Print</button>
    ${sale.status === 'SYNCED' ? html`<button data-final="${sale.sale_uuid}">Print final</button>` : ''}
    </div>`;
}

// What a receipts row shows.
const receiptShows = [
  sale => sale.sale_uuid,
  sale => sale.offline_reference,
  sale => customerName(sale.customer_id),
  sale => sale.created_at,
  sale => sale.total,
  sale => sale.status,
];

const receiptList = longList({
  id: 'sales',
  empty: html`<div class="empty"><span>▧</span><strong>No receipts yet</strong><p>Completed cash sales appear here.</p></div>`,
  shows: receiptShows,
  markupOf: receiptRow,
  newestFirst: true,
  names: () => customerCache.names,
});

// The device's cash sales, newest first, filtered by offline reference.
function renderReceipts() {
  const query = $('receiptSearch').value.toLowerCase();
  paintList(receiptList, listOf(data.sales), sale => isRecord(sale) && shown(sale.offline_reference).toLowerCase().includes(query), query);
}

$('pay').addEventListener('click', () => payCash());
$('cash').addEventListener('input', () => renderChange());
$('cash').addEventListener('keydown', event => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  $('pay').click();
});
$('print').addEventListener('click', () => action(() => ledoraHardware.receiptPrinter.print()));
$('receiptClose').addEventListener('click', () => closeDialog($('receiptDialog')));
$('receiptSearch').addEventListener('input', () => renderReceipts());
$('sales').addEventListener('click', event => {
  const view = targetIn(event, '[data-receipt]', $('sales'));
  if (view) {
    const sale = saleById(view.dataset.receipt);
    if (sale) receipt(sale);
    return;
  }
  const final = targetIn(event, '[data-final]', $('sales'));
  if (final) {
    const saleId = final.dataset.final;
    action(() => invoke('final_invoice', { saleId }));
  }
});

// ---- Held sales ----
// Refresh and page switching call renderHeld. A held sale's display record
// (reference, time of the latest hold, cashier) lives in local storage under
// "ledora:draft:" and the draft id; the engine's draft is the record.

const heldPrefix = 'ledora:draft:';

// The display record of a draft; empty when missing, unreadable or no JSON.
function heldMeta(id) {
  try {
    const text = localStorage.getItem(heldPrefix + id);
    if (!text) return {};
    return recordOf(JSON.parse(text));
  } catch (ignored) {
    return {};
  }
}

// "HOLD-" and the UTC time as twelve digits: year (two), month, day, hour,
// minute, second.
function holdReference(isoTime) {
  return 'HOLD-' + isoTime.replace(/[-:TZ.]/g, '').slice(2, 14);
}

const nativeSave = save;
save = async function heldSave(held) {
  await nativeSave(held);
  if (held !== true || !draft || !present(draft.id)) return;
  try {
    const stored = heldMeta(draft.id);
    const now = new Date().toISOString();
    const record = { ...stored, reference: present(stored.reference) ? stored.reference : holdReference(now), at: now };
    const cashier = identityOf().cashier;
    if (present(cashier)) record.cashier = cashier;
    else delete record.cashier;
    localStorage.setItem(heldPrefix + draft.id, JSON.stringify(record));
  } catch (ignored) {
    // only display data is lost
  }
};

function heldCard(entry) {
  const { held, meta, reference } = entry;
  const identity = identityOf();
  const cashier = present(meta.cashier) ? meta.cashier : present(identity.cashier) ? identity.cashier : 'This counter';
  return html`<article class="held-card">
    <small>${reference}</small>
    <h3>${customerName(held.customer_id)}</h3>
    <p>${listOf(held.lines).length + ' items · ' + shown(cashier)}</p>
    <b class="held-total">${money(held.total)}</b>
    <p>${present(meta.at) ? 'Held ' + when(meta.at) : 'time not recorded'}</p>
    <div class="actions"><button class="primary" data-resume="${held.id}">Resume</button>
    <button data-delete="${held.id}">Delete draft</button></div>
    </article>`;
}

function renderHeld() {
  const current = draft && present(draft.id) ? draft.id : undefined;
  const drafts = listOf(data.drafts).filter(held => isRecord(held) && (current === undefined || held.id !== current));
  const counter = $('heldCount');
  if (counter) {
    paintText(counter, String(drafts.length));
    counter.hidden = drafts.length === 0;
  }
  const query = $('heldSearch').value.toLowerCase();
  const entries = drafts.map((held, index) => {
    const meta = heldMeta(held.id);
    return { held, meta, reference: present(meta.reference) ? shown(meta.reference) : 'Held sale ' + (index + 1) };
  }).filter(entry => (entry.reference + ' ' + customerName(entry.held.customer_id)).toLowerCase().includes(query));
  const list = $('heldList');
  const focus = heldFocus();
  paintMarkup(list, entries.length
    ? html`${entries.map(heldCard)}`
    : html`<div class="empty"><span>▤</span><strong>No held sales</strong><p>Hold a sale from POS and return to it here.</p></div>`);
  if (!focus || focus.element.isConnected) return;
  // A repaint replaced the card button that had the focus: the same button
  // of the same draft takes it again; when that draft is gone (deleted), the
  // Resume of the card now in its place, else the list's search field.
  const resumes = list.querySelectorAll('[data-resume]');
  const next = Array.from(list.querySelectorAll(focus.kind)).find(button => button.getAttribute(focus.attribute) === focus.id) ||
    resumes[Math.min(focus.position, resumes.length - 1)] || $('heldSearch');
  next.focus();
}

// The held-sales button that has the focus: its kind, draft and card's place.
function heldFocus() {
  const active = document.activeElement;
  const list = $('heldList');
  if (!active || !list.contains(active)) return null;
  const attribute = ['data-resume', 'data-delete'].find(name => active.hasAttribute(name));
  if (!attribute) return null;
  const cards = Array.from(list.querySelectorAll('.held-card'));
  return { element: active, attribute, kind: '[' + attribute + ']', id: active.getAttribute(attribute),
    position: Math.max(0, cards.findIndex(card => card.contains(active))) };
}

// Takes up a held draft as the engine holds it now; a sale on the screen is
// held first. The list on screen may be older than the last save (a draft
// just held, a line just added), so the drafts are read again.
async function resume(id) {
  if (lines.length) await save(true);
  await refresh();
  const held = listOf(data.drafts).find(entry => isRecord(entry) && entry.id === id);
  if (!held) return;
  takeUpDraft(held);
  showPage('pos');
  $('search').focus();
}

// Puts a draft of the engine on the screen as the current sale: its lines,
// notes, sale discount and customer.
function takeUpDraft(held) {
  draft = held;
  lines = listOf(held.lines).map(recordOf);
  $('saleNotes').value = present(held.notes) ? shown(held.notes) : '';
  saleDiscount = {
    discount_type: present(held.discount_type) ? held.discount_type : 'fixed',
    discount_amount: present(held.discount_amount) ? held.discount_amount : '0',
  };
  if (present(held.customer_id) && !customerCache.has(Number(held.customer_id))) {
    customerCache.set(Number(held.customer_id), { id: held.customer_id, name: 'Customer ' + shown(held.customer_id) });
  }
  setCustomer(held.customer_id);
  selectedLine = 0;
  renderLines();
  // The rail's counter no longer counts the draft now on the screen.
  renderHeld();
}

// At start the sale that was on the screen when the page or the program
// ended comes back: the engine keeps its draft, the newest one not held.
// It is the screen's sale, not a held sale beside it.
function takeUpOpenDraft() {
  const open = listOf(data.drafts).filter(entry => isRecord(entry) && entry.held !== true && present(entry.id)).at(-1);
  if (open && !draft && !lines.length) takeUpDraft(open);
}

$('heldSearch').addEventListener('input', () => renderHeld());
$('heldList').addEventListener('click', event => {
  const resumeButton = targetIn(event, '[data-resume]', $('heldList'));
  if (resumeButton) {
    const id = resumeButton.dataset.resume;
    holdingKeys(() => resume(id));
    return;
  }
  const deleteButton = targetIn(event, '[data-delete]', $('heldList'));
  if (deleteButton) {
    const id = deleteButton.dataset.delete;
    holdingKeys(async () => {
      await invoke('cancel_draft', { id });
      await refresh();
    });
  }
});

// ---- Register ----
// Refresh calls paintTopRegister (top bar), paintAccounts (cash accounts of
// the register dialog), paintRegister (strip, page button, Pay and Hold) and
// renderReports (the register page, which also paints the receipts list).

const cashDifferenceTolerance = decimal('0.00005');

function sameNumber(a, b) {
  return present(a) && present(b) && Number(a) === Number(b);
}

// The amounts of the sales and queued commands, read once per text: an
// answer whose rows are all new objects brings the same texts again,
// thousands of them on a long history.
let amountCache = new Map();

function cachedAmount(value) {
  if (typeof value !== 'string') return decimalOrZero(value);
  let amount = amountCache.get(value);
  if (amount === undefined) {
    if (amountCache.size >= 50000) amountCache = new Map();
    amount = Object.freeze(decimalOrZero(value));
    amountCache.set(value, amount);
  }
  return amount;
}

// Sums of many amounts, exact: a row counts its amount as the row holds it
// (a history repeats a few amounts thousands of times), and each amount is
// read and added once, times its count, when the sum is read; `round`
// rounds each amount to four decimals first.
function addAmount(sums, value, sign) {
  const count = (sums.get(value) || 0) + sign;
  if (count) sums.set(value, count);
  else sums.delete(value);
}

function sumOfAmounts(sums, round = false) {
  let total = decimalZero;
  for (const [value, count] of sums) {
    const amount = round ? decimalRound(cachedAmount(value), 4) : cachedAmount(value);
    total = decimalAdd(total, decimalMultiply(amount, { units: BigInt(count), scale: 0 }));
  }
  return total;
}

// What the sales of the register add up to, pending and confirmed (each
// sale rounded to four decimals), followed from answer to answer.
const registerSales = tally(() => ({ pending: new Map(), confirmed: new Map() }), (sale, sign, sums, [session]) => {
  if (!isRecord(sale) || sale.register_session_uuid !== session) return;
  const status = sale.status;
  const sum = status === 'PENDING' || status === 'SYNCING' ? sums.pending : status === 'SYNCED' ? sums.confirmed : null;
  if (sum) addAmount(sum, sale.total, sign);
});

// The cash the register's queued commands bring in and take out that the
// server has not counted in: sales add, purchases take away; a command in
// conflict or in review counts for nothing.
const registerCommands = tally(([, snapshot]) => ({
  counted: new Map(),
  accepted: new Set(listOf(recordOf(recordOf(snapshot).data).accepted_commands).map(shown)),
}), (row, sign, sums, [session]) => {
  const command = recordOf(recordOf(row).command);
  const payload = recordOf(command.payload);
  if (payload.register_session_uuid !== session || sums.accepted.has(shown(command.command_uuid))) return;
  if (statusOf(row) === 'CONFLICT' || statusOf(row) === 'FAILED_REVIEW') return;
  if (command.command_type === 'CREATE_CASH_SALE') addAmount(sums.counted, payload.total, sign);
  else if (command.command_type === 'CREATE_CASH_PURCHASE') addAmount(sums.counted, payload.total, -sign);
});

// The last figures, kept while the snapshot and the register read they were
// made from are the page's.
let registerFigures = null;

// The register's sales and figures. Expected cash is the server's figure for
// this shift (or the opening cash before it is known), plus the cash sales
// and less the cash purchases of this register that the server has not
// counted in yet.
function registerTotals() {
  const salesRows = listOf(data.sales);
  const commands = commandRows();
  const snapshot = window.ledoraRegisterSnapshot;
  const from = [data.register, salesRows, commands, snapshot];
  if (registerFigures && sameKey(from, registerFigures.from)) return registerFigures.totals;
  const register = registerRecord();
  const session = register ? register.register_session_uuid : undefined;
  const opening = register ? decimalOrZero(register.opening_cash) : decimalZero;
  const counted = register ? tallied(registerCommands, commands, session, snapshot).counted : new Map();
  const shift = recordOf(recordOf(snapshot).data);
  const canonical = register
    ? listOf(shift.data).find(row => isRecord(row) && sameNumber(row.id, register.server_register_id))
    : undefined;
  const expectedFrom = canonical ? decimalOrZero(canonical.expected) : opening;
  let sales = null;
  let sums;
  // What the sales add up to is shown on the register page alone: counted
  // when asked for, not for the strip's expected cash at every start.
  const salesSums = () => {
    if (sums === undefined) sums = register ? tallied(registerSales, salesRows, session) : null;
    return sums;
  };
  const totals = {
    // The register's sales themselves are made only when asked for.
    get sales() {
      if (!sales) sales = register ? salesRows.filter(sale => isRecord(sale) && sale.register_session_uuid === session) : [];
      return sales;
    },
    get pending() {
      return salesSums() ? sumOfAmounts(salesSums().pending, true) : decimalZero;
    },
    get confirmed() {
      return salesSums() ? sumOfAmounts(salesSums().confirmed, true) : decimalZero;
    },
    opening,
    expected: decimalAdd(expectedFrom, sumOfAmounts(counted)),
  };
  registerFigures = { from, totals };
  return totals;
}

function paintTopRegister() {
  paintText($('topRegister'), registerIsOpen() ? 'Register open' : 'Register not opened');
}

// The cash accounts of the register dialog, the previous choice kept.
function paintAccounts() {
  const select = $('accountId');
  const accounts = listOf(policyOf().cash_accounts).filter(isRecord);
  const signature = JSON.stringify(accounts.map(account => [shown(account.id), shown(account.name)]));
  if (select.dataset.accounts === signature) return;
  const previous = select.value;
  select.innerHTML = html`${accounts.map(account => html`<option value="${account.id}">${account.name}</option>`)}`;
  if (accounts.some(account => shown(account.id) === previous)) select.value = previous;
  select.dataset.accounts = signature;
}

function paintRegister() {
  const register = registerRecord();
  const open = registerIsOpen();
  const identity = identityOf();
  if (!register) {
    paintText($('registerStatus'), 'Counter not opened');
  } else {
    const state = open ? 'Open' : register.local_status === 'closed_locally' ? 'Closed locally — waiting to synchronize' : 'Closed';
    paintText($('registerStatus'), (present(identity.friendly_name) ? shown(identity.friendly_name) : 'Counter') + ' · ' + state);
  }
  paintText($('registerDetails'), open
    ? 'Opening ' + money(register.opening_cash) + ' · Expected ' + money(amountText(registerTotals().expected)) +
      ' · ' + shown(identity.cashier)
    : 'Open your register while connected to begin.');
  $('openRegister').hidden = open;
  $('closeRegister').hidden = !open;
  paintText($('registerPageAction'), open ? 'Close Register' : 'Open Register');
  $('pay').disabled = !open;
  $('hold').disabled = !open;
}

// Opens the register dialog for opening or closing; closing first reads the
// server's figures for this shift.
async function openRegisterDialog(which) {
  if (which === 'close') {
    try {
      window.ledoraRegisterSnapshot = await invoke('workspace_read', { resource: 'register', params: {} });
    } catch (error) {
      message(error, true);
      return;
    }
  }
  registerMode = which;
  const closing = which === 'close';
  $('registerTitle').textContent = closing ? 'Close Register' : 'Open Register';
  $('registerHint').textContent = closing
    ? 'Expected cash ' + money(amountText(registerTotals().expected)) + '. Enter the cash counted in your drawer.'
    : 'Enter the cash in your drawer at the start of this session.';
  $('registerCashLabel').textContent = closing ? 'Counted cash' : 'Opening cash';
  $('registerSubmit').textContent = closing ? 'Close locally' : 'Open Register';
  $('accountLabel').hidden = closing;
  $('closeNoteLabel').hidden = !closing;
  $('registerCash').value = '';
  $('closeNote').value = '';
  $('registerConfirm').hidden = true;
  $('registerReview').textContent = '';
  openDialog('registerDialog');
  $('registerCash').focus();
}

// The counted cash, or the refusal of an empty, unreadable or negative count.
function countedCash() {
  const counted = decimal($('registerCash').value);
  if ($('registerCash').value === '' || !counted || decimalCompare(counted, decimalZero) < 0) {
    throw fieldRefusal($('registerCash'), 'Enter counted cash.');
  }
  return counted;
}

function submitRegister() {
  return action(async () => {
    if (registerMode !== 'close') {
      const account = Number($('accountId').value);
      await invoke('open_register', { opening: $('registerCash').value, account: Number.isFinite(account) ? account : 0 });
      $('registerDialog').close();
      await refresh();
      // The refresh hides the strip's Open Register that had the focus.
      focusAfterDialog();
      message('Register open');
      backgroundSync();
      return;
    }
    const counted = countedCash();
    const expected = registerTotals().expected;
    $('registerReview').textContent = 'Expected ' + money(amountText(expected)) + ' · Counted ' + money(amountText(counted)) +
      ' · Variance ' + money(amountText(decimalSubtract(counted, expected))) +
      '. Confirm to save the close request for canonical server validation.';
    $('registerConfirm').hidden = false;
  });
}

function confirmClose() {
  return action(async () => {
    const counted = decimalOrZero($('registerCash').value);
    const difference = decimalAbs(decimalSubtract(counted, registerTotals().expected));
    if (decimalCompare(difference, cashDifferenceTolerance) > 0 && !$('closeNote').value.trim()) {
      throw fieldRefusal($('closeNote'), 'Explain the cash count difference.');
    }
    const button = $('registerConfirm');
    button.disabled = true;
    try {
      await invoke('close_register', { counted: $('registerCash').value, note: $('closeNote').value });
      $('registerDialog').close();
      await refresh();
      // The refresh hides the strip's Close Register that had the focus.
      focusAfterDialog();
      await backgroundSync();
      message('Close request saved. Check Sync for the canonical result.');
    } finally {
      button.disabled = false;
    }
  });
}

// What a row of the register's activity shows.
const activityShows = [sale => sale.offline_reference, sale => sale.created_at, sale => sale.total, sale => sale.status];

function activityRow(sale) {
  return html`<div class="sale"><div><b>${sale.offline_reference}</b><small>${when(sale.created_at)}</small></div>
    <b>${money(sale.total)}</b>${badge(sale.status)}</div>`;
}

const activityList = longList({
  id: 'registerActivity',
  empty: html`<div class="empty"><strong>No cash sales in this register</strong></div>`,
  shows: activityShows,
  markupOf: activityRow,
});

function identityBlock(caption, value) {
  return html`<div><small>${caption}</small><b>${value}</b></div>`;
}

// The Register page: identity, figures and this register's cash sales.
function renderReports() {
  paintWhenShown('reports', paintRegisterPage);
  const register = registerRecord();
  const session = register ? register.register_session_uuid : undefined;
  paintList(activityList, listOf(data.sales), sale => register !== null && isRecord(sale) && sale.register_session_uuid === session,
    register !== null, session);
  renderReceipts();
}

function paintRegisterPage() {
  const register = registerRecord();
  const identity = identityOf();
  const totals = registerTotals();
  paintText($('lastSync'), 'Local operational view · Last server sync ' + when(data.last_sync));
  paintMarkup($('registerIdentity'), html`${[
    identityBlock('Counter', present(identity.friendly_name) ? identity.friendly_name : 'This counter'),
    identityBlock('Cashier', present(identity.cashier) ? identity.cashier : '—'),
    identityBlock('Opened', when(register ? register.opened_at : undefined)),
    identityBlock('Status', registerIsOpen() ? 'Open' : register ? 'Closed' : 'Not opened'),
  ]}`);
  const figures = [
    metricTile('Opening cash', money(amountText(totals.opening))),
    metricTile('Server-confirmed sales', money(amountText(totals.confirmed))),
    metricTile('Pending offline', money(amountText(totals.pending))),
    metricTile('Expected cash', money(amountText(totals.expected))),
  ];
  if (register && present(register.counted_cash)) {
    const counted = decimalOrZero(register.counted_cash);
    figures.push(metricTile('Counted cash', money(amountText(counted))),
      metricTile('Difference', money(amountText(decimalSubtract(counted, totals.expected)))));
  }
  paintMarkup($('summary'), html`${figures}`);
}

$('openRegister').addEventListener('click', () => openRegisterDialog('open'));
$('closeRegister').addEventListener('click', () => openRegisterDialog('close'));
$('registerPageAction').addEventListener('click', () => openRegisterDialog(registerIsOpen() ? 'close' : 'open'));
$('registerCancel').addEventListener('click', () => closeDialog($('registerDialog')));
$('registerSubmit').addEventListener('click', () => submitRegister());
$('registerConfirm').addEventListener('click', () => confirmClose());
$('registerCash').addEventListener('input', () => {
  $('registerConfirm').hidden = true;
});
// Enter in any of the dialog's fields: the reviewed close is confirmed
// while its Confirm shows, otherwise the dialog's own button acts.
for (const field of ['registerCash', 'accountId', 'closeNote']) {
  pressOnEnter(field, () => ($('registerConfirm').hidden ? $('registerSubmit') : $('registerConfirm')));
}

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

// A queued command's command and payload; a missing one reads as empty.
const noRecord = Object.freeze({});

function rowCommand(row) {
  return row && typeof row.command === 'object' && row.command ? row.command : noRecord;
}

function commandPayload(command) {
  return command.payload && typeof command.payload === 'object' ? command.payload : noRecord;
}

function queuedCommand(row) {
  const command = rowCommand(row);
  return { command, payload: commandPayload(command) };
}

// What a queue row shows.
const queueShows = [
  row => rowCommand(row).command_uuid,
  row => rowCommand(row).command_type,
  row => commandPayload(rowCommand(row)).offline_reference,
  row => commandPayload(rowCommand(row)).total,
  statusOf,
];

function queueRow(row) {
  const { command, payload } = queuedCommand(row);
  const reference = present(payload.offline_reference) ? payload.offline_reference : 'Register close';
  const total = present(payload.total) ? html`<b>${money(payload.total)}</b>` : '';
  return html`<div class="queueItem">
    <div><b>${reference}</b><small>${commandTypeLabel(command.command_type)}</small></div>
    ${total}
    ${badge(statusOf(row))}
    <button data-command-review="${command.command_uuid}">Review</button>
    </div>`;
}

const queueList = longList({
  id: 'queue',
  empty: html`<div class="empty"><strong>No activity to show</strong><p>Your saved changes appear here.</p></div>`,
  shows: queueShows,
  markupOf: queueRow,
  newestFirst: true,
});

// Paints the sync summary, its four figures and the queue, newest first.
function renderQueue() {
  const attention = commandsIn('CONFLICT', 'FAILED_REVIEW');
  const waiting = pending();
  const synchronized = commandsIn('SYNCED');

  let summary = 'All changes synchronized';
  if (attention > 0) summary = attention + ' item' + (attention === 1 ? '' : 's') + ' need attention';
  else if (waiting > 0) summary = waiting + ' changes waiting to sync';
  paintText($('syncSummary'), summary);

  paintMarkup($('syncMetrics'), html`${[
    metricTile('Waiting to sync', waiting),
    metricTile('Needs attention', attention),
    metricTile('Synchronized', synchronized),
    metricTile('Last sync', when(data.last_sync)),
  ]}`);

  const filter = $('syncFilter').value;
  paintList(queueList, commandRows(), row => passesSyncFilter(row, filter), filter);
}

$('syncFilter').addEventListener('change', () => renderQueue());
$('sync').addEventListener('click', () => backgroundSync());
$('syncPage').addEventListener('click', () => backgroundSync());

// ---- Start-up ----

setInterval(() => {
  if (data.authorized === true) backgroundSync();
}, 15000);

startupMark('call');
refresh().then(() => {
  takeUpOpenDraft();
  renderLines();
  startupMark('repainted');
  requestAnimationFrame(() => setTimeout(() => {
    startupMark('painted');
    startupStages = false;
  }, 0));
}, error => {
  startupStages = false;
  message(error, true);
});
