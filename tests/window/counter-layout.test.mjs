// The counter's basket as the real window (WebKitGTK) lays it out, at the
// window sizes of a counter from 960 x 640 to 1920 x 1080, in touch and
// fast mode, in the light and the dark scheme: a real shop's basket against
// the simulated server's catalogue (SKUs of 25 to 30 characters, a product
// name of a hundred, a five-figure price, rice by the kilo) beside two of
// the catalogue's own products, and the walk-in customer (light) or a
// customer with a long name (dark). WebKit breaks a table's text and sizes
// its controls its own way, so Chromium's layout of the same page proves
// nothing here. No amount goes over two lines, each total's amount stays on
// its caption's line, a SKU keeps to one line and a name to three (cut with
// an ellipsis, whole in its title), each line's total and remove button lie
// inside the basket, no number breaks inside itself, the search field shows
// its placeholder whole, the customer's name shows whole or is cut with an
// ellipsis and given whole as the selector's title, nothing sticks out
// sideways, and Hold, Pay Cash, Clear and the selected line stay in view.
// Then the other screens at the smallest and the commonest size: the sale's
// receipt scrolled to its end, the register's shift history, the list pages
// beside their scroll bar and the back office's transaction receipt.
// Screenshots land in artifacts/window/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startSimServer } from '../page/support/processes.mjs';
import { brokenTexts, fitProblems, textProblems } from '../page/support/layout.mjs';
import { startDesktop } from './support/desktop.mjs';
import { clearScreenshots, saveScreenshot } from './support/artifacts.mjs';
import { counterPage } from './support/counter.mjs';
import { Keys } from './support/webdriver.mjs';

const sizes = [[960, 640], [1024, 700], [1280, 720], [1366, 768], [1440, 900], [1920, 1080]];
const longCustomer = 'Maximiliana Oyelaran-Castellanos de la Fuente';
// A real shop's shelves: the amounts as the engine writes them, the tax
// included in the price a customer pays.
const shopProducts = [
  { name: 'Organic Fair-Trade Colombian Single-Origin Whole Bean Coffee, Dark Roast, 1 kg Resealable Valve Bag',
    sku: 'SUP-ACME-000123-BLUE-XL-2', unit_price: '11223.3364', tax_rate: '10.0000', item_tax: '1122.3336', unit_price_inc_tax: '12345.6700' },
  { name: 'Loose Basmati Rice by Weight', sku: 'WHL-GLOBEX-0004567-GRN-XXL-10', unit: 'kg', allow_decimal: true,
    unit_price: '3.4900', tax_rate: '0.0000', item_tax: '0.0000', unit_price_inc_tax: '3.4900', quantity: '12.5' },
  { name: 'Espresso Machine ProBarista 3000 Dual Boiler', sku: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123',
    unit_price: '1028.7500', tax_rate: '20.0000', item_tax: '205.7500', unit_price_inc_tax: '1234.5000' },
];

let desktop;
let sim;
const drivers = {};
let session;
before(async () => {
  await clearScreenshots('layout-');
  desktop = await startDesktop({ screen: [1920, 1080] });
  sim = await startSimServer();
  for (const { quantity, ...members } of shopProducts) {
    await sim.control('item', { group: 'products', members: { ...members, variation: 'DUMMY', enable_stock: false } });
  }
  await sim.control('item', { group: 'customers', id: 2, members: { name: longCustomer } });
  drivers.light = await desktop.startDriver();
  // WebKitGTK answers prefers-color-scheme from the GTK theme.
  drivers.dark = await desktop.startDriver({ GTK_THEME: 'Adwaita:dark' });
});
after(async () => {
  if (session) await session.delete().catch(() => {});
  session = null;
  await sim?.stop();
  await desktop?.stop();
});

const { messageIs, idle, settled, openCounter, openRegister } = counterPage(() => session, 'layout');

// Once authorized, the page goes to Home by itself, once: a page opened
// before that would be left again.
const startedAtHome = () => session.waitFor('return data.authorized === true && currentPage === "home";', { what: 'the start-up switch to Home' });

async function enroll() {
  await session.fill('#server', sim.origin);
  await session.fill('#deviceName', 'Counter 01');
  await session.click('#enroll');
  await messageIs('Sign in and register this device in your browser, then select Register Device & Initial Sync.');
  const approved = await fetch(await desktop.lastOpened(),
    { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: '' });
  assert.match(await approved.text(), /is approved/);
  await session.click('#finish');
  await messageIs('Counter connected. Your workspace is ready.');
  await startedAtHome();
  await idle();
  await openRegister('100');
}

// The shop's products and two of the catalogue's, scanned by their SKUs;
// the rice weighed, its quantity typed over the old one (clearing the field
// first would leave it empty, which saves, and is refused, at once).
async function fillBasket() {
  const scanned = [...shopProducts, (await sim.read('item?group=products&id=1')).item, (await sim.read('item?group=products&id=2')).item];
  for (const [index, { sku }] of scanned.entries()) {
    await session.fill('#search', sku);
    await (await session.find('#search')).type(Keys.Enter);
    await session.waitFor('return lines.length === arguments[0];', { args: [index + 1], what: `line ${index + 1}` });
    await settled();
  }
  for (const [index, { quantity }] of scanned.entries()) {
    if (!quantity) continue;
    await (await session.find(`[data-qty="${index}"]`)).type(Keys.Backspace + quantity + Keys.Enter);
    await session.waitFor('return lines[arguments[0]].quantity === arguments[1];', { args: [index, quantity], what: `${quantity} of line ${index + 1}` });
    await settled();
  }
  const wide = await session.execute('return money(String(draft.total));');
  assert.match(wide, /\d{2},?\d{3}\./, `a total in five figures: ${wide}`);
}

async function clearBasket() {
  await session.click('#cancel');
  await session.waitFor('return lines.length === 0 && draft === null;', { what: 'the basket cleared' });
  await settled();
}

async function chooseCustomer(name) {
  await session.click('#findCustomer');
  await session.fill('#customerSearch', name.split(' ')[0]);
  await session.waitFor('return customerResults.length === 1 && customerResults[0].name === arguments[0];',
    { args: [name], what: `${name} among the customers` });
  await session.click('#customerResults [data-customer="0"]');
  await session.waitFor('return !document.getElementById("customerDialog").open && draft.customer_id === 2;', { what: 'the customer chosen' });
  await settled();
}

for (const scheme of ['light', 'dark']) {
  test(`the basket at the sizes of a counter, ${scheme}`, async t => {
    session = await desktop.launch(drivers[scheme]);
    // The first page load starts WebKit's processes: well over half a minute on a loaded machine.
    await session.waitFor('return typeof data !== "undefined" && data.authorized !== undefined;', { what: 'the page to start', timeout: 120000 });
    assert.equal(await session.execute('return matchMedia("(prefers-color-scheme: dark)").matches;'), scheme === 'dark');
    const restarted = await session.execute('return data.authorized;');
    if (restarted) await startedAtHome();
    else await enroll();
    await idle();
    await openCounter();
    if (restarted) {
      // A restart brings back the sale that was on the screen: the basket
      // of the run before. It is cleared to be filled again.
      assert.equal(await session.execute('return lines.length;'), 5);
      await clearBasket();
    }
    await fillBasket();
    if (scheme === 'dark') await chooseCustomer(longCustomer);
    for (const [width, height] of sizes) {
      await session.command('POST', '/window/rect', { width, height });
      await session.waitFor('return innerWidth === arguments[0] && innerHeight === arguments[1];',
        { args: [width, height], what: `a ${width} x ${height} window` });
      for (const mode of ['touch', 'fast']) {
        await t.test(`${mode} at ${width} x ${height}`, async () => {
          await session.click(`#${mode}Mode`);
          await session.waitFor('return mode === arguments[0];', { args: [mode], what: `${mode} mode` });
          // Painted: the screenshot shows the layout that is measured.
          await session.execute('await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));');
          const size = await saveScreenshot(`layout-${mode}-${width}x${height}-${scheme}`, await session.screenshot());
          assert.deepEqual(size, [width, height]);
          assert.deepEqual(await session.execute(`return (${textProblems})();`), []);
          assert.deepEqual(await session.execute(`return (${brokenTexts})();`), []);
          assert.deepEqual((await session.execute(`return (${fitProblems})();`)).problems, []);
        });
      }
    }
    await desktop.quit(session, drivers[scheme]);
    session = null;
  });
}

// Where the text of `selector` ends when its scroll box is scrolled to its
// end: its last line whole inside that box, the dialog and the window, and
// the last line of each table that scrolls sideways inside it clear of the
// scroll bar drawn over the table's bottom edge (`bar` px high).
function lastLineProblems(selector, bar) {
  const problems = [];
  const box = document.querySelector(selector);
  box.scrollTop = box.scrollHeight;
  // The lowest box of the element's text (its elements' own boxes left out).
  const lastLine = element => {
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let last = null;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        if (rect.width > 0 && rect.height > 0 && (!last || rect.bottom > last.bottom)) last = rect;
      }
    }
    return last;
  };
  const frame = box.getBoundingClientRect();
  const dialog = box.closest('dialog').getBoundingClientRect();
  const bottom = Math.min(frame.top + box.clientTop + box.clientHeight, dialog.bottom, innerHeight);
  const last = lastLine(box);
  if (last.bottom > bottom + 0.5) problems.push('the last line ends at ' + Math.round(last.bottom) + ' px, below ' + Math.round(bottom) + ' px');
  for (const scroller of box.querySelectorAll('*')) {
    const style = getComputedStyle(scroller);
    if (!/auto|scroll/.test(style.overflowX) || scroller.scrollWidth <= scroller.clientWidth) continue;
    const overlaid = scroller.offsetHeight - scroller.clientHeight - parseFloat(style.borderTopWidth) - parseFloat(style.borderBottomWidth) < 1;
    const edge = scroller.getBoundingClientRect().top + scroller.clientTop + scroller.clientHeight - (overlaid ? bar : 0);
    const end = lastLine(scroller);
    if (end && end.bottom > edge + 0.5) {
      problems.push('the last line of a table that scrolls sideways ends at ' + Math.round(end.bottom) + ' px, under its scroll bar from ' + Math.round(edge) + ' px');
    }
  }
  return problems;
}

// Buttons and fields that must be whole: inside the window, the scroll box
// they sit in (at its start), and off the strip at its right edge that a
// scroll bar drawn over the content covers (as WebKit's overlay scroll bars
// are). Answers the problems found.
function coveredControls(selector, bar) {
  const problems = [];
  // A page too short to scroll yet is made to: its bar must find room too.
  const spacers = [...document.querySelectorAll('.list-page')]
    .filter(page => page.getClientRects().length > 0 && page.scrollHeight <= page.clientHeight)
    .map(page => {
      const spacer = document.createElement('div');
      spacer.style.height = page.clientHeight + 'px';
      page.append(spacer);
      return spacer;
    });
  for (const element of document.querySelectorAll(selector)) {
    if (element.getClientRects().length === 0) continue;
    const box = element.getBoundingClientRect();
    const name = (element.id ? '#' + element.id : element.tagName.toLowerCase()) + ' "' + (element.textContent.trim() || element.placeholder) + '"';
    if (box.left < 0 || box.right > innerWidth) problems.push(name + ' is out of the window');
    for (let holder = element.parentElement; holder; holder = holder.parentElement) {
      const style = getComputedStyle(holder);
      if (!/auto|scroll|hidden/.test(style.overflowX + style.overflowY)) continue;
      holder.scrollLeft = 0;
      const frame = holder.getBoundingClientRect();
      const right = frame.left + holder.clientLeft + holder.clientWidth;
      // A scroll bar that takes room of its own leaves the content beside it.
      const overlaid = holder.scrollHeight > holder.clientHeight && holder.offsetWidth - holder.clientWidth -
        parseFloat(style.borderLeftWidth) - parseFloat(style.borderRightWidth) < 1;
      const after = element.getBoundingClientRect();
      if (after.left < frame.left + holder.clientLeft - 0.5 || after.right > right + 0.5) {
        problems.push(name + ' is cut by ' + (holder.id ? '#' + holder.id : holder.className || holder.tagName) +
          ' (' + Math.round(after.left) + ' to ' + Math.round(after.right) + ' px, room to ' + Math.round(right) + ' px)');
      } else if (overlaid && after.right > right - bar) {
        problems.push(name + ' lies under the scroll bar of ' + (holder.id ? '#' + holder.id : holder.className || holder.tagName) +
          ' (its right edge at ' + Math.round(after.right) + ' px, the bar from ' + Math.round(right - bar) + ' px)');
      }
    }
  }
  for (const spacer of spacers) spacer.remove();
  return problems;
}

test('the other screens at the smallest and the commonest size', async t => {
  session = await desktop.launch(drivers.light);
  await session.waitFor('return typeof data !== "undefined" && data.authorized === true;', { what: 'the page to start', timeout: 120000 });
  await startedAtHome();
  await idle();
  const resize = async (width, height) => {
    await session.command('POST', '/window/rect', { width, height });
    await session.waitFor('return innerWidth === arguments[0] && innerHeight === arguments[1];',
      { args: [width, height], what: `a ${width} x ${height} window` });
  };
  const painted = () => session.execute('await new Promise(resolve => requestAnimationFrame(() => requestAnimationFrame(resolve)));');
  const shoot = async name => {
    await painted();
    await saveScreenshot(`layout-${name}`, await session.screenshot());
  };
  // Held sales and the local receipts are reached from the Sell page.
  const showPage = async page => {
    const fromSell = ['held', 'receipts'].includes(page);
    await session.click(`#navigation [data-page=${fromSell ? 'sell' : page}]`);
    if (fromSell) await session.click(`#sell [data-go=${page}]`);
    await session.waitFor('return currentPage === arguments[0];', { args: [page], what: `the ${page} page` });
  };
  const closeReceipt = async () => {
    await session.click('#receiptClose');
    await session.waitFor('return !document.getElementById("receiptDialog").open;', { what: 'the receipt closed' });
  };
  // The width of the scroll bar WebKit draws over a scroll box's content.
  const bar = 16;
  // Each check starts with no dialog open, whatever the one before left.
  const check = (name, body) => t.test(name, async () => {
    await session.execute('for (const dialog of document.querySelectorAll("dialog[open]")) dialog.close();');
    await body();
  });
  for (const [width, height] of [[960, 640], [1366, 768]]) {
    await resize(width, height);
    await check(`the sale's receipt ends with a whole line at ${width} x ${height}`, async () => {
      await openCounter();
      // The basket the test before left on the screen comes back with the restart.
      if (await session.execute('return lines.length;')) await clearBasket();
      await session.click('#fastMode');
      for (const { sku } of shopProducts) {
        await session.fill('#search', sku);
        await (await session.find('#search')).type(Keys.Enter);
        await settled();
      }
      await session.waitFor('return lines.length === arguments[0];', { args: [shopProducts.length], what: 'the basket' });
      await session.fill('#cash', '20000');
      await session.click('#pay');
      await session.waitFor('return document.getElementById("receiptDialog").open;', { what: 'the receipt' });
      await shoot(`receipt-${width}x${height}`);
      const problems = await session.execute(`return (${lastLineProblems})('#receipt', arguments[0]);`, bar);
      await shoot(`receipt-end-${width}x${height}`);
      assert.deepEqual(problems, []);
      assert.deepEqual(await session.execute(`return (${brokenTexts})();`), []);
      await closeReceipt();
    });
    await check(`the register's shift history and its Print shift at ${width} x ${height}`, async () => {
      await showPage('reports');
      await session.waitFor('return document.querySelector("[data-register-print]") !== null;', { what: 'the shift history' });
      await session.execute('document.querySelector("[data-register-print]").scrollIntoView({ block: "center" });');
      await shoot(`register-${width}x${height}`);
      assert.deepEqual(await session.execute(`return (${coveredControls})(arguments[0], arguments[1]);`,
        '[data-register-print], #registerPageAction', bar), []);
      assert.deepEqual(await session.execute(`return (${brokenTexts})('[data-register-print]');`), []);
    });
    await check(`the shift's receipt ends with a whole line at ${width} x ${height}`, async () => {
      // Clicked from the page: the check before shows whether a cashier can.
      await session.execute('document.querySelector("[data-register-print]").click();');
      await session.waitFor('return document.getElementById("receiptDialog").open && document.querySelector("#receipt .erp-table") !== null;',
        { what: "the shift's receipt" });
      await shoot(`shift-receipt-${width}x${height}`);
      const problems = await session.execute(`return (${lastLineProblems})('#receipt', arguments[0]);`, bar);
      await shoot(`shift-receipt-end-${width}x${height}`);
      assert.deepEqual(problems, []);
      assert.deepEqual(await session.execute(`return (${brokenTexts})('#receipt .erp-table th, #receipt .erp-table td');`), []);
      await closeReceipt();
    });
    // Each page scrolled to its top, the bar drawn beside the heading's controls.
    for (const [page, controls] of [['center', '#syncPage'], ['held', '#heldSearch'], ['receipts', '#receiptSearch'],
      ['sell', '#sell [data-reload], #sell input']]) {
      await check(`the ${page} page's controls clear of its scroll bar at ${width} x ${height}`, async () => {
        await showPage(page);
        await session.waitFor('return document.querySelector(arguments[0]) !== null;', { args: [controls], what: `${controls} on ${page}` });
        await idle();
        await shoot(`${page}-${width}x${height}`);
        assert.deepEqual(await session.execute(`return (${coveredControls})(arguments[0], arguments[1]);`, controls, bar), []);
      });
    }
    await check(`the transaction receipt's table at ${width} x ${height}`, async () => {
      await showPage('sell');
      await session.waitFor('return document.querySelector("#sell [data-canonical-print]") !== null;', { what: 'the sales list' });
      await session.click('#sell [data-canonical-print]');
      await session.waitFor('return document.getElementById("receiptDialog").open && document.querySelector("#receipt .erp-table") !== null;',
        { what: 'the transaction receipt' });
      await shoot(`transaction-receipt-${width}x${height}`);
      assert.deepEqual(await session.execute(`return (${brokenTexts})('#receipt .erp-table th, #receipt .erp-table td');`), []);
      const problems = await session.execute(`return (${lastLineProblems})('#receipt', arguments[0]);`, bar);
      await shoot(`transaction-receipt-end-${width}x${height}`);
      assert.deepEqual(problems, []);
      await closeReceipt();
    });
  }
  await desktop.quit(session, drivers.light);
  session = null;
});
