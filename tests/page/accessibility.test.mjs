// Every screen and dialog of the page, with content in it, in the light and
// the dark scheme, checked by axe-core for serious and critical violations.
// Pages and dialogs are taken from the document as the scripts left it, so a
// page or dialog that a later script adds is checked too.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { accessibilityProblems } from './support/accessibility.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { identity, notEnrolled, queued } from './support/snapshots.mjs';
import { counterState, grace, line, product, sale, saleDraft, searchAnswer, settled, withCounter } from './support/counter.mjs';
import { evidenceRules, evidenceScreens } from './support/evidence.mjs';
import { ask, assistantRules, delta, openAssistant, settleQuestion } from './support/assistant.mjs';

const shared = sharedHostAndBrowser();

const bread = product(101, { name: 'Sourdough Loaf' });
const cheese = product(102, { name: 'Cheddar', unit: 'kg', allow_decimal: true, stock: '0.0000' });
const basket = saleDraft({ lines: [line(bread, '2'), line(cheese, '0.5')], total: '28.4000' });
const held = saleDraft({ id: 'draft-h', lines: [line(bread, '1')], held: true, total: '12.0000', customer_id: 12 });
const sales = [sale(), sale({ sale_uuid: 'a0000000-0000-4000-8000-000000000002', offline_reference: 'K9X1P3', status: 'SYNCED' })];
const commands = [
  queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'S7Q2M4', total: '24.0000' }),
  queued('CREATE_CASH_SALE', 'CONFLICT', { offline_reference: 'K9X1P4', total: '3.0000' }),
  queued('REGISTER_CLOSE_REQUEST', 'PENDING', { counted_cash: '100.0000' }),
];
const state = counterState({ drafts: [held], sales, commands, catalog_ready: true, catalog_count: 2 });
const rules = {
  state: { ok: state },
  search_products: searchAnswer([bread, cheese]),
  search_customers: { ok: [grace] },
  save_draft: { ok: basket },
};

// Opens a dialog the way the operator does, with its content; a dialog not
// named here (one added by a later script) is opened as it stands.
function openDialogOf(id) {
  const openers = {
    receiptDialog: () => receipt(data.sales[0]),
    registerDialog: () => document.getElementById('openRegister').click(),
    settingsDialog: () => document.getElementById('settingsButton').click(),
    customerDialog: () => document.getElementById('findCustomer').click(),
    priceDialog: () => document.getElementById('editPrice').click(),
    discountDialog: () => document.getElementById('editDiscount').click(),
  };
  if (openers[id]) openers[id]();
  const dialog = document.getElementById(id);
  if (!dialog.open) dialog.showModal();
}

for (const colorScheme of ['light', 'dark']) {
  describe(`the ${colorScheme} scheme`, () => {
    test('the enrollment card and the renewal banner', async () => {
      const found = {};
      const states = [
        ['enrollment', notEnrolled()],
        ['renewal', notEnrolled({ identity: identity(), message: 'Offline access has expired. Sign in while connected to renew it.' })],
      ];
      for (const [name, snapshot] of states) {
        await withPage(shared.browser, shared.host.origin, { rules: { state: { ok: snapshot } }, clock: true, colorScheme }, async ({ page, script }) => {
          await script.waitUntilSettled('state');
          await page.waitForFunction(() => data.authorized !== undefined);
          found[name] = await accessibilityProblems(page);
        });
      }
      assert.deepEqual(found, { enrollment: [], renewal: [] });
    });

    test('every page and every dialog, with content', async () => {
      await withCounter(shared, rules, async ({ page }) => {
        await page.evaluate(items => action(async () => { lines = items; await save(); }), [{ ...bread, quantity: '2' }, { ...cheese, quantity: '0.5' }]);
        await settled(page);
        const found = {};
        const pages = await page.evaluate(() => [...document.querySelectorAll('.page')].map(p => p.id));
        for (const id of pages) {
          await page.evaluate(p => showPage(p), id);
          await settled(page);
          found[id] = await accessibilityProblems(page);
        }
        await page.evaluate(() => document.getElementById('fastMode').click());
        await page.evaluate(() => showPage('pos'));
        found['pos fast'] = await accessibilityProblems(page);
        await page.evaluate(() => document.getElementById('touchMode').click());
        const dialogs = await page.evaluate(() => [...document.querySelectorAll('dialog')].map(d => d.id));
        for (const id of dialogs) {
          await page.evaluate(p => showPage(p), 'pos');
          await page.evaluate(openDialogOf, id);
          await settled(page);
          await page.waitForFunction(d => document.getElementById(d).open, id);
          found[id] = await accessibilityProblems(page);
          await page.evaluate(d => document.getElementById(d).close(), id);
        }
        const failing = Object.fromEntries(Object.entries(found).filter(([, list]) => list.length));
        assert.deepEqual(failing, {}, 'serious or critical accessibility violations');
      }, { colorScheme });
    });

    test('the evidence list, the shift history, the review dialogs and the prints', async () => {
      const found = {};
      for (const [name, open] of evidenceScreens) {
        await withPage(shared.browser, shared.host.origin, { rules: evidenceRules(), clock: true, colorScheme }, async session => {
          await session.script.waitUntilSettled('state');
          await session.page.waitForFunction(() => data.authorized === true);
          await open(session);
          await session.script.waitUntilSettled('workspace_read');
          found[name] = await accessibilityProblems(session.page);
        });
      }
      const failing = Object.fromEntries(Object.entries(found).filter(([, list]) => list.length));
      assert.deepEqual(failing, {}, 'serious or critical accessibility violations');
    });

    test('the assistant dialog idle, mid-stream and failed', async () => {
      const found = {};
      await withPage(shared.browser, shared.host.origin, { rules: assistantRules(), clock: true, colorScheme }, async session => {
        await session.script.waitUntilSettled('state');
        await openAssistant(session);
        found.idle = await accessibilityProblems(session.page);
        await ask(session, 'How were sales today?');
        await session.script.send('ask_ledora', [delta('Sales today are in line with last week.')]);
        found.streaming = await accessibilityProblems(session.page);
        await settleQuestion(session, { error: 'The response was interrupted. Retry the same question to recover it.' });
        found.failed = await accessibilityProblems(session.page);
      });
      assert.deepEqual(found, { idle: [], streaming: [], failed: [] });
    });
  });
}
