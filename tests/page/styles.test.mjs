// The style sheet's promises to the scripts: hidden always wins, both colour
// schemes, the breakpoints, and the print rule that shows the receipt alone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized } from './support/snapshots.mjs';

const shared = sharedHostAndBrowser();
const open = (options, body) => withPage(shared.browser, shared.host.origin,
  { rules: { state: { ok: authorized() } }, clock: true, ...options }, async session => {
    await session.script.waitUntilSettled('state');
    await session.page.waitForFunction(() => data.authorized === true);
    await body(session);
  });

const display = (page, selector) => page.evaluate(s => getComputedStyle(document.querySelector(s)).display, selector);

describe('hidden always wins', () => {
  test('over class rules, also inside the back-office fields', async () => {
    await open({}, async ({ page }) => {
      const seen = await page.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend',
          '<div class="erp-fields" id="probeFields"><label id="probeLabel" hidden>Amount<input></label></div>' +
          '<p class="modal-message" id="probeAlert" hidden>x</p><div class="metrics" id="probeMetrics" hidden></div>');
        const renewal = document.getElementById('renewal');
        renewal.hidden = true;
        const hiddenRenewal = getComputedStyle(renewal).display;
        renewal.hidden = false;
        const shownRenewal = getComputedStyle(renewal).display;
        const out = ['probeLabel', 'probeAlert', 'probeMetrics'].map(id => getComputedStyle(document.getElementById(id)).display);
        document.getElementById('probeFields').remove();
        document.getElementById('probeAlert').remove();
        document.getElementById('probeMetrics').remove();
        renewal.hidden = true;
        return { hiddenRenewal, shownRenewal, out, closeRegister: getComputedStyle(document.getElementById('closeRegister')).display };
      });
      assert.equal(seen.hiddenRenewal, 'none');
      assert.equal(seen.shownRenewal, 'flex');
      assert.deepEqual(seen.out, ['none', 'none', 'none']);
      assert.equal(seen.closeRegister, 'none');
    });
  });
});

describe('colour schemes', () => {
  const schemes = [
    ['light', { root: 'rgb(23, 59, 52)', background: 'rgb(243, 247, 245)', primary: 'rgb(8, 127, 112)', surface: 'rgb(255, 255, 255)' }],
    ['dark', { root: 'rgb(228, 241, 236)', background: 'rgb(16, 28, 24)', primary: 'rgb(83, 211, 185)', surface: 'rgb(27, 43, 36)' }],
  ];
  for (const [colorScheme, expected] of schemes) {
    test(`${colorScheme}: colours, and the receipt stays black on white`, async () => {
      await open({ colorScheme }, async ({ page }) => {
        const seen = await page.evaluate(() => {
          const style = e => getComputedStyle(typeof e === 'string' ? document.querySelector(e) : e);
          document.getElementById('receipt').innerHTML = '<h2>Shop</h2><p>Reference: A1</p>';
          return {
            root: style(document.documentElement).color,
            background: style(document.documentElement).backgroundColor,
            primary: style('#syncPage').backgroundColor,
            surface: style('.topbar').backgroundColor,
            receipt: [style('#receipt').color, style('#receipt').backgroundColor, style('#receipt p').color],
          };
        });
        assert.equal(seen.root, expected.root);
        assert.equal(seen.background, expected.background);
        assert.equal(seen.primary, expected.primary);
        assert.equal(seen.surface, expected.surface);
        assert.deepEqual(seen.receipt, ['rgb(17, 17, 17)', 'rgb(255, 255, 255)', 'rgb(34, 34, 34)']);
      });
    });
  }
});

describe('breakpoints', () => {
  test('at 1150 px the operator block goes and the basket narrows to 340 px', async () => {
    await open({ viewport: { width: 1150, height: 768 } }, async ({ page }) => {
      assert.equal(await display(page, '.operator'), 'none');
      const basket = await page.evaluate(() => document.querySelector('.basket').getBoundingClientRect().width);
      assert.equal(basket, 340);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.rail')).width), '150px');
    });
  });

  test('at 1366 px both stay; fast mode swaps the columns', async () => {
    await open({ viewport: { width: 1366, height: 768 } }, async ({ page }) => {
      assert.notEqual(await display(page, '.operator'), 'none');
      assert.equal(await page.evaluate(() => document.querySelector('.basket').getBoundingClientRect().width), 376);
      await page.evaluate(() => {
        document.getElementById('pos').classList.add('fast');
        document.getElementById('lines').innerHTML = '<div class="qty-controls"><button>−</button><input type="number" value="1" aria-label="Quantity for Product 1"><button>+</button></div>';
      });
      assert.equal(await page.evaluate(() => document.querySelector('.catalog').getBoundingClientRect().width), 275);
      assert.equal(await display(page, '.qty-controls button'), 'none');
      assert.notEqual(await display(page, '#shortcuts'), 'none');
    });
  });

  // The compact rules of short windows reach a whole 1366 x 768 screen;
  // a taller window keeps the Parts' sizes (its top bar at least 64 px high
  // up to 800 px, 74 px above).
  for (const [height, topbar, compact] of [[768, '50px', true], [769, '64px', false], [800, '64px', false], [801, '74px', false]]) {
    test(`at 1366 x ${height} the ${compact ? 'compact' : 'Parts\''} sizes hold`, async () => {
      await open({ viewport: { width: 1366, height } }, async ({ page }) => {
        const seen = await page.evaluate(() => ({
          topbar: getComputedStyle(document.querySelector('.topbar')).minHeight,
          caption: getComputedStyle(document.querySelector('.customer-label label')).fontSize,
        }));
        assert.deepEqual(seen, { topbar, caption: compact ? '0px' : '12px' });
      });
    });
  }

  test('above 1450 px fast mode keeps the quantity buttons and a 330 px catalog', async () => {
    await open({ viewport: { width: 1600, height: 900 } }, async ({ page }) => {
      await page.evaluate(() => {
        document.getElementById('pos').classList.add('fast');
        document.getElementById('lines').innerHTML = '<div class="qty-controls"><button>−</button><input type="number" value="1" aria-label="Quantity for Product 1"><button>+</button></div>';
      });
      assert.equal(await page.evaluate(() => document.querySelector('.catalog').getBoundingClientRect().width), 330);
      assert.notEqual(await display(page, '.qty-controls button'), 'none');
      await page.evaluate(() => document.getElementById('pos').classList.remove('fast'));
      assert.equal(await display(page, '#shortcuts'), 'none');
    });
  });
});

describe('the receipt dialog', () => {
  test('a long receipt opens at its heading with Print in view; amounts stay on one line', async () => {
    await open({ viewport: { width: 1366, height: 768 } }, async ({ page }) => {
      const seen = await page.evaluate(() => {
        const rows = Array.from({ length: 14 }, (_, i) =>
          '<tr><td>Harbour Espresso Beans Single Origin ' + i + '<br>1 pcs × 15.1200</td><td>EUR 1,014.5861</td></tr>').join('');
        document.getElementById('receipt').innerHTML = '<h2>Harbor Fresh Market</h2><table><tbody>' + rows + '</tbody></table><h2>Total: EUR 1.00</h2>';
        document.getElementById('receiptDialog').showModal();
        const dialog = document.getElementById('receiptDialog').getBoundingClientRect();
        const heading = document.querySelector('#receipt h2').getBoundingClientRect();
        const print = document.getElementById('print').getBoundingClientRect();
        const amount = document.querySelector('#receipt td:last-child');
        const lineBoxes = element => {
          const range = document.createRange();
          range.selectNodeContents(element);
          return new Set([...range.getClientRects()].map(r => Math.round(r.top))).size;
        };
        return {
          focused: document.activeElement.id,
          heading: heading.top >= dialog.top && heading.bottom <= dialog.bottom,
          print: print.top >= dialog.top && print.bottom <= dialog.bottom,
          amountLines: lineBoxes(amount),
        };
      });
      assert.equal(seen.focused, 'print');
      assert.equal(seen.heading, true, 'the heading shows');
      assert.equal(seen.print, true, 'the Print button shows');
      assert.equal(seen.amountLines, 1, 'the amount stays on one line');
    });
  });
});

describe("a server record's table on the receipt", () => {
  // Twelve columns as the back office's transaction receipt has them.
  const record = () => {
    const keys = ['accepted_at', 'cash_received', 'change', 'created_at', 'customer_id', 'final_invoice_url',
      'invoice_no', 'offline_reference', 'register_session_uuid', 'server_id', 'total', 'status'];
    const values = ['2026-12-18T05:57:00+00:00', '1440.0000', '21.8750', '2026-12-18T05:57:00.432187184+00:00', '1',
      'http://127.0.0.1:59871/continuity/invoices/a925e1c4-4225-4d05-832a-9518570ab403', 'INV-000001',
      'OFF-57D1668A-000001', '092cc7fe-bda2-48f5-b3db-e1d18bb31272', '1358', '13583.6600', 'Synced to the server'];
    const cells = values.map(v => v.length > 20 ? `<td class="long-text${/\s/.test(v) ? '' : ' one-word'}">${v}</td>` : `<td>${v}</td>`);
    document.getElementById('receipt').innerHTML = '<h2>Ledora transaction receipt</h2><div class="table-scroll" tabindex="0"><table class="erp-table"><thead><tr>' +
      keys.map(k => `<th>${k.replace(/_/g, ' ')}</th>`).join('') + '</tr></thead><tbody><tr>' + cells.join('') + '</tr></tbody></table></div>';
    document.getElementById('receiptDialog').showModal();
  };
  const measure = () => {
    const scroller = document.querySelector('#receipt .table-scroll');
    const lines = element => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set([...range.getClientRects()].filter(r => r.width > 0).map(r => Math.round(r.top))).size;
    };
    return {
      scrolls: scroller.scrollWidth > scroller.clientWidth + 1,
      wider: document.querySelector('#receipt table').getBoundingClientRect().width - document.getElementById('receipt').getBoundingClientRect().width,
      broken: [...document.querySelectorAll('#receipt th, #receipt td:not(.long-text), #receipt td.one-word')].filter(e => lines(e) > 1).map(e => e.textContent),
    };
  };
  test('on screen it scrolls inside the receipt, its headers, amounts, times and ids whole', async () => {
    await open({ viewport: { width: 960, height: 640 } }, async ({ page }) => {
      await page.evaluate(record);
      const seen = await page.evaluate(measure);
      assert.equal(seen.scrolls, true);
      assert.deepEqual(seen.broken, []);
    });
  });
  test('printed, it wraps within the 80 mm roll', async () => {
    await open({}, async ({ page }) => {
      await page.evaluate(record);
      await page.emulateMedia({ media: 'print' });
      const seen = await page.evaluate(measure);
      await page.emulateMedia({ media: 'screen' });
      assert.equal(seen.scrolls, false);
      assert.ok(seen.wider <= 0.5, `the table is ${seen.wider} px wider than the receipt`);
    });
  });
});

describe('printing', () => {
  for (const [name, other] of [['the point-of-sale page', null], ['the register dialog', 'registerDialog'], ['a dialog added later', 'erpProbe']]) {
    test(`prints only the receipt, 80 mm wide, over ${name}`, async () => {
      await open({ colorScheme: 'dark' }, async ({ page }) => {
        await page.evaluate(id => {
          document.getElementById('receipt').innerHTML = '<h2>Harbor Fresh Market</h2><p>Reference: A1</p>';
          if (id === 'erpProbe') document.body.insertAdjacentHTML('beforeend', '<dialog id="erpProbe"><p>Back office</p></dialog>');
          if (id) document.getElementById(id).showModal();
          const receipt = document.getElementById('receiptDialog');
          if (!id) receipt.showModal();
          message('Cash sale saved. Provisional receipt ready.');
        }, other);
        await page.emulateMedia({ media: 'print' });
        const seen = await page.evaluate(() => {
          const visible = [...document.body.children]
            .filter(e => e.tagName !== 'SCRIPT' && getComputedStyle(e).display !== 'none')
            .map(e => e.id || e.className);
          const dialog = document.getElementById('receiptDialog');
          const inside = [...dialog.children].filter(e => getComputedStyle(e).display !== 'none').map(e => e.id || e.className);
          const style = getComputedStyle(dialog);
          const box = dialog.getBoundingClientRect();
          const article = document.getElementById('receipt').getBoundingClientRect();
          return {
            visible,
            inside,
            width: box.width,
            corner: [box.left, box.top + scrollY],
            extra: box.height - article.height,
            position: style.position,
            chrome: [style.borderTopWidth, style.paddingTop, style.boxShadow, style.color, style.backgroundColor],
            receipt: [getComputedStyle(document.getElementById('receipt')).paddingTop, getComputedStyle(document.getElementById('receipt')).color],
          };
        });
        await page.emulateMedia({ media: 'screen' });
        assert.deepEqual(seen.visible, ['receiptDialog']);
        assert.deepEqual(seen.inside, ['receipt']);
        assert.ok(Math.abs(seen.width - 80 * 96 / 25.4) < 1, `width ${seen.width}`);
        assert.deepEqual(seen.chrome, ['0px', '0px', 'none', 'rgb(0, 0, 0)', 'rgb(255, 255, 255)']);
        // A static block, or from the top left corner while modal; as high as the receipt.
        assert.ok(seen.position === 'static' || seen.position === 'absolute', seen.position);
        assert.deepEqual(seen.corner, [0, 0]);
        assert.ok(seen.extra >= 0 && seen.extra < 16, `the dialog is ${seen.extra}px higher than the receipt`);
        assert.deepEqual(seen.receipt, ['0px', 'rgb(17, 17, 17)']);
      });
    });
  }
});
