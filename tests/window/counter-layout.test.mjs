// The counter's basket as the real window (WebKitGTK) lays it out, at the
// window sizes of a counter from 960 x 640 to 1920 x 1080, in touch and
// fast mode, in the light and the dark scheme: five lines against the
// simulated server's catalogue, one with a name long enough to wrap and one
// whose total runs to four figures, and the walk-in customer (light) or a
// customer with a long name (dark). WebKit breaks a table's text and sizes
// its controls its own way, so Chromium's layout of the same page proves
// nothing here. No amount or SKU goes over two lines, each total's amount
// stays on its caption's line, the customer's name shows whole or is cut
// with an ellipsis and given whole as the selector's title, nothing sticks
// out sideways, and Hold, Pay Cash, Clear and the selected line stay in
// view. Screenshots land in artifacts/window/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startSimServer } from '../page/support/processes.mjs';
import { fitProblems, textProblems } from '../page/support/layout.mjs';
import { startDesktop } from './support/desktop.mjs';
import { clearScreenshots, saveScreenshot } from './support/artifacts.mjs';
import { counterPage } from './support/counter.mjs';
import { Keys } from './support/webdriver.mjs';

const sizes = [[960, 640], [1024, 700], [1280, 720], [1366, 768], [1440, 900], [1920, 1080]];
const longName = 'Classic Envelopes Recycled Kraft C5 Self-Seal, Pack of Fifty';
const longCustomer = 'Maximiliana Oyelaran-Castellanos de la Fuente';

let desktop;
let sim;
const drivers = {};
let session;
before(async () => {
  await clearScreenshots('layout-');
  desktop = await startDesktop({ screen: [1920, 1080] });
  sim = await startSimServer();
  await sim.control('item', { group: 'products', id: 2, members: { name: longName } });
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

// Products 1 to 5 scanned by their SKUs; the fourth then sold five times,
// for a line total in four figures.
async function fillBasket() {
  for (let id = 1; id <= 5; id += 1) {
    const { sku } = (await sim.read(`item?group=products&id=${id}`)).item;
    await session.fill('#search', sku);
    await (await session.find('#search')).type(Keys.Enter);
    await session.waitFor('return lines.length === arguments[0];', { args: [id], what: `line ${id}` });
    await settled();
  }
  // Typed over the old quantity: clearing the field first would leave it
  // empty, which saves (and is refused) at once.
  await (await session.find('[data-qty="3"]')).type(Keys.Backspace + '5' + Keys.Enter);
  await session.waitFor('return lines[3].quantity === "5";', { what: 'five of the fourth product' });
  await settled();
  const wide = await session.execute('return money(String(Number(lines[3].quantity) * Number(lines[3].unit_price_inc_tax)));');
  assert.match(wide, /\d,?\d{3}\./, `a line total in four figures: ${wide}`);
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
      await session.click('#cancel');
      await session.waitFor('return lines.length === 0 && draft === null;', { what: 'the basket cleared' });
      await settled();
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
          assert.deepEqual((await session.execute(`return (${fitProblems})();`)).problems, []);
        });
      }
    }
    await desktop.quit(session, drivers[scheme]);
    session = null;
  });
}
