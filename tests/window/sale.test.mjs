// One cash sale in the real program (ledora-desktop, WebKitGTK), driven
// through WebDriver against the simulated continuity server: enrollment
// with the approval on the sign-in page the program opened, the first
// synchronisation, the register, two products (by name and by barcode),
// cash, the printed receipt, the synchronisation that delivers the sale,
// and the server holding it once; then a purchase bill that cannot be sent
// naming the field it needs. Each step leaves a screenshot in
// artifacts/window/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { startSimServer } from '../page/support/processes.mjs';
import { startDesktop, until } from './support/desktop.mjs';
import { clearScreenshots } from './support/artifacts.mjs';
import { counterPage } from './support/counter.mjs';
import { Keys } from './support/webdriver.mjs';

const signInText = 'Sign in and register this device in your browser, then select Register Device & Initial Sync.';
const readyText = 'Counter connected. Your workspace is ready.';

let desktop;
let driver;
let sim;
let session;
before(async () => {
  await clearScreenshots('sale-');
  desktop = await startDesktop();
  sim = await startSimServer();
  driver = await desktop.startDriver();
  session = await desktop.launch(driver);
  // The first page load starts WebKit's processes: well over half a minute on a loaded machine.
  await session.waitFor('return typeof data !== "undefined" && data.authorized === false;', { what: 'the enrollment card', timeout: 120000 });
});
after(async () => {
  if (session) await desktop.quit(session, driver).catch(() => {});
  await sim?.stop();
  await desktop?.stop();
});

const { messageIs, idle, settled, screenshot, steps, openCounter, resultIndex } = counterPage(() => session, 'sale');

test('a cash sale in the real window, from enrollment to the server', async t => {
  // What the program and the driver wrote, for a failure's cause.
  const step = steps(t, () => driver.child.output);
  const bread = (await sim.read('item?group=products&id=3')).item;
  const scanned = (await sim.read('item?group=products&id=5')).item;
  let sale;

  await step('enroll: sign in, approve on the sign-in page the program opened, register', async () => {
    await screenshot('enrollment');
    await session.fill('#server', sim.origin);
    await session.fill('#deviceName', 'Counter 01');
    await session.click('#enroll');
    await messageIs(signInText);
    const signIn = await desktop.lastOpened();
    assert.ok(signIn && signIn.startsWith(sim.origin + '/continuity/enroll/'), `the sign-in page was opened: ${signIn}`);
    const page = await (await fetch(signIn)).text();
    assert.match(page, /<dd id="device-name">Counter 01<\/dd>/);
    assert.match(page, /id="approve"/);
    // The page's form: a plain POST to its own address.
    const approved = await fetch(signIn, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: '' });
    assert.match(await approved.text(), /is approved/);
    await screenshot('signed-in');

    await session.click('#finish');
    await messageIs(readyText);
    assert.equal(await session.textOf('#deviceLabel'), 'Counter 01');
  });

  await step('the first synchronisation fills the catalog', async () => {
    await idle();
    const cached = await session.execute('return (await ledoraBridge.invoke("search_products", { query: "", category: null, browse: true })).items.length;');
    assert.ok(cached > 0, 'products are cached');
    await screenshot('first-sync');
  });

  await step('open the register', async () => {
    await session.click('#navigation [data-page=reports]');
    await session.click('#registerPageAction');
    await session.waitFor('return document.getElementById("registerDialog").open;', { what: 'the register dialog' });
    assert.equal(await session.textOf('#registerTitle'), 'Open Register');
    await session.fill('#registerCash', '100');
    await screenshot('register-dialog');
    await session.click('#registerSubmit');
    await messageIs('Register open');
    assert.equal(await session.textOf('#topRegister'), 'Register open');
    assert.equal(await session.execute('return data.register.opening_cash;'), '100.0000');
  });

  await step('search and add two products: one by its name, one by its barcode', async () => {
    await openCounter();
    await session.fill('#search', bread.name);
    const index = await resultIndex(bread);
    await screenshot('search');
    await session.click(`#products [data-product="${index}"]`);
    await session.waitFor('return lines.length === 1 && draft !== null;', { what: 'the first line' });

    await session.fill('#search', scanned.barcode);
    await (await session.find('#search')).type(Keys.Enter);
    await session.waitFor('return lines.length === 2;', { what: 'the second line' });
    await settled();
    const basket = await session.execute('return { ids: lines.map(l => l.variation_id), quantities: lines.map(l => l.quantity), search: document.getElementById("search").value };');
    assert.deepEqual(basket, { ids: [bread.variation_id, scanned.variation_id], quantities: ['1', '1'], search: '' });
    assert.equal(await session.textOf('#itemCount'), '2 items');
    assert.equal(await session.textOf('#total'), await session.execute('return money(draft.total);'));
    await screenshot('basket');
  });

  // The customer list answers some tens of milliseconds after each key;
  // Enter acts on the list of what was typed, not on the one before it.
  for (const [what, typed] of [['a name', 'Dmitri'], ['a customer code', 'CO0004']]) {
    await step(`F3, ${what} and Enter in one burst choose that customer`, async () => {
      // The customer the engine lists first for the whole text.
      const wanted = (await session.execute('return (await ledoraBridge.invoke("search_customers", { query: arguments[0] }))[0];', typed));
      await session.execute('document.getElementById("search").focus(); return true;');
      await session.keys(Keys.F3 + typed + Keys.Enter);
      await session.waitFor('return !document.getElementById("customerDialog").open;', { what: 'the customer dialog to close' });
      await settled();
      const seen = await session.execute('return [document.getElementById("customer").value, draft.customer_id, document.activeElement.id, ' +
        'document.getElementById("customerSearch").value, customerResults.map(c => c.id)];');
      assert.deepEqual(seen.slice(0, 3), [String(wanted.id), wanted.id, 'search'], JSON.stringify([seen, wanted]));
    });
  }

  await step('pay cash: the change and the provisional receipt', async () => {
    const total = await session.execute('return draft.total;');
    const cash = String(Math.ceil(Number(total)) + 20);
    await session.fill('#cash', cash);
    const change = (Number(cash) - Number(total)).toFixed(4);
    await session.waitFor('return document.getElementById("change").textContent === money(arguments[0]);',
      { args: [change], what: 'the change' });
    await session.click('#pay');
    await session.waitFor('return document.getElementById("receiptDialog").open;', { what: 'the receipt dialog' });
    await messageIs('Cash sale saved. Provisional receipt ready.');
    sale = await session.execute('return data.sales.at(-1);');
    assert.equal(sale.total, total);
    assert.equal(sale.change, change);
    const receipt = await (await session.find('#receipt')).text();
    for (const part of ['OFFLINE SALE', 'Reference: ' + sale.offline_reference, 'Pending synchronization'])
      assert.ok(receipt.includes(part), `the receipt shows "${part}":\n${receipt}`);
    assert.equal(await session.execute('return lines.length;'), 0);
    await screenshot('receipt');
  });

  await step('print the receipt: one PDF, and the focus back on the search', async () => {
    assert.deepEqual(await desktop.prints(), []);
    await session.click('#print');
    const printed = await until(async () => (await desktop.prints()).length === 1 && desktop.prints(), 'the printed receipt');
    assert.deepEqual(printed, ['receipt-1.pdf']);
    const pdf = await readFile(path.join(desktop.printFolder, printed[0]));
    assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
    await session.click('#receiptClose');
    await session.waitFor('return !document.getElementById("receiptDialog").open;', { what: 'the receipt dialog to close' });
    assert.equal(await session.execute('return document.activeElement.id;'), 'search');
    await screenshot('printed');
  });

  await step('synchronise: the server holds the sale once', async () => {
    await idle();
    await session.click('#sync');
    await session.waitFor('return !syncing && data.sales.find(s => s.sale_uuid === arguments[0]).status === "SYNCED";',
      { args: [sale.sale_uuid], what: 'the sale to be synchronized' });
    const decided = await sim.read('commands?command_type=CREATE_CASH_SALE');
    assert.equal(decided.length, 1, 'one sale command reached the server');
    assert.equal(decided[0].envelope.payload.sale_uuid, sale.sale_uuid);
    assert.equal(decided[0].envelope.payload.total, sale.total);
    assert.equal(decided[0].answer.status, 'SYNCED');
    const held = (await sim.read('sales')).filter(s => s.sale_uuid === sale.sale_uuid);
    assert.equal(held.length, 1, 'the server holds the sale once');
    await session.click('#navigation [data-page=center]');
    assert.equal(await session.textOf('#syncSummary'), 'All changes synchronized');
    await screenshot('synchronized');
  });

  // WebKitGTK shows no bubble of its own for a field a form needs.
  await step('a purchase bill that cannot be sent names the field it needs, in its dialog', async () => {
    await session.click('#navigation [data-page=buy]');
    await session.click('#buy [data-operation=purchase_create]');
    await session.waitFor('return document.getElementById("erpDialog").open && !!document.getElementById("erpReason");', { what: 'the purchase bill' });
    const alertIs = text => session.waitFor('const a = document.querySelector("#erpDialog > .modal-message"); return !!a && !a.hidden && a.textContent === arguments[0];',
      { args: [text], what: `the alert "${text}"` });
    const mark = 'return getComputedStyle(document.getElementById(arguments[0]).closest("label"), "::after").content;';
    assert.equal(await session.execute(mark, 'erpReason'), '"Required"');
    assert.equal(await session.execute(mark, 'erpReference'), 'none');
    await session.click('#erpForm button[type=submit]');
    await alertIs('Notes / reason is required.');
    assert.equal(await session.execute('return document.activeElement.id;'), 'erpReason');
    assert.equal(await session.execute('return document.getElementById("erpPreview").hidden;'), true);
    await screenshot('purchase-needs-reason');
    // With its reason the form passes its checks: Enter reviews it, and the
    // review asks for a line.
    await (await session.find('#erpReason')).type('Weekly delivery' + Keys.Enter);
    await alertIs('Add at least one nonzero line.');
    await (await session.find('#erpReason')).type(Keys.Escape);
    await session.waitFor('return !document.getElementById("erpDialog").open;', { what: 'the purchase bill to close' });
  });
});
