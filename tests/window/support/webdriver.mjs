// A small W3C WebDriver client over fetch: the commands the window tests
// use, against WebKitWebDriver (which starts the program it drives).
import { setTimeout as sleep } from 'node:timers/promises';

// The W3C key of an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export const Keys = { Enter: '\uE007', Tab: '\uE004', Escape: '\uE00C', Backspace: '\uE003', F3: '\uE033' };

export class WebDriverError extends Error {
  constructor(method, route, status, value) {
    super(`${method} ${route}: ${status} ${value?.error ?? ''}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

async function request(origin, method, route, body) {
  const response = await fetch(origin + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(method, route, response.status, { error: 'not json', message: text.slice(0, 200) });
  }
  if (!response.ok) throw new WebDriverError(method, route, response.status, parsed.value);
  return parsed.value;
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  #route(suffix = '') {
    return `/element/${this.id}${suffix}`;
  }

  click() { return this.session.command('POST', this.#route('/click'), {}); }
  clear() { return this.session.command('POST', this.#route('/clear'), {}); }
  // Types the text as keys into the element (after focusing it).
  type(text) { return this.session.command('POST', this.#route('/value'), { text }); }
  text() { return this.session.command('GET', this.#route('/text')); }
  property(name) { return this.session.command('GET', this.#route(`/property/${name}`)); }
  displayed() { return this.session.command('GET', this.#route('/displayed')); }
  enabled() { return this.session.command('GET', this.#route('/enabled')); }
  async screenshot() { return Buffer.from(await this.session.command('GET', this.#route('/screenshot')), 'base64'); }
  toJSON() { return { [ELEMENT]: this.id }; }
}

export class Session {
  constructor(origin, id, capabilities) {
    this.origin = origin;
    this.id = id;
    this.capabilities = capabilities;
  }

  // Starts a session: the driver starts the program with these arguments.
  static async create(origin, { binary, args = [] }) {
    const value = await request(origin, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(origin, value.sessionId, value.capabilities);
  }

  command(method, route, body) {
    return request(this.origin, method, `/session/${this.id}${route}`, body);
  }

  // Ends the session; the driver stops the program.
  async delete() {
    await request(this.origin, 'DELETE', `/session/${this.id}`);
  }

  // The longest a script may run (ms) before the driver gives up on it.
  scriptTimeout(ms) { return this.command('POST', '/timeouts', { script: ms }); }
  // Reloads the page; answers once it has loaded.
  reload() { return this.command('POST', '/refresh', {}); }

  title() { return this.command('GET', '/title'); }
  url() { return this.command('GET', '/url'); }
  windowRect() { return this.command('GET', '/window/rect'); }
  closeWindow() { return this.command('DELETE', '/window'); }

  async find(selector) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: selector });
    return new Element(this, value[ELEMENT]);
  }

  // Runs the body of a function in the page with these arguments (elements
  // are passed by reference) and answers its JSON-able result; a promise is
  // awaited.
  execute(body, ...args) {
    return this.command('POST', '/execute/sync', { script: body, args });
  }

  async screenshot() { return Buffer.from(await this.command('GET', '/screenshot'), 'base64'); }

  // Presses and releases each key of the text in one burst, as a card reader
  // or a scanner sends them, to wherever the focus is at each key.
  async keys(text) {
    const actions = [...text].flatMap(value => [{ type: 'keyDown', value }, { type: 'keyUp', value }]);
    await this.command('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.command('DELETE', '/actions');
  }

  // Waits until the expression (the body of a function of the arguments)
  // is truthy in the page, and answers its value. The time limit only ends
  // a wait that would otherwise never end.
  async waitFor(body, { args = [], timeout = 30000, what = body } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    for (;;) {
      try {
        last = await this.execute(body, ...args);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
      await sleep(50);
    }
  }

  // Clicks the first element that matches the selector, once it shows.
  // An element that the page repaints between the find and the click is
  // found again.
  async click(selector) {
    for (let attempt = 1; ; attempt += 1) {
      await this.waitFor('const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0 && !e.disabled;',
        { args: [selector], what: `${selector} to be clickable` });
      try {
        await (await this.find(selector)).click();
        return;
      } catch (error) {
        if (attempt === 10 || error?.error !== 'stale element reference') throw error;
      }
    }
  }

  // Empties a field and types the text into it.
  async fill(selector, text) {
    const element = await this.find(selector);
    await element.clear();
    if (text) await element.type(text);
  }

  async textOf(selector) {
    return this.execute('return document.querySelector(arguments[0]).textContent;', selector);
  }
}

// Waits until the driver at this origin answers its status.
export async function waitForDriver(origin, child, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the driver ended with status ${child.exitCode}`);
    try {
      const status = await request(origin, 'GET', '/status');
      if (status && status.ready !== undefined) return status;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`the driver at ${origin} did not answer in time`);
    await sleep(50);
  }
}
