// Chromium driven over its DevTools pipe with only the page and script
// domains on: what a bench measures without a debugger inspecting every
// response. playwright-core turns on the network domain in every page and
// worker it drives, and there a long answer's parts read at about 75 MB/s,
// one after another, against about 125 MB/s in a Chromium nobody inspects. A page here gets a script before
// its own (as a test page gets the bridge), loads, reloads and evaluates
// functions; nothing else.
import { spawn } from 'node:child_process';
import { rm } from 'node:fs/promises';
import { tempDir } from './processes.mjs';

// Every command is bounded by `bound` ms (a script the page never ends, a
// browser that stops answering): past it the command fails and says so.
export async function launchQuietChromium({ bound = 240000 } = {}) {
  const profile = await tempDir('ledora-chromium-quiet-');
  // fd 3: what Chromium reads, fd 4: what it writes, each message ended by NUL.
  const child = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--window-size=1366,768', 'about:blank'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();
  const listeners = new Set();
  let exited = null;
  const gone = reason => {
    exited = reason;
    for (const { reject } of waiting.values()) reject(new Error(reason));
    waiting.clear();
  };
  child.on('exit', code => gone(`Chromium exited (${code})`));
  child.on('error', error => gone(`Chromium did not start: ${error.message}`));
  let pending = Buffer.alloc(0);
  fromBrowser.on('data', chunk => {
    pending = Buffer.concat([pending, chunk]);
    let end;
    while ((end = pending.indexOf(0)) >= 0) {
      const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      if (message.id !== undefined) {
        const call = waiting.get(message.id);
        waiting.delete(message.id);
        if (!call) continue;
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  const send = (method, params = {}, sessionId = undefined) => {
    if (exited) return Promise.reject(new Error(exited));
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error(`${method}: no answer from Chromium in ${bound} ms`));
      }, bound);
      const settle = finish => value => {
        clearTimeout(timer);
        finish(value);
      };
      waiting.set(id, { resolve: settle(resolve), reject: settle(reject), method });
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
  };
  // The next event `method` of `sessionId`, within `ms`.
  const event = (method, sessionId, ms) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      listeners.delete(listener);
      reject(new Error(`no ${method} in ${ms} ms`));
    }, ms);
    const listener = message => {
      if (message.method !== method || message.sessionId !== sessionId) return;
      clearTimeout(timer);
      listeners.delete(listener);
      resolve(message.params);
    };
    listeners.add(listener);
  });
  await send('Browser.getVersion');

  return {
    // A page that runs `script` before its own scripts, at `url`, loaded.
    async open(url, script, { timeout = 60000 } = {}) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      await send('Page.enable', {}, sessionId);
      await send('Runtime.enable', {}, sessionId);
      await send('Page.addScriptToEvaluateOnNewDocument', { source: script }, sessionId);
      const load = async (method, params) => {
        const loaded = event('Page.loadEventFired', sessionId, timeout);
        await send(method, params, sessionId);
        await loaded;
      };
      await load('Page.navigate', { url });
      return {
        reload: () => load('Page.reload', {}),
        // `fn(arg)` in the page, awaited; its value as JSON has it.
        async evaluate(fn, arg) {
          const expression = typeof fn === 'function' ? `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})` : fn;
          const { result, exceptionDetails } = await send('Runtime.evaluate',
            { expression, awaitPromise: true, returnByValue: true }, sessionId);
          if (exceptionDetails) {
            throw new Error(`the page's script failed: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
          }
          return result.value;
        },
        close: () => send('Target.closeTarget', { targetId }).catch(() => undefined),
      };
    },
    async close() {
      if (!exited) {
        const ended = new Promise(resolve => (exited ? resolve() : child.once('exit', resolve)));
        await send('Browser.close').catch(() => undefined);
        // A browser that does not close when asked is ended.
        const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
        await ended;
        clearTimeout(kill);
      }
      await rm(profile, { recursive: true, force: true });
    },
  };
}
