// Screenshots of the back office at 1366 x 768 in both colour schemes: each
// view with a busy business's answers, and the operation dialog in its
// states (editing with lines, a count with its variance, the review, an
// approval request, the server result, a failed submission, an offline
// save), written to tests/page/screenshots/ for a person to look at.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, policy, queued } from './support/snapshots.mjs';
import { openRegister, product, searchAnswer, settled } from './support/counter.mjs';
import { bootstrapData, cached, live, officeRules } from './support/office.mjs';

const shared = sharedHostAndBrowser();

const customers = [
  { id: 12, name: 'Grace Okafor', mobile: '07123456789', contact_id: 'CO0012', balance: '240.5000', credit_limit: '1000.0000', city: 'Dockside' },
  { id: 13, name: 'Harbourside Catering & Events Ltd', mobile: '02079460000', contact_id: 'CO0013', balance: '1890.0000', credit_limit: '5000.0000', city: 'North Quay' },
  { id: 14, name: 'Ade Bello', mobile: null, contact_id: 'CO0014', balance: '0.0000', credit_limit: null, city: 'Hill Street' },
];
const sales = Array.from({ length: 8 }, (_, i) => ({
  id: 900 + i, invoice_no: 'INV-2031-' + String(4100 + i), transaction_date: '2031-05-0' + (1 + (i % 3)) + ' 10:1' + i + ':00',
  customer: customers[i % 3].name, final_total: (24.5 * (i + 1)).toFixed(4), payment_status: i % 2 ? 'paid' : 'due',
  location: 'Dockside Store', created_by: 'Amina Diallo', notes: i === 2 ? 'Delivered to the back door, signed by the kitchen manager on duty' : '',
}));
const catalogue = [
  product(101, { name: 'Golden Sourdough Loaf', stock: '24.0000' }),
  product(102, { name: 'Organic Greek Yogurt', stock: '48.0000' }),
  product(104, { name: 'Harbour Espresso Beans Single Origin Ethiopia Yirgacheffe', stock: '6.5000' }),
];
const report = {
  report: 'sales_summary', start_date: '2031-05-01', end_date: '2031-05-03', currency: 'EUR', gross_sales: '18240.5000', net_sales: '16050.2500',
  rows: sales.slice(0, 5).map(s => ({ date: s.transaction_date.slice(0, 10), invoices: 3, total: s.final_total, tax: '2.4500', discount: '0.0000' })),
  by_payment_method: { cash: '9040.0000', card: '7010.2500' },
};

const state = authorized({
  register: openRegister(),
  commands: [queued('CREATE_CASH_SALE', 'PENDING'), queued('CREATE_CASH_PURCHASE', 'CONFLICT')],
  policy: policy({ offline_purchase: 'AVAILABLE', offline_return: 'AVAILABLE' }),
});
const drafts = [
  { id: '6f1c7a52-8d2e-4a55-9d57-0b8a4f7e2c11', payload: { kind: 'count', date: '2031-05-03', lines: [{}, {}, {}] }, operation_status: 'SYNCED', operation_result: {} },
  { id: '7a2b8c63-9e3f-4b66-8e68-1c9b5a8f3d22', payload: { kind: 'count', date: '2031-05-02', lines: [{}] }, operation_status: null, operation_result: null },
];
const readCases = {
  bootstrap: live(bootstrapData()),
  customers: live({ data: customers, next_cursor: 25 }),
  suppliers: cached({ data: customers.slice(0, 2), next_cursor: null }),
  sales: live({ data: sales, next_cursor: 25 }),
  purchases: cached({ data: sales.slice(0, 3), next_cursor: null }),
  report: live(report),
  invoices: live({ data: [{ id: 501, name: 'INV-2031-4101', due: '49.0000' }, { id: 502, name: 'INV-2031-4103', due: '98.0000' }] }),
};
const rules = extra => officeRules({
  state: { ok: state },
  search_products: searchAnswer(catalogue),
  workspace_local: { ok: { drafts, operations: [] } },
  workspace_draft: { ok: {} },
  ...extra,
}, readCases);

async function open(page, kind) {
  await page.evaluate(k => {
    document.querySelector('button.test-opener')?.remove();
    document.getElementById('workspace').insertAdjacentHTML('beforeend', '<button class="test-opener" hidden data-operation="' + k + '">Open</button>');
    document.querySelector('button.test-opener').click();
  }, kind);
  await settled(page);
}

async function purchaseWithLines(page) {
  await open(page, 'purchase_create');
  await page.selectOption('#erpParty', '13');
  await page.fill('#erpReference', 'BILL-2031-0503');
  await page.fill('#erpReason', 'Weekly delivery, two crates short');
  await page.fill('#erpProductSearch', 'har');
  await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 3);
  for (const index of [0, 1, 2]) await page.click(`[data-add-erp="${index}"]`);
  await page.fill('[data-erp-price="0"]', '3.2');
  await page.selectOption('[data-erp-tax="1"]', '1');
  await page.check('#erpPayNow');
}

async function cashInReviewed(page) {
  await open(page, 'cash_in');
  await page.fill('#erpAmount', '150');
  await page.fill('#erpReference', 'FLOAT-0503');
  await page.fill('#erpReason', 'Float top-up for the weekend');
  await page.click('#erpForm button[type=submit]');
  await settled(page);
}

const previewAnswer = decision => ({ ok: {
  preview: { amount: '150.0000', account: 'Front drawer', balance_after: '562.5000', fingerprint: 'f0e1d2', journal: [{ account: 'Cash', debit: '150.0000', credit: '0.0000' }, { account: 'Owner funds', debit: '0.0000', credit: '150.0000' }] },
  decision,
} });

const views = [
  ['office-home', rules(), page => page.evaluate(() => showPage('home'))],
  ['office-sales', rules(), page => page.evaluate(() => showPage('sell'))],
  ['office-purchases', rules(), page => page.evaluate(() => showPage('buy'))],
  ['office-parties', rules(), page => page.evaluate(() => showPage('parties'))],
  ['office-inventory', rules(), async page => {
    await page.evaluate(() => showPage('inventory'));
    await page.waitForFunction(() => document.getElementById('inventorySearch'));
    await page.fill('#inventorySearch', 'har');
  }],
  ['office-reports', rules(), async page => {
    await page.evaluate(() => showPage('analytics'));
    await page.waitForFunction(() => document.getElementById('runReport'));
    await page.click('#runReport');
  }],
  ['dialog-purchase', rules(), purchaseWithLines],
  ['dialog-count', rules(), async page => {
    await open(page, 'count');
    await page.fill('#erpReason', 'Shelf A, quarterly count');
    await page.fill('#erpProductSearch', 'har');
    await page.waitForFunction(() => document.querySelectorAll('#erpProductResults button').length === 3);
    for (const index of [0, 1, 2]) await page.click(`[data-add-erp="${index}"]`);
    for (const [index, counted] of [[0, '26.5'], [1, '47'], [2, '1.23456']]) {
      await page.fill(`[data-erp-qty="${index}"]`, counted);
      await page.dispatchEvent(`[data-erp-qty="${index}"]`, 'change');
    }
    await page.click('#erpLines tbody tr:first-child summary');
  }],
  ['dialog-return', rules(), async page => {
    await open(page, 'sale_return');
    await page.selectOption('#erpParty', '12');
    await page.waitForFunction(() => document.querySelectorAll('#erpInvoice option').length === 3);
  }],
  ['dialog-review', rules({ workspace_action: previewAnswer('ALLOWED') }), cashInReviewed],
  ['dialog-denied', rules({ workspace_action: previewAnswer('DENIED') }), cashInReviewed],
  ['dialog-approval', rules({ workspace_action: previewAnswer('REQUIRES_APPROVAL') }), cashInReviewed],
  ['dialog-result', rules({ workspace_action: [previewAnswer('ALLOWED'), { ok: { status: 'SYNCED', transaction_id: 8841, ref_no: 'CI-2031-0088', amount: '150.0000', posted_at: '2031-05-03T09:41:00+00:00' } }] }),
    async page => { await cashInReviewed(page); await page.click('#erpConfirm'); await settled(page); }],
  ['dialog-failed', rules({ workspace_action: [previewAnswer('ALLOWED'), { error: 'Server did not answer. The operation is saved and can be retried from Sync.' }] }),
    async page => { await cashInReviewed(page); await page.click('#erpConfirm'); await settled(page); }],
  ['dialog-offline', rules({ workspace_queue: { ok: { command_uuid: 'c0ffee00-0000-4000-8000-000000000001', command_type: 'CREATE_CASH_PURCHASE', payload: { offline_reference: 'OFF-C0FFEE00-0000-4000-8000-000000000001', total: '18.9000' } } } }),
    async page => { await purchaseWithLines(page); await page.uncheck('#erpPayNow'); await page.click('#queueOffline'); await settled(page); }],
];

describe('back-office screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, pageRules, show] of views) {
      test(`${name} (${colorScheme})`, async () => {
        const options = { rules: pageRules, clock: true, colorScheme, viewport: { width: 1366, height: 768 } };
        await withPage(shared.browser, shared.host.origin, options, async session => {
          const { page, script } = session;
          await script.waitUntilSettled('state');
          await page.waitForFunction(() => data.authorized === true);
          await page.clock.runFor(300);
          await show(page);
          await script.waitUntilSettled('workspace_read');
          await settled(page);
          await page.mouse.move(1, 760);
          const overflow = await page.evaluate(() => ({
            page: document.documentElement.scrollWidth > innerWidth,
            // Labels and buttons of the dialog and the views keep to one line.
            wrapped: [...document.querySelectorAll('#erpDialog label, #erpDialog button, .page:not([hidden]) .erp-actions button, #navigation button')]
              .filter(e => e.offsetParent !== null && e.getClientRects().length === 1 && e.scrollWidth > e.clientWidth + 1)
              .map(e => e.textContent.trim().slice(0, 40)),
            // Tables fit their box; a cell's short text keeps to one line
            // (the operation lines' product names wrap).
            wideTables: [...document.querySelectorAll('.table-scroll')]
              .filter(e => e.offsetParent !== null && e.scrollWidth > e.clientWidth + 1)
              .map(e => e.querySelector('th') ? e.querySelector('th').textContent : ''),
            wrappedCells: [...document.querySelectorAll('.erp-table td:not(.long-text):not(#erpLines td:first-child)')]
              .filter(e => e.offsetParent !== null && e.childElementCount === 0 && e.textContent !== '')
              .filter(e => {
                const range = document.createRange();
                range.selectNodeContents(e);
                return new Set([...range.getClientRects()].map(r => Math.round(r.top))).size > 1;
              })
              .map(e => e.textContent.slice(0, 40)),
            // Placeholders of empty fields and the chosen option of a choice
            // show whole (a choice keeps room for its arrow).
            cutTexts: (() => {
              const context = document.createElement('canvas').getContext('2d');
              return [...document.querySelectorAll('#erpDialog input[placeholder], #erpDialog select, .page:not([hidden]) input[placeholder]')]
                .filter(e => e.offsetParent !== null)
                .map(e => {
                  const text = e.tagName === 'SELECT' ? (e.selectedOptions[0] ? e.selectedOptions[0].text : '') : e.value === '' ? e.placeholder : '';
                  const style = getComputedStyle(e);
                  context.font = style.font;
                  const room = e.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (e.tagName === 'SELECT' ? 16 : 0);
                  return context.measureText(text).width > room ? text : null;
                })
                .filter(text => text);
            })(),
          }));
          assert.deepEqual(overflow, { page: false, wrapped: [], wideTables: [], wrappedCells: [], cutTexts: [] }, 'nothing sticks out');
          await screenshot(page, `${name}-${colorScheme}`);
        });
      });
    }
  }
});
