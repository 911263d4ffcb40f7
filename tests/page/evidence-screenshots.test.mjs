// Screenshots of the back office's evidence screens at 1366 x 768 in both
// colour schemes: the sync center's evidence list, the saved operation, the
// review of a rejected command beside the server's values and after its
// acknowledgement, a party and its statement, a submitted count, the shift
// history and the prints of a shift and of a server receipt, written to
// tests/page/screenshots/ for a person to look at.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { evidenceRules, evidenceScreens } from './support/evidence.mjs';

const shared = sharedHostAndBrowser();

describe('evidence screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, open] of evidenceScreens) {
      test(`${name} (${colorScheme})`, async () => {
        const options = { rules: evidenceRules(), clock: true, colorScheme, viewport: { width: 1366, height: 768 } };
        await withPage(shared.browser, shared.host.origin, options, async session => {
          const { page, script } = session;
          await script.waitUntilSettled('state');
          await page.waitForFunction(() => data.authorized === true);
          await open(session);
          await script.waitUntilSettled('workspace_read');
          await page.mouse.move(1, 760);
          const overflow = await page.evaluate(() => ({
            page: document.documentElement.scrollWidth > innerWidth,
            // Buttons of the dialogs and the panels keep to one line.
            wrapped: [...document.querySelectorAll('dialog[open] button, #erpSync button, #erpRegister button')]
              .filter(e => e.offsetParent !== null && e.getClientRects().length === 1 && e.scrollWidth > e.clientWidth + 1)
              .map(e => e.textContent.trim().slice(0, 40)),
          }));
          assert.deepEqual(overflow, { page: false, wrapped: [] }, 'nothing sticks out');
          await screenshot(page, `${name}-${colorScheme}`);
        });
      });
    }
  }
});
