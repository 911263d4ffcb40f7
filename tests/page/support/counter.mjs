// Records of the counter screens as the engine answers them: cached
// products, priced sale lines, drafts, sales and the register, plus the
// waits the counter tests share.
import { withPage } from './browser.mjs';
import { authorized } from './snapshots.mjs';

export const walkIn = { id: 1, name: 'Walk-In Customer', is_default: true, mobile: '', contact_id: 'CO0001' };
export const grace = { id: 12, name: 'Grace Okafor', is_default: false, mobile: '07123456789', contact_id: 'CO0012' };

// A cached product as the catalog stores it (amounts with four decimals).
export function product(id, overrides = {}) {
  return {
    variation_id: id,
    product_id: id,
    sku: 'SKU-' + String(id).padStart(6, '0'),
    barcode: '2000000' + String(id).padStart(6, '0'),
    name: 'Product ' + id,
    variation: 'DUMMY',
    unit: 'pcs',
    allow_decimal: false,
    enable_stock: true,
    stock: '12.0000',
    unit_price: '10.0000',
    item_tax: '2.0000',
    unit_price_inc_tax: '12.0000',
    tax_rate: '20.0000',
    category_name: 'Bakery',
    ...overrides,
  };
}

// A priced line of a draft: the product with its quantity and pricing fields.
export function line(item, quantity = '1', overrides = {}) {
  return {
    ...item,
    quantity,
    catalog_unit_price: item.unit_price,
    line_discount_type: 'fixed',
    line_discount_amount: '0',
    ...overrides,
  };
}

export function saleDraft({ id = 'draft-1', lines = [], customer_id = 1, held = false, total = '0.0000',
  discount_type = 'fixed', discount_amount = '0', notes = '' } = {}) {
  return { customer_id, discount_amount, discount_type, held, id, lines, notes, total };
}

export function openRegister(overrides = {}) {
  return {
    local_status: 'open',
    register_session_uuid: '9b2f4c1e-3d5a-4e6f-8a7b-1c2d3e4f5a6b',
    opening_cash: '100.0000',
    opened_at: '2031-05-03T08:00:00+00:00',
    server_register_id: 41,
    ...overrides,
  };
}

export function sale(overrides = {}) {
  return {
    sale_uuid: 'c1a2b3c4-d5e6-4f70-8a91-b2c3d4e5f601',
    offline_reference: 'S7Q2M4',
    register_session_uuid: openRegister().register_session_uuid,
    customer_id: 1,
    discount_type: 'fixed',
    discount_amount: '0',
    lines: [line(product(101), '2')],
    total: '24.0000',
    cash_received: '50.0000',
    change: '26.0000',
    created_at: '2031-05-03T09:30:00+00:00',
    cashier: 'Amina Diallo',
    status: 'PENDING',
    receipt_identity: { business: { name: 'Harbor Fresh Market' }, location: { name: 'Dockside Store' } },
    ...overrides,
  };
}

// An authorized device with an open register and the walk-in customer.
export function counterState(overrides = {}) {
  return authorized({
    register: openRegister(),
    customers: [walkIn, grace],
    categories: ['Bakery', 'Dairy'],
    ...overrides,
  });
}

export function searchAnswer(items, exact = []) {
  return { ok: { items, exact, elapsed_ms: 1 } };
}

// A tab on the scripted bridge with the paused clock, after the first
// refresh (and its product search) have been answered. The tabs of a file
// share one origin, so what earlier tests left in local storage is cleared
// and the screens painted once more without it.
export async function withCounter(shared, rules, body, options = {}) {
  const all = { state: { ok: counterState() }, sync: { ok: { status: 'ONLINE' } }, ...rules };
  await withPage(shared.browser, shared.host.origin, { rules: all, clock: true, ...options }, async session => {
    await session.script.waitUntilSettled('state');
    await session.page.waitForFunction(() => data.authorized !== undefined);
    await session.page.evaluate(async () => {
      localStorage.clear();
      await refresh();
    });
    await session.script.waitUntilSettled('search_products');
    await body(session);
  });
}

// Waits until the action chain has run everything queued so far.
export async function settled(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 3; i += 1) await mutationQueue;
  });
}

// Text of an element.
export function text(page, selector) {
  return page.evaluate(s => document.querySelector(s).textContent, selector);
}
