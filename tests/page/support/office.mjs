// The back office on the scripted bridge: server answers as `workspace_read`
// hands them over, a rule that answers each read by its resource, and a tab
// that starts on the authorized device.
import { withPage } from './browser.mjs';
import { authorized } from './snapshots.mjs';

// A live answer of a read.
export function live(data, as_of = '2031-05-03T09:40:00+00:00') {
  return { ok: { data, cached: false, as_of } };
}

// A cached copy of a read.
export function cached(data, as_of = '2031-05-02T17:05:00+00:00') {
  return { ok: { data, cached: true, as_of } };
}

export const capabilities = {
  PAYMENT_IN: 'AVAILABLE',
  PAYMENT_OUT: 'AVAILABLE',
  CASH_BANK: 'AVAILABLE',
  PURCHASE_BILL: 'AVAILABLE',
  PURCHASE_ORDER: 'AVAILABLE',
  SALE_RETURN: 'AVAILABLE',
  PURCHASE_RETURN: 'AVAILABLE',
  STOCK_TRANSFER: 'AVAILABLE',
  STOCK_ADJUSTMENT: 'AVAILABLE',
  AI: 'UNAVAILABLE',
};

export function bootstrapData(overrides = {}) {
  return {
    capabilities,
    location_id: 3,
    locations: [{ id: 3, name: 'Dockside Store' }, { id: 4, name: 'Hill Street' }, { id: 5, name: 'Central Warehouse' }],
    tax_rates: [{ id: 1, name: 'VAT', amount: '20' }, { id: 2, name: 'Reduced', amount: '5' }],
    ...overrides,
  };
}

// Answers for every read the views make; `cases` replaces some of them.
export function reads(cases = {}) {
  return {
    by: 'resource',
    cases: {
      bootstrap: live(bootstrapData()),
      receivables: live({ label: 'Receivables', value: '1,250.00' }),
      payables: live({ label: 'Payables', value: '830.00' }),
      cash_total: live({ label: 'Cash on hand', value: '412.50' }),
      low_stock: live({ label: 'Low stock', value: '7' }),
      dashboard: live({ kpis: [{ label: 'Sales today', value: '1530.5', format: 'money' }, { label: 'Invoices', value: 14 }] }),
      sales: live({ data: [], next_cursor: null }),
      purchases: live({ data: [], next_cursor: null }),
      customers: live({ data: [], next_cursor: null }),
      suppliers: live({ data: [], next_cursor: null }),
      money_accounts: live({ data: [{ id: 1, name: 'Front drawer', kind: 'cash' }, { id: 2, name: 'Harbor Bank', kind: 'bank' }] }),
      invoices: live({ data: [] }),
      ...cases,
    },
    otherwise: { error: 'Offline: no cached result for this view.' },
  };
}

export function officeRules(rules = {}, readCases = {}) {
  return {
    state: { ok: authorized() },
    sync: { ok: { status: 'ONLINE' } },
    workspace_local: { ok: { drafts: [], operations: [] } },
    workspace_read: reads(readCases),
    ...rules,
  };
}

// A tab on the scripted bridge with the paused clock, authorized, on the
// point-of-sale page as the start-up poll leaves it before its first tick.
export async function withOffice(shared, rules, body, options = {}) {
  await withPage(shared.browser, shared.host.origin, { rules, clock: true, ...options }, async session => {
    await session.script.waitUntilSettled('state');
    await session.page.waitForFunction(() => data.authorized !== undefined);
    await body(session);
  });
}

// Shows a page through the rail's button (or the wrapped showPage) and
// waits until the reads it started have settled.
export async function show(session, id) {
  await session.page.evaluate(page => showPage(page), id);
  await session.script.waitUntilSettled('workspace_read');
  await session.script.waitUntilSettled('workspace_local');
}

// Texts of the elements matching a selector.
export function texts(page, selector) {
  return page.evaluate(s => [...document.querySelectorAll(s)].map(e => e.textContent), selector);
}
