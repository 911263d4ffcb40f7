// The page document as served, before the engine has answered: structure,
// initial texts and visibility, input constraints, the policy's demands,
// the logo, and the frozen hardware description.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { createHash } from 'node:crypto';
import { repoRoot } from './support/processes.mjs';
import { withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';

const shared = sharedHostAndBrowser();

// `state` never answers: the page stays as the document was served.
const waiting = { rules: { state: 'hold' } };

describe('document as served', () => {
  test('initial visibility, texts and the current page', async () => {
    await withPage(shared.browser, shared.host.origin, waiting, async ({ page }) => {
      const seen = await page.evaluate(async () => {
        // The document as served, before the back-office script replaced the
        // rail and added its pages and dialog.
        const served = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
        const shown = id => !document.getElementById(id).hidden;
        return {
          enrollment: shown('enrollment'),
          workspace: shown('workspace'),
          renewal: shown('renewal'),
          message: shown('message'),
          pages: [...document.querySelectorAll('.page')].filter(p => !p.hidden).map(p => p.id),
          current: [...served.querySelectorAll('#navigation [aria-current="page"]')].map(b => b.dataset.page),
          openDialogs: document.querySelectorAll('dialog[open]').length,
          dialogs: [...served.querySelectorAll('body > dialog')].map(d => d.id),
          texts: ['connection', 'pendingCount', 'railConnection', 'deviceLabel', 'businessLabel', 'locationLabel',
            'cashierLabel', 'topRegister', 'registerStatus', 'registerDetails', 'itemCount', 'total', 'discount',
            'subtotal', 'tax', 'change', 'cardStatus', 'heldCount', 'navPending']
            .map(id => [id, document.getElementById(id).textContent]),
          bodyOrder: [...served.body.children].map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className : '')),
        };
      });
      assert.equal(seen.enrollment, true);
      assert.equal(seen.workspace, false);
      assert.equal(seen.renewal, false);
      assert.equal(seen.message, false);
      assert.deepEqual(seen.pages, ['pos']);
      assert.deepEqual(seen.current, ['pos']);
      assert.equal(seen.openDialogs, 0);
      assert.deepEqual(seen.dialogs, ['receiptDialog', 'registerDialog', 'settingsDialog', 'customerDialog', 'priceDialog', 'discountDialog']);
      assert.deepEqual(Object.fromEntries(seen.texts), {
        connection: 'Welcome',
        pendingCount: 'Connect to get started',
        railConnection: 'Ready to connect',
        deviceLabel: 'Not connected',
        businessLabel: 'Ledora Desktop',
        locationLabel: 'Your counter, ready for the day',
        cashierLabel: 'Cashier workspace',
        topRegister: 'Register not opened',
        registerStatus: 'Counter not opened',
        registerDetails: 'Open your register while connected to begin.',
        itemCount: '0 items',
        total: '0.00',
        discount: '0.00',
        subtotal: '—',
        tax: '—',
        change: '—',
        cardStatus: 'External Card Terminal · Not configured',
        heldCount: '0',
        navPending: '0',
      });
      assert.deepEqual(seen.bodyOrder, [
        'aside.rail', 'div.app-shell', 'dialog#receiptDialog', 'dialog#registerDialog', 'dialog#settingsDialog',
        'dialog#customerDialog', 'dialog#priceDialog', 'dialog#discountDialog',
        'script', 'script', 'script', 'script',
      ]);
    });
  });

  test('rail, shell and pages carry their ids and classes in order', async () => {
    await withPage(shared.browser, shared.host.origin, waiting, async ({ page }) => {
      const seen = await page.evaluate(async () => {
        const served = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
        return {
        nav: [...served.querySelectorAll('#navigation > button')].map(b => [b.dataset.page, b.querySelector('span').textContent, b.textContent.replace(/\s+/g, ' ').trim()]),
        navLabel: document.getElementById('navigation').getAttribute('aria-label'),
        brand: (() => {
          const a = document.querySelector('.rail > a.brand');
          const img = a.querySelector('img.brand-mark');
          return [a.getAttribute('href'), a.getAttribute('aria-label'), img.getAttribute('src'), img.getAttribute('width'), img.getAttribute('height'), img.getAttribute('alt'), a.querySelector('strong').firstChild.textContent, a.querySelector('strong > small').textContent];
        })(),
        shell: [...document.querySelector('.app-shell').children].map(e => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + [...e.classList].join('.') : '')),
        workspace: [...served.getElementById('workspace').children].map(e => e.id + ':' + e.className),
        headings: [...served.querySelectorAll('.page h1, dialog h2')].map(h => h.textContent),
        sync: ['aria-label', 'title', 'class'].map(a => document.getElementById('sync').getAttribute(a)),
        filter: [...document.querySelectorAll('#syncFilter option')].map(o => [o.value, o.textContent]),
        scripts: [...document.querySelectorAll('script')].map(s => [s.getAttribute('src'), s.type, s.async, s.defer, s.parentElement.tagName]),
        head: [document.documentElement.lang, document.characterSet, document.title,
          document.querySelector('meta[name=viewport]').content,
          document.querySelector('link[rel=icon]').getAttribute('href'), document.querySelector('link[rel=icon]').type,
          document.querySelector('link[rel=stylesheet]').getAttribute('href')],
        };
      });
      assert.deepEqual(seen.nav, [
        ['pos', '▦', '▦POS'], ['held', '▤', '▤Held Sales 0'], ['reports', '▣', '▣Register'],
        ['receipts', '▧', '▧Receipts'], ['center', '↻', '↻Sync 0'],
      ]);
      assert.equal(seen.navLabel, 'Desktop workspace');
      assert.deepEqual(seen.brand, ['#', 'Ledora Desktop', 'ledora-mark.svg', '40', '40', '', 'Ledora', 'DESKTOP']);
      assert.deepEqual(seen.shell, ['header.topbar', 'p#message', 'section#renewal.renewal', 'section#enrollment.setup-card', 'main#workspace']);
      assert.deepEqual(seen.workspace, ['register:register-strip', 'pos:page pos-page', 'held:page list-page',
        'reports:page list-page', 'receipts:page list-page', 'center:page list-page']);
      assert.deepEqual(seen.headings, ['Point of sale', 'Held Sales', 'Register', 'Receipts', 'Sync Center',
        'Open Register', 'Device & connection', 'Find customer', 'Price', 'Discount']);
      assert.deepEqual(seen.sync, ['Sync now', 'Sync now', 'icon-button']);
      assert.deepEqual(seen.filter, [['', 'All activity'], ['PENDING', 'Waiting to sync'], ['SYNCED', 'Synchronized'],
        ['CONFLICT', 'Conflicts'], ['FAILED_REVIEW', 'Failed review']]);
      assert.deepEqual(seen.scripts, [
        ['hardware.js', '', false, false, 'BODY'], ['app.js', '', false, false, 'BODY'],
        ['workspace.js', '', false, false, 'BODY'], ['assistant.js', '', false, false, 'BODY'],
      ]);
      assert.deepEqual(seen.head, ['en', 'UTF-8', 'Ledora Desktop', 'width=device-width, initial-scale=1',
        'ledora-mark.svg', 'image/svg+xml', 'style.css']);
    });
  });

  test('input constraints', async () => {
    await withPage(shared.browser, shared.host.origin, waiting, async ({ page }) => {
      const fields = await page.evaluate(() => Object.fromEntries(
        ['server', 'deviceName', 'search', 'saleNotes', 'cash', 'registerCash', 'closeNote', 'newPrice', 'priceReason',
          'discountAmount', 'profileServer', 'customerSearch', 'heldSearch', 'receiptSearch']
          .map(id => {
            const e = document.getElementById(id);
            return [id, ['type', 'maxlength', 'min', 'step', 'placeholder', 'autocomplete', 'aria-label']
              .map(a => e.getAttribute(a))];
          })));
      assert.deepEqual(fields.deviceName.slice(0, 2), [null, '80']);
      assert.equal(fields.deviceName[4], 'Counter 01');
      assert.equal(fields.server[5], 'url');
      assert.match(fields.server[4], /^https:\/\//);
      assert.deepEqual(fields.saleNotes.slice(1, 2), ['2000']);
      assert.equal(fields.saleNotes[4], 'Optional receipt notes');
      assert.deepEqual(fields.closeNote.slice(1, 2), ['500']);
      assert.deepEqual(fields.priceReason.slice(1, 2), ['200']);
      for (const id of ['cash', 'registerCash']) assert.deepEqual(fields[id].slice(0, 5), ['number', null, '0', '0.01', '0.00'], id);
      for (const id of ['newPrice', 'discountAmount']) assert.deepEqual(fields[id].slice(0, 4), ['number', null, '0', '0.0001'], id);
      assert.equal(fields.profileServer[0], 'url');
      assert.match(fields.profileServer[4], /^https:\/\//);
      assert.deepEqual([fields.search[4], fields.search[5], fields.search[6]],
        ['Search products or scan barcode…', 'off', 'Search products or scan barcode']);
      assert.deepEqual([fields.customerSearch[4], fields.customerSearch[5], fields.customerSearch[6]],
        ['Name, mobile or customer code', 'off', 'Search customer']);
      assert.deepEqual([fields.heldSearch[4], fields.heldSearch[6]], ['Search customer or reference', 'Search held sales']);
      assert.deepEqual([fields.receiptSearch[4], fields.receiptSearch[6]], ['Search offline reference', 'Search receipts']);

      // The field stops at 80 characters.
      await page.fill('#deviceName', 'é'.repeat(90));
      await page.locator('#deviceName').pressSequentially('x');
      assert.equal((await page.inputValue('#deviceName')).length, 80);
    });
  });

  test('the document keeps the policy: no inline script, style or handler', async () => {
    const response = await fetch(shared.host.origin + '/index.html');
    const html = await response.text();
    const policy = response.headers.get('content-security-policy');
    assert.ok(policy, 'the page comes with its policy');
    assert.doesNotMatch(html, /<style/i);
    assert.doesNotMatch(html, /\sstyle\s*=/i);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    assert.doesNotMatch(html, /javascript:/i);
    for (const tag of html.match(/<script\b[^>]*>/gi)) assert.match(tag, /\ssrc="[a-z]+\.js"/);
    assert.doesNotMatch(html, /<script\b[^>]*>[^<]+<\/script>/i);
    assert.doesNotMatch(html, /https?:\/\/(?!ledora\.example\.com|other-ledora\.example\.com)/);
    assert.doesNotMatch(html, /<(iframe|object|embed|base)\b/i);

    // What is served is what the source folder holds, and every script is
    // admitted by its digest as well as by 'self'.
    const script = policy.split('; ').find(d => d.startsWith('script-src '));
    for (const name of ['index.html', 'style.css', 'hardware.js', 'app.js', 'workspace.js', 'assistant.js', 'ledora-mark.svg']) {
      const served = Buffer.from(await (await fetch(shared.host.origin + '/' + name)).arrayBuffer());
      const source = await readFile(path.join(repoRoot, 'src', name));
      assert.ok(served.equals(source), `${name} as served equals src/${name} (rebuild to embed the page)`);
      if (name.endsWith('.js')) {
        const digest = createHash('sha256').update(source).digest('base64');
        assert.ok(script.includes(`'sha256-${digest}'`), `${name} digest in script-src`);
      }
    }

    await withPage(shared.browser, shared.host.origin, waiting, async ({ page }) => {
      const inline = await page.evaluate(() => {
        const found = [];
        for (const element of document.querySelectorAll('*')) {
          for (const attribute of element.attributes) {
            if (/^on/i.test(attribute.name) || attribute.name === 'style') found.push(element.tagName + ' ' + attribute.name);
          }
        }
        return found;
      });
      assert.deepEqual(inline, []);
    });
  });

  test('the logo: a rounded square and the initial in two strokes', async () => {
    const text = await (await fetch(shared.host.origin + '/ledora-mark.svg')).text();
    await withPage(shared.browser, shared.host.origin, waiting, async ({ page }) => {
      const shape = await page.evaluate(source => {
        const svg = new DOMParser().parseFromString(source, 'image/svg+xml').documentElement;
        return {
          viewBox: svg.getAttribute('viewBox'),
          children: [...svg.children].map(c => [c.tagName, c.getAttribute('fill')]),
          rect: ['x', 'y', 'width', 'height', 'rx'].map(a => svg.querySelector('rect').getAttribute(a)),
          all: svg.querySelectorAll('*').length,
        };
      }, text);
      assert.equal(shape.viewBox, '0 0 64 64');
      assert.deepEqual(shape.children, [['rect', '#087f70'], ['path', '#fff'], ['path', '#a6f3d9']]);
      assert.deepEqual(shape.rect, [null, null, '64', '64', '16']);
      assert.equal(shape.all, 3);
      const brand = await page.evaluate(() => {
        const img = document.querySelector('.brand-mark');
        return img.complete && img.naturalWidth > 0;
      });
      assert.equal(brand, true);
    });
  });
});

describe('hardware description', () => {
  test('frozen, with a printer through the bridge and no cash drawer', async () => {
    await withPage(shared.browser, shared.host.origin, { rules: { state: 'hold', print_receipt: { ok: null } } }, async ({ page, script }) => {
      const seen = await page.evaluate(async () => {
        const h = window.ledoraHardware;
        const frozen = [h, h.barcodeScanner, h.receiptPrinter, h.cashDrawer].every(Object.isFrozen);
        let drawer;
        try {
          await h.cashDrawer.open();
        } catch (error) {
          drawer = [error instanceof Error, error.message];
        }
        window.ledoraHardware = null;
        return {
          frozen,
          still: window.ledoraHardware === h,
          scanner: { ...h.barcodeScanner },
          printer: h.receiptPrinter.transport,
          drawer,
          available: h.cashDrawer.available,
          printed: await h.receiptPrinter.print(),
        };
      });
      assert.equal(seen.frozen, true);
      assert.equal(seen.still, true);
      assert.deepEqual(seen.scanner, { transport: 'HID_KEYBOARD', terminator: 'Enter' });
      assert.equal(seen.printer, 'WINDOWS_PRINT_DIALOG');
      assert.deepEqual(seen.drawer, [true, 'No cash drawer integration is configured.']);
      assert.equal(seen.available, false);
      assert.equal(seen.printed, null);
      assert.deepEqual(await script.calls('print_receipt'), [{ cmd: 'print_receipt', args: {}, settled: true }]);
    });
  });
});

describe('before the first answer', () => {
  test('money formats without a currency, keys and timer do nothing', async () => {
    await withPage(shared.browser, shared.host.origin, { ...waiting, clock: true }, async ({ page, script }) => {
      const formatted = await page.evaluate(() => [money(5), ' ' + (5).toLocaleString(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 4 })]);
      assert.equal(formatted[0], formatted[1]);
      for (const key of ['F2', 'F3', 'F4', 'F6', 'F7', 'F8', 'F9']) await page.keyboard.press(key);
      await page.clock.runFor(31000);
      assert.deepEqual(await script.commands(), ['state']);
      assert.equal(await page.evaluate(() => currentPage), 'pos');
    });
  });
});
