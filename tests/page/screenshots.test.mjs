// Screenshots of the enrollment card, the settings dialog and the sync center
// at 1366 x 768 in both colour schemes, written to tests/page/screenshots/
// for a person to look at.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshot, withPage } from './support/browser.mjs';
import { sharedHostAndBrowser } from './support/suite.mjs';
import { authorized, identity, notEnrolled, queued } from './support/snapshots.mjs';

const shared = sharedHostAndBrowser();

const queue = [
  queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'S7Q2M4', total: '18.4000' }),
  queued('CREATE_CASH_SALE', 'SYNCED', { offline_reference: 'S7Q2M5', total: '6.9500' }),
  queued('CREATE_CASH_PURCHASE', 'CONFLICT', { offline_reference: 'P1B8K0', total: '240.0000' }),
  queued('CREATE_SALE_RETURN', 'PENDING', { offline_reference: 'R3H6T1' }),
  queued('CREATE_CASH_SALE', 'PENDING', { offline_reference: 'S7Q2M6', total: '1204.5000' }),
  queued('REGISTER_CLOSE_REQUEST', 'PENDING', {}),
];

const views = [
  ['enrollment', notEnrolled(), async () => undefined],
  ['enrollment-signed-in', notEnrolled({ server: 'https://ledora.example.com' }), async page => page.evaluate(() =>
    message('Sign in and register this device in your browser, then select Register Device & Initial Sync.'))],
  ['enrollment-renewal', notEnrolled({ identity: identity(), server: 'https://ledora.example.com' }), async () => undefined],
  ['settings', authorized({ commands: queue }), async page => page.click('#settingsButton')],
  ['sync-center', authorized({ commands: queue }), async page => page.click('#navigation [data-page=center]')],
];

describe('screenshots', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const [name, snapshot, show] of views) {
      test(`${name} (${colorScheme})`, async () => {
        const options = { rules: { state: { ok: snapshot } }, clock: true, colorScheme, viewport: { width: 1366, height: 768 } };
        await withPage(shared.browser, shared.host.origin, options, async ({ page, script }) => {
          await script.waitUntilSettled('state');
          await page.waitForFunction(() => data.authorized !== undefined);
          await show(page);
          await page.mouse.move(1, 760);
          await page.clock.runFor(300);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
          assert.equal(overflow, false, 'nothing sticks out sideways');
          await screenshot(page, `${name}-${colorScheme}`);
        });
      });
    }
  }
});
