// One page host and one browser shared by the tests of a file.
import { after, before } from 'node:test';
import { startPageHost } from './processes.mjs';
import { launchBrowser } from './browser.mjs';

export function sharedHostAndBrowser() {
  const shared = { host: null, browser: null };
  before(async () => {
    shared.host = await startPageHost();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.host?.stop();
  });
  return shared;
}
