'use strict';
// Back-office workspace: adds its views, dialog and rail to the counter page.
// It keeps its own names inside this function and adds nothing global; it
// replaces the runtime's `showPage` and writes `ledoraRegisterSnapshot`.
// Sections: navigation and views, the operation dialog, review and saving,
// evidence and reviews, then the wiring that runs at load.
(function () {
  // ---- Navigation and views ----

  let bootstrap = {};           // data of the last successful "bootstrap" read
  let form = null;              // the open operation dialog's state
  let viewGeneration = 0;       // a late view answer under an older number is not painted
  let lookupGeneration = 0;     // party and product look-ups of the dialog, together
  let invoiceGeneration = 0;    // the dialog's invoice look-up
  let sourceGeneration = 0;     // the dialog's return-source look-up
  let local = { drafts: [], operations: [], acknowledged: [] };  // the last `workspace_local` answer
  let readFailures = 0;         // reads the server and the cache could not answer
  let readFailure = '';         // the sentence of the latest of them
  let staleView = null;         // the page whose view lost a read, read again after a synchronisation

  const titles = {
    home: 'Home',
    sell: 'Sales',
    buy: 'Purchases',
    inventory: 'Inventory',
    parties: 'Parties',
    analytics: 'Reports',
  };

  const reportKinds = [
    ['sales_summary', 'Sales'],
    ['purchase_summary', 'Purchases'],
    ['receivables', 'Receivables'],
    ['payables', 'Payables'],
    ['stock_valuation', 'Stock valuation'],
    ['cash_bank', 'Cash movement'],
    ['profit_loss', 'Profit and loss'],
  ];

  // Keys that never become table columns.
  const hiddenColumns = new Set(['payload', 'fingerprint', 'quote_fingerprint']);

  function hasOwn(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
  }

  function read(resource, params) {
    return invoke('workspace_read', { resource, params: params === undefined ? {} : params }).catch(error => {
      readFailures += 1;
      readFailure = textOf(error);
      throw error;
    });
  }

  function today() {
    const now = new Date();
    return String(now.getFullYear()).padStart(4, '0') + '-' + String(now.getMonth() + 1).padStart(2, '0') + '-' +
      String(now.getDate()).padStart(2, '0');
  }

  function capabilities() {
    return recordOf(bootstrap.capabilities);
  }

  async function loadBootstrap() {
    try {
      const answer = await read('bootstrap');
      bootstrap = recordOf(recordOf(answer).data);
      $('askLedora').hidden = capabilities().AI !== 'AVAILABLE';
    } catch (error) {
      message(error, true);
    }
  }

  async function localRefresh() {
    const answer = recordOf(await invoke('workspace_local'));
    local = { drafts: listOf(answer.drafts), operations: listOf(answer.operations), acknowledged: listOf(answer.acknowledged) };
    return local;
  }

  function heading(title) {
    return html`<div class="page-heading"><div><p class="eyebrow">YOUR WORKSPACE</p><h1>${title}</h1></div>
      <button type="button" data-reload>Refresh</button></div>`;
  }

  function stamp(result) {
    const answer = recordOf(result);
    const cached = answer.cached === true;
    return html`<p class="data-stamp${cached ? ' cached' : ''}">
      ${(cached ? 'Cached snapshot · not current server truth' : 'Server response') + ' · ' + when(answer.as_of)}</p>`;
  }

  // An operation button; disabled once a bootstrap says its capability is
  // not available.
  function button(kind, text) {
    const key = kinds[kind].capability;
    const loaded = isRecord(bootstrap.capabilities);
    const disabled = loaded && key !== undefined && capabilities()[key] !== 'AVAILABLE';
    return html`<button type="button" data-operation="${kind}"${disabled ? html` disabled` : ''}>
      ${text === undefined ? kinds[kind].title : text}</button>`;
  }

  function goButton(page, text) {
    return html`<button type="button" data-go="${page}">${text}</button>`;
  }

  function isNested(value) {
    return value !== null && typeof value === 'object';
  }

  // A cell's text: "—" for nothing, plain text for everything else.
  function cellText(value) {
    if (value === null || value === undefined) return '—';
    return String(value);
  }

  // Cells keep to one line (style.css), so a reference, a date or an amount
  // never breaks; a longer text such as a name or a note wraps between its
  // words instead of widening the table. A long text of one word (a time, an
  // id, an address) is marked too: a receipt, whose tables scroll, keeps it
  // whole.
  function cell(value) {
    const text = cellText(value);
    if (text.length <= 20) return html`<td>${text}</td>`;
    return html`<td class="${/\s/.test(text) ? 'long-text' : 'long-text one-word'}">${text}</td>`;
  }

  // The generic record table of any list of rows; `actions` makes the mark-up
  // of a row's last cell.
  function table(rows, actions) {
    if (!Array.isArray(rows) || rows.length === 0) return html`<p class="muted">No records in this view.</p>`;
    const keys = [];
    const shownKeys = new Set();
    for (const row of rows) {
      for (const [key, value] of Object.entries(recordOf(row))) {
        if (!keys.includes(key)) keys.push(key);
        if (value !== null && !isNested(value)) shownKeys.add(key);
      }
    }
    const columns = keys.filter(key => !hiddenColumns.has(key) && shownKeys.has(key)).slice(0, 12);
    const head = [columns.map(key => html`<th>${key.replace(/_/g, ' ')}</th>`), actions ? html`<th class="row-actions">Actions</th>` : ''];
    const body = rows.map(row => {
      const record = recordOf(row);
      return html`<tr>${columns.map(key => cell(record[key]))}${actions ? html`<td class="row-actions">${actions(row)}</td>` : ''}</tr>`;
    });
    return html`<div class="table-scroll" tabindex="0"><table class="erp-table"><thead><tr>${head}</tr></thead><tbody>${body}
      </tbody></table></div>`;
  }

  // Any JSON value as mark-up: scalars as a paragraph, lists as a table, an
  // object as a table of its scalar entries and a section per nested one.
  function content(value) {
    if (value === null || value === undefined) return html``;
    if (Array.isArray(value)) return table(value);
    if (typeof value !== 'object') return html`<p>${value}</p>`;
    const scalars = {};
    const sections = [];
    for (const [key, entry] of Object.entries(value)) {
      if (entry === null) continue;
      if (isNested(entry)) {
        sections.push(html`<section class="erp-result"><h3>${key.replace(/_/g, ' ')}</h3>${content(entry)}</section>`);
      } else {
        scalars[key] = entry;
      }
    }
    return html`${Object.keys(scalars).length ? table([scalars]) : ''}${sections}`;
  }

  async function view(id) {
    viewGeneration += 1;
    const generation = viewGeneration;
    if (staleView === id) staleView = null;
    if (data.authorized !== true) return;
    const failuresBefore = readFailures;
    try {
      await viewOf(id, generation);
    } finally {
      if (generation === viewGeneration && readFailures > failuresBefore) staleView = id;
    }
  }

  async function viewOf(id, generation) {
    if (!isRecord(bootstrap.capabilities)) await loadBootstrap();
    if (generation !== viewGeneration) return;
    if (id === 'center') {
      await syncExtras();
      return;
    }
    if (id === 'reports') {
      await registerExtras();
      return;
    }
    if (!hasOwn(titles, id)) return;
    const section = $(id);
    section.innerHTML = heading(titles[id]);
    await views[id](section, generation);
  }

  // After a synchronisation that reached the server, a read's failure no
  // longer stands on the message line, and the view that lost a read is
  // read again (a view that read everything is left as the operator has it).
  function afterSynchronisation() {
    const line = $('message');
    if (!line.hidden && readFailure && line.textContent === readFailure) message('');
    if (staleView !== null && staleView === currentPage && !erpDialog.open) view(currentPage).catch(error => message(error, true));
  }

  const homeReads = [
    ['receivables', 'Receivables'],
    ['payables', 'Payables'],
    ['cash_total', 'Cash'],
    ['low_stock', 'Low stock'],
  ];

  async function homeView(section, generation) {
    const register = registerRecord();
    section.insertAdjacentHTML('beforeend', html`<div class="identity-card"><div>
        <b>${policyName('business')}</b>
        <span>${shown(data.server) + ' · ' + policyName('location') + ' · ' + label(data.connection)}</span>
        <small>${register ? shown(register.local_status) : 'Register not opened'}</small>
      </div></div>
      <div class="erp-actions">${goButton('pos', 'New sale')}
        ${['purchase_create', 'sale_return', 'customer_receive_money', 'cash_in', 'cash_out', 'count'].map(kind => button(kind))}
      </div>
      <div id="homeMetrics" class="metrics"></div>
      <div id="homeDashboard" class="panel"></div>`);
    const settledReads = await Promise.allSettled(homeReads.map(([resource]) => read(resource)));
    if (generation !== viewGeneration) return;
    const conflicts = commandsIn('CONFLICT');
    const reads = settledReads.map((outcome, index) => {
      if (outcome.status !== 'fulfilled') return metricTile(homeReads[index][1], 'Unavailable for this session');
      const answer = recordOf(recordOf(outcome.value).data);
      return metricTile(shown(answer.label), shown(answer.value), stamp(outcome.value));
    });
    $('homeMetrics').innerHTML = html`${reads}${metricTile('Pending sync', pending())}${metricTile('Conflicts / review', conflicts)}`;
    let dashboard;
    try {
      dashboard = await read('dashboard');
    } catch (error) {
      if (generation === viewGeneration) $('homeDashboard').innerHTML = html`<p>${textOf(error)}</p>`;
      return;
    }
    if (generation !== viewGeneration) return;
    const kpis = listOf(recordOf(recordOf(dashboard).data).kpis).map(recordOf);
    $('homeDashboard').innerHTML = html`<h2>Today at this location</h2>${stamp(dashboard)}
      <div class="metrics">
      ${kpis.map(kpi => metricTile(shown(kpi.label), kpi.format === 'money' ? money(kpi.value) : shown(kpi.value)))}
      </div>`;
  }

  async function sellView(section) {
    section.insertAdjacentHTML('beforeend', html`<div class="erp-actions">
      ${goButton('pos', 'Touch / Fast POS')}${goButton('held', 'Held / drafts')}${goButton('receipts', 'Local receipts')}
      ${['customer_receive_money', 'sale_return', 'customer_refund'].map(kind => button(kind))}</div>`);
    await list(section, 'sales', {});
  }

  async function buyView(section) {
    section.insertAdjacentHTML('beforeend', html`<div class="erp-actions">
      ${['purchase_create', 'purchase_order', 'purchase_return', 'supplier_make_payment', 'supplier_refund'].map(kind => button(kind))}
      </div>`);
    await list(section, 'purchases', {});
  }

  async function partiesView(section) {
    section.insertAdjacentHTML('beforeend', html`<div class="erp-actions">
      <button type="button" data-list="customers">Customers</button>
      <button type="button" data-list="suppliers">Suppliers</button>
      ${button('customer_receive_money')}${button('purchase_create')}</div>
      <div id="partyList"></div>`);
    await list($('partyList'), 'customers', { summary: 1 });
  }

  function countDraftButton(row) {
    const draftRow = recordOf(row);
    const saved = recordOf(draftRow.payload);
    const submitted = present(draftRow.operation_status);
    const text = shown(saved.date) + ' · ' + listOf(saved.lines).length + ' products' +
      (submitted ? ' · ' + shown(draftRow.operation_status) : '');
    const attribute = submitted ? html`data-count-evidence` : html`data-resume-count`;
    return html`<button type="button" ${attribute}="${draftRow.id}">${text}</button>`;
  }

  async function inventoryView(section) {
    section.insertAdjacentHTML('beforeend', html`<div class="erp-actions">
      ${['stock_transfer', 'stock_adjustment', 'count'].map(kind => button(kind))}</div>
      <label>Search catalog / scan barcode
        <input id="inventorySearch" placeholder="Name, SKU, barcode or variation" autocomplete="off"></label>
      <p class="muted">Local indexed catalog · stock snapshot as of ${when(data.last_sync)}. At most 50 products per search.</p>
      <div id="inventoryResults"></div>
      <div id="countDrafts"></div>`);
    const field = $('inventorySearch');
    field.addEventListener('input', () => {
      const query = field.value;
      invoke('search_products', { query, category: null, browse: false }).then(answer => {
        if (field.value === query && field.isConnected) $('inventoryResults').innerHTML = table(listOf(recordOf(answer).items));
      }, error => message(error, true));
    });
    await localRefresh();
    if (!section.contains(field)) return;
    const counts = local.drafts.filter(row => recordOf(recordOf(row).payload).kind === 'count');
    $('countDrafts').innerHTML = html`<h2>Saved count sessions</h2>${counts.map(countDraftButton)}`;
  }

  async function analyticsView(section) {
    section.insertAdjacentHTML('beforeend', html`<div class="erp-actions report-row">
      <label>Report<select id="reportKind">${reportKinds.map(([value, text]) => option(value, text))}</select></label>
      <label>From<input id="reportStart" type="date" value="${today()}"></label>
      <label>To<input id="reportEnd" type="date" value="${today()}"></label>
      <button type="button" id="runReport" class="primary">Run report</button></div>
      <div id="reportResult"></div>`);
    // Only the latest run paints or reports: an earlier run's late answer
    // would put a report of other dates over the one asked for last.
    let reportGeneration = 0;
    $('runReport').addEventListener('click', () => {
      reportGeneration += 1;
      const generation = reportGeneration;
      const params = { report: $('reportKind').value, start_date: $('reportStart').value, end_date: $('reportEnd').value };
      read('report', params).then(answer => {
        if (generation === reportGeneration) $('reportResult').innerHTML = html`${stamp(answer)}${content(recordOf(answer).data)}`;
      }, error => {
        if (generation === reportGeneration) message(error, true);
      });
    });
  }

  const views = {
    home: homeView,
    sell: sellView,
    buy: buyView,
    inventory: inventoryView,
    parties: partiesView,
    analytics: analyticsView,
  };

  const historyKinds = [['invoice', 'Invoices'], ['order', 'Orders'], ['return', 'Returns']];

  function rowActions(resource) {
    if (resource === 'customers' || resource === 'suppliers') {
      const role = resource === 'suppliers' ? 'supplier' : 'customer';
      return row => html`<button type="button" data-party="${recordOf(row).id}" data-role="${role}">View / statement</button>`;
    }
    if (resource === 'sales' || resource === 'purchases') {
      return row => html`<button type="button" data-canonical-print="${recordOf(row).id}">View / print</button>`;
    }
    return undefined;
  }

  // A searchable list of a resource, one server page at a time.
  async function list(container, resource, fixed) {
    const history = resource === 'sales' || resource === 'purchases';
    const panel = document.createElement('div');
    panel.className = 'panel';
    const filters = history
      ? html`<select class="history-kind" aria-label="History kind">${historyKinds.map(([value, text]) => option(value, text))}</select>
        <input class="history-start" type="date" aria-label="From date">
        <input class="history-end" type="date" aria-label="To date">
        <input class="history-amount" type="number" min="0" step="0.0001" placeholder="Exact amount" aria-label="Exact amount">`
      : '';
    panel.innerHTML = html`<div class="search-row">
      <input class="list-search" aria-label="Search" placeholder="Search name or reference">
      ${filters}
      <button type="button" class="list-go">Search</button></div>
      <div class="erp-list"></div>
      <button type="button" class="next-page" hidden>Next page</button>`;
    container.append(panel);
    const field = selector => panel.querySelector(selector);
    const valueOrNull = selector => (field(selector).value === '' ? null : field(selector).value);
    const actions = rowActions(resource);
    let cursor = null;
    let loadGeneration = 0;  // a page answered after a newer search or page was asked for is dropped

    async function load(next) {
      loadGeneration += 1;
      const generation = loadGeneration;
      const params = { ...fixed, q: field('.list-search').value };
      if (history) {
        params.kind = field('.history-kind').value;
        params.start_date = valueOrNull('.history-start');
        params.end_date = valueOrNull('.history-end');
        params.amount = valueOrNull('.history-amount');
      }
      if (next && present(cursor)) params.after = cursor;
      let answer;
      try {
        answer = await read(resource, params);
      } catch (error) {
        if (generation === loadGeneration) throw error;
        return;
      }
      if (generation !== loadGeneration) return;
      const page = recordOf(recordOf(answer).data);
      cursor = page.next_cursor === undefined ? null : page.next_cursor;
      field('.erp-list').innerHTML = html`${stamp(answer)}${table(page.data, actions)}`;
      field('.next-page').hidden = !present(cursor) || cursor === 0;
    }

    const loadShown = next => load(next).catch(error => message(error, true));
    field('.list-go').addEventListener('click', () => loadShown(false));
    field('.list-search').addEventListener('keydown', event => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      loadShown(false);
    });
    field('.next-page').addEventListener('click', async () => {
      await loadShown(true);
      // On the last page the button hides, and the focus it had goes to
      // the page's first row.
      const next = field('.next-page');
      if (next.hidden && (document.activeElement === next || !reachable(document.activeElement))) {
        const list = field('.erp-list');
        const control = Array.from(list.querySelectorAll('button')).find(reachable) || firstControl(list) || field('.list-search');
        control.focus();
      }
    });
    await load(false);
  }

  // ---- Operation dialog ----

  // Every operation kind, one row each:
  //   title       the dialog's title, also of the stored operations of the kind
  //   capability  the bootstrap capability that enables its buttons (none: always)
  //   group       purchase, settlement, return, count or stock (`groups`)
  //   side        whose party it names: 'supplier' or 'customer'
  //   invoice     what its invoice look-up is for, when it has one
  //   source      the resource of a return's original document
  //   destination it moves stock to another location
  //   offline     the policy switch that lets it be saved on the device, and
  //               the text of that button
  //   heads       its lines' column heads, when not the plain ones
  //   sends       the kind the server knows it by, when not its own
  // `count` is the page's own inventory count, sent as `inventory_count`,
  // whose row titles the stored operations of that kind.
  const kinds = {
    inventory_count: { title: 'Inventory count', group: 'stock', side: 'customer' },
    customer_refund: { title: 'Customer refund', capability: 'PAYMENT_IN', group: 'settlement', side: 'customer', invoice: 'refund' },
    supplier_refund: { title: 'Supplier refund receipt', capability: 'PAYMENT_OUT', group: 'settlement', side: 'supplier', invoice: 'refund' },
    cash_in: { title: 'Cash in', capability: 'CASH_BANK', group: 'settlement', side: 'customer' },
    cash_out: { title: 'Cash out', capability: 'CASH_BANK', group: 'settlement', side: 'customer' },
    purchase_create: {
      title: 'Purchase bill', capability: 'PURCHASE_BILL', group: 'purchase', side: 'supplier',
      offline: { policy: 'offline_purchase', button: 'Save offline cash purchase' },
      heads: ['Product', 'Eligible / cached', 'Quantity', 'Net purchase price', 'Input tax', ''],
    },
    purchase_order: {
      title: 'Purchase order', capability: 'PURCHASE_ORDER', group: 'purchase', side: 'supplier',
      heads: ['Product', 'Eligible / cached', 'Quantity', 'Net purchase price', ''],
    },
    customer_receive_money: { title: 'Customer receipt', capability: 'PAYMENT_IN', group: 'settlement', side: 'customer', invoice: 'payment' },
    supplier_make_payment: { title: 'Supplier payment', capability: 'PAYMENT_OUT', group: 'settlement', side: 'supplier', invoice: 'payment' },
    sale_return: {
      title: 'Sale return', capability: 'SALE_RETURN', group: 'return', side: 'customer', invoice: 'return', source: 'sale_source',
      offline: { policy: 'offline_return', button: 'Save offline return intent' },
    },
    purchase_return: {
      title: 'Purchase return', capability: 'PURCHASE_RETURN', group: 'return', side: 'supplier', invoice: 'return',
      source: 'purchase_source',
    },
    stock_transfer: { title: 'Stock transfer', capability: 'STOCK_TRANSFER', group: 'stock', side: 'customer', destination: true },
    stock_adjustment: { title: 'Stock adjustment', capability: 'STOCK_ADJUSTMENT', group: 'stock', side: 'customer' },
    count: {
      title: 'Inventory count', group: 'count', side: 'customer', sends: 'inventory_count',
      heads: ['Product', 'Expected', 'Counted', 'Surplus acquisition evidence', 'Variance', ''],
    },
  };

  // What the kinds of a group share: the dialog's boundary sentence, and
  // whether its lines are products looked up in the catalog (a return's
  // come from its original document, a settlement has none).
  const groups = {
    count: {
      boundary: 'Counting does not change stock. Save offline, then review a canonical adjustment online. ' +
        'Surpluses require reviewed unit cost and an acquisition cost reference.',
      products: true,
    },
    purchase: {
      boundary: 'Review the server total before posting. Bills support input tax and an optional cash or bank payment. ' +
        'Purchase orders reserve no stock and post no payable.',
      products: true,
    },
    return: {
      boundary: 'Choose an original canonical invoice. Eligible sellable quantities are validated by the server. ' +
        'Refund settlement is separate.',
      products: false,
    },
    settlement: { boundary: 'Online invoice-linked settlement. Offline receipts are NOT_CERTIFIED.', products: false },
    stock: { boundary: 'Server validates permissions, quantities, stock and acquisition cost before execution.', products: true },
  };

  // The operating location as a number.
  function location() {
    return Number(present(bootstrap.location_id) ? bootstrap.location_id : identityOf().location_id);
  }

  function option(value, text) {
    return html`<option value="${value}">${text}</option>`;
  }

  function paymentAvailable() {
    return capabilities().PAYMENT_OUT === 'AVAILABLE';
  }

  function dialogMarkup(kind) {
    const party = kinds[kind].side === 'supplier' ? 'Supplier' : 'Customer';
    const place = location();
    const destinations = listOf(bootstrap.locations).map(recordOf).filter(entry => Number(entry.id) !== place);
    const purchaseBill = kind === 'purchase_create';
    const payNow = purchaseBill
      ? html`<label class="payment-toggle"><input id="erpPayNow" type="checkbox"${paymentAvailable() ? '' : html` disabled`}>
        Pay with this bill (online)</label>`
      : '';
    return html`<div class="page-heading"><h2 id="erpTitle">${kinds[kind].title}</h2>
        <button type="button" data-dismiss>Close</button></div>
      <p id="erpBoundary" class="muted">${groups[kinds[kind].group].boundary}</p>
      ${purchaseBill ? html`<p class="muted">Offline purchases require tax-free lines and pay the full bill from the register account.</p>` : ''}
      <form id="erpForm" novalidate>
      <div class="erp-fields">
        <label>Date<input id="erpDate" type="date" required value="${form.date}"></label>
        <label>Location<input readonly value="${policyName('location') || String(place)}"></label>
        <label id="partyLabel"><span>${party}</span>
          <input id="erpPartySearch" placeholder="Search name" aria-label="Search ${party.toLowerCase()}" autocomplete="off">
          <select id="erpParty" aria-label="${party}">${option('', 'Select party')}</select></label>
        <label id="destinationLabel">Destination<select id="erpDestination">
          ${destinations.map(entry => option(entry.id, shown(entry.name)))}</select></label>
        <label id="invoiceLabel"><span id="invoiceText">Original invoice</span>
          <select id="erpInvoice" aria-labelledby="invoiceText">${option('', 'Select original invoice')}</select></label>
        ${payNow}
        <label id="amountLabel">Amount<input id="erpAmount" type="number" min="0.0001" step="0.0001"></label>
        <label id="moneyLabel">Cash / bank account<select id="erpMoney"></select></label>
        <label id="referenceLabel"><span id="referenceText">Reference</span>
          <input id="erpReference" maxlength="200" aria-labelledby="referenceText" value="${form.cost_reference}"></label>
        <label>Notes / reason<input id="erpReason" required maxlength="2000" value="${form.reason}"></label>
      </div>
      <div id="erpProductLookup"><label>Scan barcode or search product
        <input id="erpProductSearch" autocomplete="off"></label>
        <div id="erpProductResults"></div></div>
      <div id="erpLines"></div>
      <div class="erp-actions">
        <button type="button" id="saveCount">Save count draft</button>
        <button type="button" id="queueOffline">Save offline cash intent</button>
        <button type="submit" class="primary">Review server decision</button>
      </div>
      </form>
      <section id="erpPreview" hidden></section>`;
  }

  // Which fields a kind shows (Date, Location and Notes / reason always do).
  function adjustFields(kind) {
    const { group, invoice, destination, offline } = kinds[kind];
    const refund = invoice === 'refund';
    // A purchase names its supplier; every other party is found through an invoice.
    $('partyLabel').hidden = !(group === 'purchase' || invoice !== undefined);
    $('destinationLabel').hidden = destination !== true;
    $('invoiceLabel').hidden = invoice === undefined;
    $('invoiceText').textContent = refund ? 'Return to settle' : 'Original invoice';
    const amountShown = group === 'settlement';
    $('amountLabel').hidden = !amountShown;
    $('moneyLabel').hidden = !amountShown;
    $('referenceLabel').hidden = refund;
    if (kind === 'count') $('referenceText').textContent = 'Acquisition cost reference (surplus)';
    $('erpProductLookup').hidden = !groups[group].products;
    $('saveCount').hidden = kind !== 'count';
    if (kind === 'purchase_create') {
      const toggle = $('erpPayNow');
      const paying = () => {
        for (const id of ['amountLabel', 'moneyLabel']) $(id).hidden = !toggle.checked;
        for (const id of ['erpAmount', 'erpMoney']) {
          $(id).disabled = !toggle.checked;
          $(id).required = toggle.checked;
        }
      };
      toggle.addEventListener('change', paying);
      paying();
    }
    $('queueOffline').hidden = !(offline && policyOf()[offline.policy] === 'AVAILABLE');
    $('queueOffline').textContent = (offline || kinds.purchase_create.offline).button;
  }

  // Opens the dialog for a kind, or again for a saved count draft.
  async function start(kind, saved) {
    await loadBootstrap();
    form = saved
      ? { ...recordOf(saved.payload), id: saved.id }
      : { kind, id: crypto.randomUUID(), date: today(), lines: [], party: null };
    form.kind = saved ? 'count' : kind;
    form.lines = listOf(form.lines).map(recordOf);
    form.results = [];
    form.source = null;
    form.review = null;
    form.printable = null;
    const dialog = $('erpDialog');
    dialog.innerHTML = dialogMarkup(form.kind);
    dialog.setAttribute('aria-labelledby', 'erpTitle');
    adjustFields(form.kind);

    $('erpPartySearch').addEventListener('input', () => lookupParty());
    $('erpParty').addEventListener('change', () => loadInvoices());
    $('erpInvoice').addEventListener('change', () => loadSource());
    $('erpProductSearch').addEventListener('input', () => lookupProduct());
    $('erpForm').addEventListener('submit', event => {
      event.preventDefault();
      action(() => review());
    });
    $('saveCount').addEventListener('click', () => action(() => saveCount()));
    $('queueOffline').addEventListener('click', () => action(() => queueOffline()));

    openDialog('erpDialog');
    paintLines();
    if (!$('partyLabel').hidden) await lookupParty();
    if (kinds[form.kind].group === 'settlement' || (form.kind === 'purchase_create' && paymentAvailable())) {
      try {
        const accounts = listOf(recordOf(recordOf(await read('money_accounts')).data).data).map(recordOf);
        $('erpMoney').innerHTML = html`${accounts.map(row => option(row.id, shown(row.name) + ' · ' + shown(row.kind)))}`;
      } catch (error) {
        message(error, true);
      }
    }
  }

  async function lookupParty() {
    lookupGeneration += 1;
    const generation = lookupGeneration;
    const resource = kinds[form.kind].side + 's';
    try {
      const answer = await read(resource, { q: $('erpPartySearch').value });
      if (generation !== lookupGeneration) return;
      const parties = listOf(recordOf(recordOf(answer).data).data).map(recordOf);
      $('erpParty').innerHTML = html`${option('', 'Select party')}${parties.map(row => option(row.id, shown(row.name) + ' · ' + shown(row.mobile)))}`;
    } catch (error) {
      message(error, true);
    }
  }

  // Forgets a loaded return source and its lines: they belong to the
  // invoice that was chosen before.
  function dropSource() {
    sourceGeneration += 1;
    if (kinds[form.kind].source === undefined || (!form.source && !form.lines.length)) return;
    form.source = null;
    form.lines = [];
    paintLines();
  }

  async function loadInvoices() {
    invoiceGeneration += 1;
    const generation = invoiceGeneration;
    const id = form.id;
    form.party = Number($('erpParty').value);
    $('erpInvoice').innerHTML = option('', 'Select invoice');
    dropSource();
    if (!form.party || $('invoiceLabel').hidden) return;
    const params = {
      role: kinds[form.kind].side,
      purpose: kinds[form.kind].invoice,
      contact_id: form.party,
    };
    try {
      const answer = await read('invoices', params);
      if (generation !== invoiceGeneration || !form || form.id !== id) return;
      const invoices = listOf(recordOf(recordOf(answer).data).data).map(recordOf);
      $('erpInvoice').innerHTML = html`${option('', 'Select invoice')}${invoices.map(row => option(row.id, shown(row.name) + ' · Due ' + shown(row.due)))}`;
    } catch (error) {
      message(error, true);
    }
  }

  // The chosen invoice's source document; only the answer for the invoice
  // still chosen, in the dialog that asked, is taken.
  async function loadSource() {
    const { source } = kinds[form.kind];
    if (source === undefined) return;
    dropSource();
    const generation = sourceGeneration;
    const id = form.id;
    const invoice = $('erpInvoice').value;
    if (invoice === '') return;
    try {
      const answer = await read(source, { id: Number(invoice) });
      if (generation !== sourceGeneration || !form || form.id !== id) return;
      form.source = recordOf(answer).data;
      form.lines = listOf(recordOf(form.source).lines).map(row => ({ ...recordOf(row), quantity: '0' }));
      paintLines();
    } catch (error) {
      message(error, true);
    }
  }

  async function lookupProduct() {
    lookupGeneration += 1;
    const generation = lookupGeneration;
    try {
      const answer = await invoke('search_products', { query: $('erpProductSearch').value, category: null, browse: false });
      if (generation !== lookupGeneration) return;
      form.results = listOf(recordOf(answer).items).map(recordOf);
      $('erpProductResults').innerHTML = html`${form.results.map((item, index) => html`<button type="button" data-add-erp="${index}">
        ${shown(item.name) + ' · ' + shown(item.sku) + ' · ' + shown(item.stock) + ' cached'}</button>`)}`;
    } catch (error) {
      message(error, true);
    }
  }

  function addFormLine(index) {
    const item = form.results[index];
    if (!item) return;
    if (form.lines.length >= 100) throw 'Maximum 100 lines.';
    if (form.lines.some(line => line.variation_id === item.variation_id)) throw 'Product already selected. Edit its quantity.';
    form.lines.push({ ...item, quantity: '1', expected: present(item.stock) ? String(item.stock) : '0', counted: '0', price: '' });
    paintLines();
  }

  function removeFormLine(index) {
    form.lines.splice(index, 1);
    paintLines();
  }

  // Counted minus expected, exactly, in 1/10,000 units.
  const countPattern = /^(-?)([0-9]{1,14})(?:\.([0-9]{0,4}))?$/;

  function tenThousandths(text) {
    const match = countPattern.exec(shown(text));
    if (!match) return null;
    const units = BigInt(match[2]) * 10000n + BigInt((match[3] || '').padEnd(4, '0'));
    return match[1] === '-' ? -units : units;
  }

  function countVariance(line) {
    const counted = tenThousandths(line.counted);
    const expected = tenThousandths(line.expected);
    if (counted === null || expected === null) return { text: 'Enter a quantity with up to four decimals', positive: false };
    const difference = counted - expected;
    const magnitude = difference < 0n ? -difference : difference;
    return {
      text: (difference < 0n ? '-' : '') + (magnitude / 10000n).toString() + '.' + (magnitude % 10000n).toString().padStart(4, '0'),
      positive: difference > 0n,
    };
  }

  function firstPresent(...values) {
    return values.find(present);
  }

  function surplusCell(line, index) {
    const batch = (caption, field, type, extra) =>
      html`<label>${caption}<input data-erp-batch="${index}" data-field="${field}" type="${type}"${extra} value="${line[field]}"></label>`;
    return html`<input data-erp-cost="${index}" type="number" min="0.0001" step="0.0001" placeholder="Reviewed unit cost" aria-label="Reviewed unit cost" value="${line.unit_cost}">
      <details><summary>Batch details</summary>
        ${batch('Batch', 'lot_number', 'text', html` placeholder="Batch (optional)"`)}
        ${batch('Manufactured', 'mfg_date', 'date', html` aria-label="Manufacture date"`)}
        ${batch('Expires', 'exp_date', 'date', html` aria-label="Expiry date"`)}
      </details>`;
  }

  function taxChoice(line, index) {
    const rates = listOf(bootstrap.tax_rates).map(recordOf).map(rate => {
      const selected = present(line.tax_id) && Number(rate.id) === Number(line.tax_id) ? html` selected` : '';
      return html`<option value="${rate.id}"${selected}>${shown(rate.name) + ' · ' + shown(rate.amount) + '%'}</option>`;
    });
    return html`<select data-erp-tax="${index}" aria-label="Input tax">${option('', 'None')}${rates}</select>`;
  }

  function lineRow(line, index) {
    const kind = form.kind;
    const count = kind === 'count';
    const cells = [
      line.name,
      firstPresent(line.eligible_quantity, line.expected, line.stock, '—'),
      html`<input data-erp-qty="${index}" type="number" min="0" step="0.0001" aria-label="${count ? 'Counted' : 'Quantity'}" value="${count ? line.counted : line.quantity}">`,
    ];
    if (kinds[kind].group === 'purchase') {
      cells.push(html`<input data-erp-price="${index}" type="number" min="0.0001" step="0.0001" aria-label="Net purchase price" value="${line.price}">`);
    }
    if (kind === 'purchase_create') cells.push(taxChoice(line, index));
    if (count) {
      const variance = countVariance(line);
      cells.push(variance.positive ? surplusCell(line, index) : '—', variance.text);
    }
    cells.push(html`<button type="button" data-erp-remove="${index}">Remove</button>`);
    return html`<tr>${cells.map(cell => html`<td>${cell}</td>`)}</tr>`;
  }

  // The line field that holds the focus, as a selector that finds its
  // counterpart in a repainted table.
  function focusedLineField(container) {
    const focused = document.activeElement;
    if (!focused || !container.contains(focused)) return null;
    const attribute = ['data-erp-qty', 'data-erp-price', 'data-erp-tax', 'data-erp-cost', 'data-erp-batch', 'data-erp-remove']
      .find(name => focused.hasAttribute(name));
    if (!attribute) return null;
    const field = focused.dataset.field ? '[data-field="' + focused.dataset.field + '"]' : '';
    return '[' + attribute + '="' + focused.getAttribute(attribute) + '"]' + field;
  }

  let paintingLines = false;
  let linesChanged = false;

  function paintLines() {
    // Replacing the table takes the focus from its field, whose change event
    // may ask for a repaint in turn: that one follows this one.
    if (paintingLines) {
      linesChanged = true;
      return;
    }
    paintingLines = true;
    const container = $('erpLines');
    const focused = focusedLineField(container);
    try {
      do {
        linesChanged = false;
        const { heads = ['Product', 'Eligible / cached', 'Quantity', ''], group } = kinds[form.kind];
        const rows = group === 'settlement' ? '' : form.lines.map(lineRow);
        container.innerHTML = html`<div class="table-scroll" tabindex="0"><table class="erp-table"><thead><tr>
          ${heads.map(head => html`<th>${head}</th>`)}</tr></thead><tbody>${rows}</tbody></table></div>`;
      } while (linesChanged);
    } finally {
      paintingLines = false;
    }
    const again = focused && container.querySelector(focused);
    if (again) again.focus();
  }

  // A committed edit of a line field.
  function editFormLine(target) {
    const fields = target.dataset;
    const line = form.lines[Number(fields.erpQty ?? fields.erpTax ?? fields.erpPrice ?? fields.erpCost ?? fields.erpBatch)];
    if (!line) return;
    if (fields.erpQty !== undefined) {
      if (form.kind === 'count') {
        line.counted = target.value;
        paintLines();
      } else {
        line.quantity = target.value;
      }
    } else if (fields.erpTax !== undefined) {
      line.tax_id = target.value === '' ? null : Number(target.value);
    } else if (fields.erpPrice !== undefined) {
      line.price = target.value;
    } else if (fields.erpCost !== undefined) {
      line.unit_cost = target.value;
    } else if (['lot_number', 'mfg_date', 'exp_date'].includes(fields.field)) {
      line[fields.field] = target.value;
    }
  }

  // ---- Review and saving ----

  function fieldValue(id) {
    return $(id).value;
  }

  function fieldNumber(id) {
    return Number($(id).value);
  }

  function filled(value) {
    return value !== null && value !== undefined && value !== '';
  }

  // The request body of the open operation, from its fields and lines now.
  function payload() {
    const kind = form.kind;
    const { group, invoice } = kinds[kind];
    const body = { location_id: location(), date: fieldValue('erpDate') };
    if (group === 'purchase') {
      if (kind === 'purchase_create' && $('erpPayNow').checked) {
        body.payment = { amount: fieldValue('erpAmount'), money_account_id: fieldNumber('erpMoney') };
      }
      body.supplier_id = fieldNumber('erpParty');
      body.reference = fieldValue('erpReference');
      body.notes = fieldValue('erpReason');
      body.lines = form.lines.map(line => {
        const entry = { variation_id: line.variation_id, quantity: shown(line.quantity), price: shown(line.price) };
        if (kind === 'purchase_create' && filled(line.tax_id)) entry.tax_id = line.tax_id;
        return entry;
      });
    } else if (group === 'settlement' && invoice === undefined) {
      body.amount = fieldValue('erpAmount');
      body.money_account_id = fieldNumber('erpMoney');
      body.reference = fieldValue('erpReference');
      body.notes = fieldValue('erpReason');
    } else if (invoice === 'payment') {
      body.contact_id = fieldNumber('erpParty');
      body.amount = fieldValue('erpAmount');
      body.money_account_id = fieldNumber('erpMoney');
      body.allocation = 'selected';
      body.invoice_ids = [fieldNumber('erpInvoice')];
      body.reference = fieldValue('erpReference');
      body.notes = fieldValue('erpReason');
    } else if (invoice === 'refund') {
      body.transaction_id = fieldNumber('erpInvoice');
      body.amount = fieldValue('erpAmount');
      body.money_account_id = fieldNumber('erpMoney');
      body.notes = fieldValue('erpReason');
    } else if (group === 'return') {
      body.transaction_id = fieldNumber('erpInvoice');
      body.reason = fieldValue('erpReason');
      body.lines = form.lines.filter(line => Number(line.quantity) > 0).map(line => ({ id: line.id, quantity: shown(line.quantity) }));
    } else if (kind === 'count') {
      body.reason = fieldValue('erpReason');
      body.cost_reference = fieldValue('erpReference');
      body.lines = form.lines.map(line => {
        const entry = { variation_id: line.variation_id, expected: shown(line.expected), counted: shown(line.counted) };
        if (countVariance(line).positive) {
          entry.unit_cost = shown(line.unit_cost);
          for (const key of ['lot_number', 'mfg_date', 'exp_date']) if (filled(line[key])) entry[key] = line[key];
        }
        return entry;
      });
    } else {
      body.reason = fieldValue('erpReason');
      if (kind === 'stock_transfer') body.destination_id = fieldNumber('erpDestination');
      body.lines = form.lines.map(line => ({ variation_id: line.variation_id, quantity: shown(line.quantity) }));
    }
    return body;
  }

  function preview(markup) {
    const section = $('erpPreview');
    section.innerHTML = markup;
    section.hidden = false;
    // Below a long form it would open out of sight, with its Confirm.
    section.scrollIntoView({ block: 'nearest' });
  }

  // The form is done with: the focus, which was in it, goes to what the
  // result offers (its print), else to the dialog's Close.
  function finishForm(markup) {
    $('erpForm').hidden = true;
    preview(markup);
    const next = Array.from($('erpPreview').querySelectorAll('button')).find(reachable) || erpDialog.querySelector('[data-dismiss]');
    if (next) next.focus();
  }

  // The caption a field is known by: its own label, or the caption of the
  // label around it; a line's field also names the line's product.
  function fieldName(field) {
    let name = field.getAttribute('aria-label') || '';
    const labelledBy = field.getAttribute('aria-labelledby');
    if (!name && labelledBy && $(labelledBy)) name = $(labelledBy).textContent;
    if (!name && field.labels && field.labels[0]) {
      name = Array.from(field.labels[0].childNodes)
        .filter(node => node.nodeType === Node.TEXT_NODE || (node instanceof HTMLElement && node.tagName === 'SPAN'))
        .map(node => node.textContent).join(' ');
    }
    name = name.replace(/\s+/g, ' ').trim() || 'This field';
    const row = field.closest('#erpLines tr');
    return row && row.cells[0] ? name + ' for ' + row.cells[0].textContent.trim() : name;
  }

  // What a field that the form cannot be sent with needs, in words.
  function fieldNeeds(field) {
    const name = fieldName(field);
    const state = field.validity;
    if (state.valueMissing) return name + ' is required.';
    if (state.badInput) return 'Enter a valid ' + (field.type === 'number' ? 'number' : field.type) + ' in ' + name + '.';
    if (state.rangeUnderflow) return name + ' must be at least ' + field.min + '.';
    if (state.rangeOverflow) return name + ' must be at most ' + field.max + '.';
    if (state.stepMismatch) return name + ' must be a multiple of ' + field.step + '.';
    if (state.tooShort) return name + ' needs at least ' + field.minLength + ' characters.';
    if (state.tooLong) return name + ' takes at most ' + field.maxLength + ' characters.';
    return 'Check ' + name + '.';
  }

  // The form's own constraints (required fields, minimums, steps), checked
  // here rather than left to the browser, whose web views do not all say
  // what they refuse: the first field that keeps the form from being sent
  // is named in the dialog's alert and given the focus.
  function checkForm() {
    const field = Array.from($('erpForm').elements).find(element => element.willValidate && !element.checkValidity());
    if (field) throw fieldRefusal(field, fieldNeeds(field));
  }

  async function review() {
    checkForm();
    if (form.kind === 'count') await saveCount();
    const kind = kinds[form.kind].sends || form.kind;
    const body = payload();
    if (Array.isArray(body.lines) && body.lines.length === 0) throw 'Add at least one nonzero line.';
    const answer = recordOf(await invoke('workspace_action', { kind, id: form.id, payload: body, preview: true }));
    const fingerprint = recordOf(answer.preview).fingerprint;
    form.review = { kind, payload: fingerprint === undefined || fingerprint === null ? body : { ...body, quote_fingerprint: fingerprint } };
    const decision = shown(answer.decision);
    preview(html`<h3>Review before confirming</h3>${content(answer.preview)}<p>${decision}</p>
      <button type="button" id="erpConfirm" class="primary"${decision === 'DENIED' ? html` disabled` : ''}>
      Confirm ${decision === 'REQUIRES_APPROVAL' ? 'approval request' : 'operation'}</button>`);
    $('erpConfirm').addEventListener('click', () => action(() => confirm()));
  }

  async function confirm() {
    const confirmButton = $('erpConfirm');
    if (!confirmButton || !form || !form.review) return;
    confirmButton.disabled = true;
    const reviewed = form.review;
    let answer;
    try {
      answer = await invoke('workspace_action', { kind: reviewed.kind, id: form.id, payload: reviewed.payload, preview: false });
    } catch (error) {
      finishForm(html`<h3>Submission needs review</h3><p>${textOf(error)}</p>
        <p>Open Sync to inspect and retry the saved operation.</p>`);
      throw error;
    }
    finishForm(html`<h3>Server result</h3>${content(answer)}
      <button type="button" data-print-evidence>Print operation receipt</button>`);
    form.printable = { title: kinds[form.kind].title, value: answer };
    try {
      await localRefresh();
    } catch (error) {
      message(error, true);
      return;
    }
    message('Server result saved.');
  }

  async function queueOffline() {
    const offline = $('queueOffline');
    offline.disabled = true;
    let answer;
    try {
      answer = await invoke('workspace_queue', { kind: form.kind, id: form.id, input: payload(), source: form.source || null });
    } catch (error) {
      offline.disabled = false;
      throw error;
    }
    finishForm(html`<h3>Saved on this device</h3><p>${recordOf(recordOf(answer).payload).offline_reference}</p>
      <p>Pending server validation. No canonical invoice has been assigned.</p>
      <button type="button" data-print-evidence>Print pending receipt</button>`);
    form.printable = { title: kinds[form.kind].title, value: answer };
    try {
      await refresh();
    } catch (error) {
      message(error, true);
    }
  }

  async function saveCount() {
    form.date = fieldValue('erpDate');
    form.reason = fieldValue('erpReason');
    form.cost_reference = fieldValue('erpReference');
    await invoke('workspace_draft', {
      id: form.id,
      payload: {
        kind: 'count',
        date: form.date,
        reason: form.reason,
        cost_reference: form.cost_reference,
        location_id: location(),
        lines: form.lines,
      },
    });
    message('Inventory count saved on this device. Stock has not changed.');
  }

  // ---- Evidence and reviews ----

  const reviewNote = 'Keep this saved request unchanged. Refresh the original invoice for a changed return; ask an authorized ' +
    'manager to review price, stock, disabled party, period, or permission changes before entering a replacement.';

  // A panel of its own at the end of a page, made once and then reused.
  function pagePanel(id, page) {
    let element = $(id);
    if (!element) {
      element = document.createElement('div');
      element.id = id;
      element.className = 'panel';
      $(page).append(element);
    }
    return element;
  }

  function kindTitle(kind) {
    return typeof kind === 'string' && hasOwn(kinds, kind) ? kinds[kind].title : shown(kind);
  }

  function savedOperation(id) {
    return local.operations.find(row => recordOf(row).id === id);
  }

  function operationRow(row) {
    const operation = recordOf(row);
    const open = operation.status === 'PENDING' || operation.status === 'SYNCING';
    return html`<div class="sale"><div><b>${kindTitle(operation.kind)}</b>
        <small>${shown(operation.id) + ' · ' + when(operation.created_at)}</small></div>
      ${badge(operation.status)}
      <button type="button" data-review="${operation.id}">Review</button>
      ${open ? html`<button type="button" data-retry="${operation.id}">Retry saved request</button>` : ''}
      </div>`;
  }

  // The sync center's evidence list, newest first.
  async function syncExtras() {
    await localRefresh();
    pagePanel('erpSync', 'center').innerHTML = html`<h2>ERP operation evidence</h2>
      <p class="muted">Interrupted online submissions retain their UUID. Retry the saved request to recover its canonical result.</p>
      ${local.operations.map(operationRow)}`;
  }

  // The register page's shift history; its read also gives the register
  // page the server's expected cash.
  async function registerExtras() {
    const panel = pagePanel('erpRegister', 'reports');
    let answer;
    try {
      answer = await read('register');
    } catch (error) {
      panel.innerHTML = html`<p>${textOf(error)}</p>`;
      return;
    }
    window.ledoraRegisterSnapshot = answer;
    renderReports();
    const shifts = table(listOf(recordOf(recordOf(answer).data).data),
      row => html`<button type="button" data-register-print="${recordOf(row).id}">Print shift</button>`);
    panel.innerHTML = html`<h2>Canonical shift history</h2>
      <div class="erp-actions">${button('cash_in')}${button('cash_out')}</div>
      ${stamp(answer)}${shifts}`;
  }

  // The shared dialog with a "Close" button, a heading and a body.
  function evidenceDialog(title, body) {
    erpDialog.innerHTML = html`<div class="page-heading"><button type="button" data-dismiss>Close</button>
      <h2 id="erpTitle">${title}</h2></div>${body}`;
    erpDialog.setAttribute('aria-labelledby', 'erpTitle');
    openDialog('erpDialog');
  }

  // The receipt dialog with something to print other than a counter sale.
  function printDialog(markup) {
    $('receipt').innerHTML = markup;
    $('print').textContent = 'Print';
    openDialog('receiptDialog');
  }

  function businessHeading() {
    return html`<h2>${policyName('business') || 'Ledora'}</h2>`;
  }

  function reviewOperation(id) {
    const operation = savedOperation(id);
    if (operation) evidenceDialog('Saved operation evidence', content(operation));
  }

  // Sends a saved operation again exactly as stored, under its own id.
  async function retryOperation(target) {
    target.disabled = true;
    try {
      const operation = savedOperation(target.dataset.retry);
      if (!operation) return;
      const { kind, id, payload: stored } = recordOf(operation);
      await invoke('workspace_action', { kind, id, payload: stored, preview: false });
      await syncExtras();
    } finally {
      target.disabled = false;
    }
  }

  function printShift(id) {
    const snapshot = recordOf(window.ledoraRegisterSnapshot);
    const row = listOf(recordOf(snapshot.data).data)
      .find(entry => isRecord(entry) && present(entry.id) && Number(entry.id) === Number(id));
    if (!row) return;
    printDialog(html`${businessHeading()}<h2>Register shift</h2>${stamp(snapshot)}${content(row)}`);
  }

  function commandReview(uuid) {
    const row = commandRows().find(entry => shown(recordOf(recordOf(entry).command).command_uuid) === uuid);
    if (!row) return;
    // Every refusal the queue keeps (a CONFLICT or FAILED_REVIEW, whatever
    // the server answered, and a NEEDS_ATTENTION answer) holds back the
    // register's close until it is acknowledged; the server decides whether
    // to confirm.
    const rejected = ['CONFLICT', 'FAILED_REVIEW'].includes(recordOf(row).status) ||
      recordOf(recordOf(row).server_result).status === 'NEEDS_ATTENTION';
    const acknowledgement = rejected
      ? html`<label class="review-reason">Manager review reason
          <input id="ackReason" maxlength="500" minlength="5" required autocomplete="off"></label>
        <button type="button" data-acknowledge="${uuid}">Acknowledge rejected intent; retain evidence</button>`
      : '';
    evidenceDialog('Command review', html`${content(row)}${acknowledgement}
      <button type="button" data-current-command="${uuid}">Compare current server values</button>
      <div id="currentCommand"></div>
      <p class="muted">${reviewNote}</p>`);
    if (!rejected) return;
    pressOnEnter('ackReason', () => erpDialog.querySelector('[data-acknowledge]'));
    // The device remembers an acknowledgement the server confirmed, also
    // after a restart: the review shows it done.
    if (local.acknowledged.includes(uuid)) showAcknowledged(erpDialog.querySelector('[data-acknowledge]'));
  }

  function showAcknowledged(button) {
    button.disabled = true;
    button.textContent = 'Rejected intent acknowledged; evidence retained';
    $('ackReason').disabled = true;
  }

  // The server's confirmation ends the rejected command's hold on the
  // register's close; its evidence stays.
  async function acknowledge(target) {
    const id = target.dataset.acknowledge;
    // A second click queued behind the first finds the work done.
    if (local.acknowledged.includes(id)) return;
    const field = $('ackReason');
    const reason = field ? field.value : '';
    if (reason.trim().length < 5) throw fieldRefusal(field, 'Enter a manager review reason of at least 5 characters.');
    await invoke('workspace_acknowledge', { id, reason });
    local.acknowledged = [...local.acknowledged, id];
    // Done: an earlier refusal no longer stands, and the focus leaves the
    // button it had for the review's next control.
    if (target.isConnected) {
      showAcknowledged(target);
      message('');
      const after = Array.from(erpDialog.querySelectorAll('button')).filter(reachable)
        .find(control => target.compareDocumentPosition(control) & Node.DOCUMENT_POSITION_FOLLOWING);
      (after || erpDialog.querySelector('[data-dismiss]')).focus();
    }
    await refresh();
  }

  async function compareCommand(uuid) {
    const answer = await read('command_review', { id: uuid });
    const block = $('currentCommand');
    if (block) block.innerHTML = html`${stamp(answer)}${content(recordOf(answer).data)}`;
  }

  async function openParty(target) {
    const role = target.dataset.role;
    const answer = await read('party', { role, id: Number(target.dataset.party) });
    const details = recordOf(answer).data;
    const statement = recordOf(details).ledger_authorized === true
      ? html`<button type="button" data-statement="${target.dataset.party}" data-role="${role}">Statement</button>`
      : '';
    evidenceDialog('Party', html`${stamp(answer)}${content(details)}${statement}`);
  }

  // This month up to today, in local dates.
  async function openStatement(target) {
    const end = today();
    const answer = await read('party_statement', {
      role: target.dataset.role,
      id: Number(target.dataset.statement),
      start_date: end.slice(0, 8) + '01',
      end_date: end,
    });
    evidenceDialog('Statement · this month', html`${stamp(answer)}${content(recordOf(answer).data)}`);
  }

  async function printTransaction(id) {
    const answer = await read('receipt', { id: Number(id) });
    printDialog(html`<h2>Ledora transaction receipt</h2>${stamp(answer)}${content(recordOf(answer).data)}`);
  }

  // The confirmed result or the queued offline command of the open operation.
  function printEvidence() {
    printDialog(html`${businessHeading()}<p>${policyName('location')}</p>
      <h2>${shown(form.printable.title)}</h2>${content(form.printable.value)}`);
  }

  function countEvidence(id) {
    const draft = local.drafts.find(row => recordOf(row).id === id);
    if (!draft) return;
    evidenceDialog('Submitted count evidence', html`${content(draft)}
      <p class="muted">This submitted count is retained unchanged. Use Sync to recover an interrupted request.</p>`);
  }

  // ---- Wiring at load ----

  for (const id of Object.keys(titles)) {
    const section = document.createElement('section');
    section.id = id;
    section.className = 'page list-page';
    section.hidden = true;
    $('workspace').append(section);
  }

  const erpDialog = document.createElement('dialog');
  erpDialog.id = 'erpDialog';
  document.body.append(erpDialog);

  const rail = [
    ['⌂', 'Home', 'home'],
    ['▦', 'Sell', 'sell'],
    ['▤', 'Buy', 'buy'],
    ['▣', 'Register', 'reports'],
    ['▧', 'Inventory', 'inventory'],
    ['♧', 'Parties', 'parties'],
    ['▥', 'Reports', 'analytics'],
  ];
  // The counters keep what the runtime painted into the served rail.
  const counters = ['navPending', 'heldCount'].map(id => [id, $(id) ? $(id).textContent : '0', $(id) ? $(id).hidden : true]);
  $('navigation').innerHTML = html`${rail.map(([icon, text, page]) =>
      html`<button type="button" data-page="${page}"><span aria-hidden="true">${icon}</span>${text}</button>`)}
    <button type="button" data-page="center"><span aria-hidden="true">↻</span>Sync <b id="navPending" hidden>0</b></button>
    <button type="button" id="askLedora" hidden>✧ Ask Ledora</button>
    <b id="heldCount" class="held-count" title="Held sales" hidden>0</b>`;
  for (const [id, text, hidden] of counters) {
    $(id).textContent = text;
    $(id).hidden = hidden || text === '0';
  }

  const runtimeShowPage = showPage;
  // eslint-disable-next-line no-global-assign
  showPage = function (id) {
    runtimeShowPage(id);
    view(id).catch(error => message(error, true));
  };

  const runtimeBackgroundSync = backgroundSync;
  // eslint-disable-next-line no-global-assign
  backgroundSync = async function () {
    const synchronised = await runtimeBackgroundSync();
    if (synchronised) afterSynchronisation();
    return synchronised;
  };

  // Where the focus goes back to once the operation dialog closes.
  let opener = null;
  erpDialog.addEventListener('close', () => {
    const back = opener && opener.isConnected && !opener.disabled ? opener : null;
    opener = null;
    if (back) back.focus();
    else focusAfterDialog();
  });

  // The document's click dispatch: each attribute tested in this order.
  const clicks = [
    ['data-print-evidence', () => {
      if (form && form.printable) printEvidence();
    }],
    ['data-operation', target => action(() => start(target.dataset.operation))],
    ['data-go', target => showPage(target.dataset.go)],
    ['data-reload', () => view(currentPage).catch(error => message(error, true))],
    ['data-list', target => {
      const container = $('partyList');
      container.innerHTML = '';
      list(container, target.dataset.list, { summary: 1 }).catch(error => message(error, true));
    }],
    ['data-dismiss', () => erpDialog.close()],
    ['data-add-erp', target => {
      try {
        addFormLine(Number(target.dataset.addErp));
      } catch (error) {
        message(error, true);
      }
    }],
    ['data-erp-remove', target => removeFormLine(Number(target.dataset.erpRemove))],
    ['data-count-evidence', target => countEvidence(target.dataset.countEvidence)],
    ['data-resume-count', target => action(async () => {
      const saved = local.drafts.find(row => recordOf(row).id === target.dataset.resumeCount);
      if (saved) await start('count', saved);
    })],
    ['data-command-review', target => commandReview(target.dataset.commandReview)],
    ['data-canonical-print', target => action(() => printTransaction(target.dataset.canonicalPrint))],
    ['data-register-print', target => printShift(target.dataset.registerPrint)],
    ['data-acknowledge', target => action(() => acknowledge(target))],
    ['data-current-command', target => action(() => compareCommand(target.dataset.currentCommand))],
    ['data-party', target => action(() => openParty(target))],
    ['data-statement', target => action(() => openStatement(target))],
    ['data-review', target => reviewOperation(target.dataset.review)],
    ['data-retry', target => action(() => retryOperation(target))],
  ];

  document.addEventListener('click', event => {
    const target = event.target instanceof Element ? event.target.closest('button') : null;
    if (!target) return;
    if (!erpDialog.contains(target) && (target.hasAttribute('data-operation') || target.hasAttribute('data-resume-count'))) {
      opener = target;
    }
    for (const [attribute, run] of clicks) if (target.hasAttribute(attribute)) run(target);
  });

  document.addEventListener('change', event => {
    const target = event.target instanceof Element ? event.target : null;
    const formElement = $('erpForm');
    if (!target || !form || !formElement || !formElement.contains(target)) return;
    editFormLine(target);
    $('erpPreview').hidden = true;
  });

  // The settings dialog's "Open isolated profile" (behaviour in app.js).
  $('openProfile').addEventListener('click', () => openServerProfile());

  // Home opens once, the first time the device is authorized. The operator
  // did not ask for this switch, so what the message line says (such as the
  // confirmation of an enrollment) stays.
  const poll = setInterval(() => {
    if (data.authorized !== true) return;
    clearInterval(poll);
    const line = $('message');
    const said = line.hidden ? '' : line.textContent;
    const failure = !line.classList.contains('success');
    showPage('home');
    if (said) message(said, failure);
  }, 250);
})();
