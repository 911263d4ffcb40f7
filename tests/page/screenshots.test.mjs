// Screenshots of the enrollment card, the settings dialog, the sync center
// and the counter screens (point of sale in both modes with a full basket,
// the receipt and its print, held sales, the register page) at 1366 x 768 in
// both colour schemes, written to tests/page/screenshots/ for a person to
// look at; and the point of sale at the window sizes of a counter, where a
// cut or hidden action or basket line, or an amount or SKU over two lines,
// fails the test.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, identity, notEnrolled, policy, queued } from './support/snapshots.mjs';
import { counterState, grace, line, openRegister, product, sale, saleDraft, searchAnswer, settled } from './support/counter.mjs';
import { fitProblems, textProblems } from './support/layout.mjs';

const shared = sharedHostAndBrowser();

const queue = [
  queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'S7Q2M4', total: '18.4000' }),
  queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'S7Q2M5', total: '6.9500' }),
  queued('CREATE_CASH_PURCHASE', 'CONFLICT', { offline_reference: 'P1B8K0', total: '240.0000' }),
  queued('CREATE_SALE_RETURN', 'PENDING', { offline_reference: 'R3H6T1' }),
  queued('CREATE_CASH_SALE', 'PENDING', { offline_reference: 'S7Q2M6', total: '1204.5000' }),
  queued('REGISTER_CLOSE_REQUEST', 'PENDING', {}),
];

// A catalogue page and a basket as a busy counter sees them: long names,
// sizes, a weighed line, untracked stock, a changed price and a discount.
const catalogue = [
  product(101, { name: 'Golden Sourdough Loaf', unit_price: '4.5000', item_tax: '0.2250', unit_price_inc_tax: '4.7250' }),
  product(102, { name: 'Organic Greek Yogurt', unit_price: '3.2000', item_tax: '0.1600', unit_price_inc_tax: '3.3600', stock: '48.0000', category_name: 'Dairy' }),
  product(103, { name: 'Alpine Cheddar', variation: 'Large', unit: 'kg', allow_decimal: true, stock: '6.2500',
    unit_price: '18.9000', item_tax: '0.9450', unit_price_inc_tax: '19.8450', category_name: 'Dairy' }),
  product(104, { name: 'Harbour Espresso Beans Single Origin Ethiopia Yirgacheffe', unit_price: '14.0000', item_tax: '2.8000', unit_price_inc_tax: '16.8000' }),
  product(105, { name: 'Dish Soap', enable_stock: false, unit_price: '2.1000', item_tax: '0.4200', unit_price_inc_tax: '2.5200' }),
  product(106, { name: 'Velvet Hand Cream', unit_price: '7.5000', item_tax: '1.5000', unit_price_inc_tax: '9.0000', stock: '0.0000' }),
  product(107, { name: 'Rustic Croissant', unit_price: '1.8000', item_tax: '0.0900', unit_price_inc_tax: '1.8900', stock: '120.0000' }),
  product(108, { name: 'Sunny Bananas', unit: 'kg', allow_decimal: true, unit_price: '1.2900', item_tax: '0.0000', unit_price_inc_tax: '1.2900', stock: '35.4000' }),
  product(109, { name: 'Northern Trail Mix', variation: 'Small', unit_price: '3.9900', item_tax: '0.7980', unit_price_inc_tax: '4.7880' }),
  product(110, { name: 'Classic Ballpoint Pens', variation: 'Box of 50', unit_price: '12.5000', item_tax: '2.5000', unit_price_inc_tax: '15.0000' }),
  product(111, { name: 'Little Lip Balm', unit_price: '2.9900', item_tax: '0.5980', unit_price_inc_tax: '3.5880' }),
  product(112, { name: 'Smoky Paper Towels', variation: 'Large', unit_price: '5.4900', item_tax: '1.0980', unit_price_inc_tax: '6.5880' }),
].map((item, i) => ({ ...item, sku: 'SKU-00' + (4101 + i) }));

const basketLines = [
  line(catalogue[0], '2'),
  line(catalogue[2], '0.735'),
  line(catalogue[3], '1', { unit_price: '12.6000', item_tax: '2.5200', unit_price_inc_tax: '15.1200',
    price_audit: { reason: 'Damaged packaging' } }),
  line(catalogue[6], '12', { line_discount_type: 'percentage', line_discount_amount: '10', unit_price: '1.6200', item_tax: '0.0810',
    unit_price_inc_tax: '1.7010' }),
  line(catalogue[1], '3'),
  line(catalogue[4], '1'),
  line(catalogue[7], '1.25'),
];
// The lines' total with tax, as the engine writes amounts.
const totalOf = (someLines, share = 1) =>
  (someLines.reduce((sum, l) => sum + Number(l.quantity) * Number(l.unit_price_inc_tax), 0) * share).toFixed(4);
const fullDraft = saleDraft({ id: 'draft-screens', lines: basketLines, customer_id: grace.id, total: totalOf(basketLines) });

const register = openRegister({ opened_at: '2031-05-03T07:58:00+00:00' });
const sales = [
  sale({ sale_uuid: 'sale-1', offline_reference: 'S7Q2M4', total: '18.4000', status: 'SYNCED', created_at: '2031-05-03T08:12:00+00:00' }),
  sale({ sale_uuid: 'sale-2', offline_reference: 'S7Q2M5', total: '6.9500', status: 'SYNCED', created_at: '2031-05-03T08:40:00+00:00' }),
  sale({ sale_uuid: 'sale-3', offline_reference: 'S7Q2M6', total: '1204.5000', status: 'CONFLICT', created_at: '2031-05-03T09:05:00+00:00' }),
  sale({
    sale_uuid: 'sale-4', offline_reference: 'S7Q2M7', customer_id: grace.id, lines: basketLines, total: totalOf(basketLines, 0.95),
    discount_type: 'percentage', discount_amount: '5', cash_received: '100.0000',
    change: (100 - Number(totalOf(basketLines, 0.95))).toFixed(4), status: 'PENDING',
    created_at: '2031-05-03T09:48:00+00:00',
  }),
];
const registerCommands = sales.map(s => queued('CREATE_CASH_SALE', s.status, {
  offline_reference: s.offline_reference, total: s.total, register_session_uuid: register.register_session_uuid,
}));
const heldDrafts = [
  saleDraft({ id: 'held-1', lines: basketLines.slice(0, 3), customer_id: grace.id, held: true, total: totalOf(basketLines.slice(0, 3)) }),
  saleDraft({ id: 'held-2', lines: basketLines.slice(3, 4), customer_id: 1, held: true, total: totalOf(basketLines.slice(3, 4)) }),
  saleDraft({ id: 'held-3', lines: basketLines, customer_id: 31, held: true, total: totalOf(basketLines, 14.5) }),
  saleDraft({ id: 'held-4', lines: basketLines.slice(4), customer_id: 1, held: false, total: totalOf(basketLines.slice(4)) }),
];
const heldRecords = {
  'held-1': { reference: 'HOLD-310503091512', at: '2031-05-03T09:15:12.000Z', cashier: 'Amina Diallo' },
  'held-2': { reference: 'HOLD-310503093044', at: '2031-05-03T09:30:44.000Z', cashier: 'Jonas Lindqvist-Moreau' },
  'held-3': { reference: 'HOLD-310503094901', at: '2031-05-03T09:49:01.000Z', cashier: 'Amina Diallo' },
};

const counter = counterState({
  register,
  policy: policy({ pos: { allow_mode_switch: true, default_mode: 'touch', price_edit: true, discount_edit: true, max_discount_percent: '10' } }),
});

// Fills the basket through the page's own path: six lines on screen, then
// the card of the seventh clicked and the sale saved as the full draft.
// A tab with nothing kept from an earlier one, past the start-up switch to
// the back office's Home (the counter screens are shown from the point of
// sale afterwards).
async function startFresh(page, script) {
  await script.waitUntilSettled('state');
  await page.waitForFunction(() => data.authorized !== undefined);
  await page.evaluate(async () => {
    localStorage.clear();
    await refresh();
  });
  await page.clock.runFor(300);
}

async function fullBasket(page, script, chosenMode) {
  await page.click(chosenMode === 'fast' ? '#fastMode' : '#touchMode');
  if (chosenMode === 'fast') {
    await page.fill('#search', 'har');
    await page.clock.runFor(100);
  }
  await script.waitUntilSettled('search_products');
  await page.evaluate(six => { lines = six; }, basketLines.slice(0, 6));
  await page.click('#products [data-product="7"]');
  await settled(page);
  await page.fill('#cash', '100');
  await page.dispatchEvent('#cash', 'input');
  await page.evaluate(() => document.activeElement.blur());
}

const counterViews = [
  ['pos-touch', { state: { ok: counter }, search_products: searchAnswer(catalogue), save_draft: { ok: fullDraft } },
    ({ page, script }) => fullBasket(page, script, 'touch')],
  ['pos-fast', { state: { ok: counter }, search_products: searchAnswer(catalogue.slice(0, 8)), save_draft: { ok: fullDraft } },
    ({ page, script }) => fullBasket(page, script, 'fast')],
  ['receipt', { state: { ok: counterState({ register, sales }) } }, async ({ page }) => {
    await page.evaluate(() => showPage('receipts'));
    await page.click('#sales [data-receipt="sale-4"]');
  }],
  ['receipt-print', { state: { ok: counterState({ register, sales }) } }, async ({ page }) => {
    await page.evaluate(() => showPage('receipts'));
    await page.click('#sales [data-receipt="sale-4"]');
    await page.emulateMedia({ media: 'print' });
  }],
  ['held', { state: { ok: counterState({ register, drafts: heldDrafts }) } }, async ({ page }) => {
    await page.evaluate(records => {
      for (const [id, record] of Object.entries(records)) localStorage.setItem('ledora:draft:' + id, JSON.stringify(record));
    }, heldRecords);
    await page.evaluate(() => showPage('held'));
  }],
  ['register', { state: { ok: counterState({ register: { ...register, local_status: 'closed_locally', counted_cash: '193.0000' }, sales, commands: registerCommands }) } },
    async ({ page }) => page.click('#navigation [data-page=reports]')],
];

const views = [
  ['enrollment', { state: { ok: notEnrolled() } }, async () => undefined],
  ['enrollment-signed-in', { state: { ok: notEnrolled({ server: 'https://ledora.example.com' }) } }, async ({ page }) => page.evaluate(() =>
    message('Sign in and register this device in your browser, then select Register Device & Initial Sync.'))],
  ['enrollment-renewal', { state: { ok: notEnrolled({ identity: identity(), server: 'https://ledora.example.com' }) } }, async () => undefined],
  ['settings', { state: { ok: authorized({ commands: queue }) } }, async ({ page }) => page.click('#settingsButton')],
  ['sync-center', { state: { ok: authorized({ commands: queue }) } }, async ({ page }) => page.click('#navigation [data-page=center]')],
  ...counterViews,
];

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, rules, show] of views) {
      test(`${name} (${colorScheme})`, async () => {
        const options = { rules, clock: true, colorScheme, viewport: { width: 1366, height: 768 } };
        await withPage(shared.browser, shared.host.origin, options, async session => {
          const { page, script } = session;
          await startFresh(page, script);
          await page.evaluate(() => {
            if (data.authorized === true) showPage('pos');
          });
          await show(session);
          await page.mouse.move(1, 760);
          await page.clock.runFor(300);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
          assert.equal(overflow, false, 'nothing sticks out sideways');
          await screenshot(page, `${name}-${colorScheme}`);
          await page.emulateMedia({ media: 'screen' });
        });
      });
    }
  }
});

describe('the point of sale in the window of a counter', () => {
  const sizes = [[960, 640], [1024, 700], [1366, 700], [1366, 768]];
  const failure = 'Quantity must be positive.';
  for (const colorScheme of ['light', 'dark']) {
    for (const [width, height] of sizes) {
      for (const chosenMode of ['touch', 'fast']) {
        for (const count of [1, 5]) {
          const name = `pos-${chosenMode}-${count}-${width}x${height}-${colorScheme}`;
          test(name, async () => {
            const basket = basketLines.slice(0, count);
            const rules = { state: { ok: counter }, search_products: searchAnswer(catalogue),
              save_draft: { ok: saleDraft({ id: 'draft-fit', lines: basket, customer_id: grace.id, total: totalOf(basket) }) } };
            const options = { rules, clock: true, colorScheme, viewport: { width, height } };
            await withPage(shared.browser, shared.host.origin, options, async ({ page, script }) => {
              await startFresh(page, script);
              await page.evaluate(() => showPage('pos'));
              await page.click(chosenMode === 'fast' ? '#fastMode' : '#touchMode');
              await script.waitUntilSettled('search_products');
              // The last line comes in through its card, as a cashier adds it.
              await page.evaluate(earlier => { lines = earlier; }, basket.slice(0, -1));
              const card = catalogue.findIndex(item => item.variation_id === basket.at(-1).variation_id);
              await page.click(`#products [data-product="${card}"]`);
              await settled(page);
              const quiet = await page.evaluate(fitProblems);
              assert.deepEqual(quiet.problems, [], 'without the message line');
              // A refusal shows the message line above the page after the paint.
              // Measured after the next rendering step, where the page's
              // observers of sizes have run (an observer's first report).
              await page.evaluate(text => new Promise(resolve => {
                message(text, true);
                const probe = new ResizeObserver(() => {
                  probe.disconnect();
                  resolve();
                });
                probe.observe(document.getElementById('lines'));
              }), failure);
              // Taken before the checks, so a failure can be looked at.
              await page.mouse.move(1, height - 8);
              await screenshot(page, name);
              const told = await page.evaluate(fitProblems);
              assert.deepEqual(told.problems, [], 'with the message line');
              assert.deepEqual(await page.evaluate(textProblems), [], 'amounts, SKUs and the customer whole');
              // A 1366 x 768 counter, its whole screen or its window.
              if (chosenMode === 'touch' && count === 5 && width === 1366) {
                assert.ok(told.shown >= 3, `at least three lines show with the message line (${told.shown})`);
              }
            });
          });
        }
      }
    }
  }
});
