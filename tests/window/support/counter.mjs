// What the window tests that work at the counter share: waits on the
// page's own state, a numbered series of screenshots, and steps that are
// skipped once one has failed.
import assert from 'node:assert/strict';
import { saveScreenshot } from './artifacts.mjs';

// The helpers for the session that `current` answers (it is made later
// than these), with screenshots named `${prefix}-NN-name`.
export function counterPage(current, prefix) {
  let shot = 0;
  const page = {
    messageIs: text => current().waitFor('return document.getElementById("message").textContent === arguments[0];',
      { args: [text], what: `the message "${text}"` }),
    idle: () => current().waitFor('return !syncing && mutationQueue !== undefined;', { what: 'the synchronisation to end' }),
    // The action chain has run everything queued so far.
    settled: () => current().execute('for (let i = 0; i < 3; i += 1) await mutationQueue; return true;'),
    // The counter has no rail button: the Sales view leads to it.
    async openCounter() {
      await current().click('#navigation [data-page=sell]');
      await current().click('#sell [data-go=pos]');
      await current().waitFor('return currentPage === "pos";', { what: 'the point-of-sale page' });
    },
    // Opens the register from the Register page with this opening cash.
    async openRegister(cash) {
      await current().click('#navigation [data-page=reports]');
      await current().click('#registerPageAction');
      await current().waitFor('return document.getElementById("registerDialog").open;', { what: 'the register dialog' });
      await current().fill('#registerCash', cash);
      await current().click('#registerSubmit');
      await page.messageIs('Register open');
    },
    // Where `product` stands among the search results, once it is there.
    resultIndex: product => current().waitFor(
      'const i = results.findIndex(r => r.variation_id === arguments[0]); return i >= 0 ? String(i) : null;',
      { args: [product.variation_id], what: `${product.name} among the results` }),
    async screenshot(name) {
      shot += 1;
      const size = await saveScreenshot(`${prefix}-${String(shot).padStart(2, '0')}-${name}`, await current().screenshot());
      assert.deepEqual(size, [1366, 768]);
    },
    // Each step builds on the ones before it: after a failure the rest are
    // skipped rather than failing for the same reason. A failure leaves a
    // screenshot and what `diagnostics` answers.
    steps(t, diagnostics) {
      let failed = null;
      return async (name, body) => {
        await t.test(name, { skip: failed ? `after the failed step "${failed}"` : false }, async () => {
          try {
            await body();
          } catch (error) {
            failed = name;
            await page.screenshot('failed').catch(() => {});
            t.diagnostic(diagnostics().slice(-4000));
            throw error;
          }
        });
      };
    },
  };
  return page;
}
