// The real program (ledora-desktop, WebKitGTK) in a private desktop,
// driven through WebDriver: the window as the X server sees it, the page
// it loads, local storage across restarts, a server profile beside the
// default database, automation only with the program's flag, and the
// start-up failures. Screenshots land in artifacts/window/.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { repoRoot } from '../page/support/processes.mjs';
import { startDesktop, until } from './support/desktop.mjs';
import { saveScreenshot } from './support/artifacts.mjs';

const execFileAsync = promisify(execFile);
const validator = ['/usr/bin/desktop-file-validate', '/usr/local/bin/desktop-file-validate'].find(existsSync);

let desktop;
let driver;
before(async () => {
  desktop = await startDesktop();
  driver = await desktop.startDriver();
});
after(async () => {
  await desktop?.stop();
});

// The page has started once its first state answer is in.
const started = 'return typeof data !== "undefined" && data.authorized !== undefined;';

// Runs the body with the program started under the driver; the session
// ends (and the program with it) afterwards.
async function withProgram(args, body, on = driver) {
  const session = await desktop.launch(on, args);
  try {
    // The first page load starts WebKit's processes: well over half a minute on a loaded machine.
    await session.waitFor(started, { what: 'the page to start', timeout: 120000 });
    return await body(session);
  } finally {
    await desktop.quit(session, on);
  }
}

// Whether something accepts a connection on the loopback port.
function connects(port) {
  return new Promise(resolve => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const x = async (...args) => (await execFileAsync(args[0], args.slice(1), { env: desktop.env })).stdout;

// The program's windows as the X server lists them: id and line.
async function programWindows() {
  const tree = await x('xwininfo', '-root', '-tree');
  return tree.split('\n').filter(l => l.includes('"Ledora Desktop": ("ledora-desktop" "ledora-desktop")'))
    .map(line => ({ id: line.trim().split(/\s+/)[0], line }));
}

// The id of the program window that this process shows, if any. A window
// that has gone since the listing (an earlier program's) is passed over.
async function windowOf(pid) {
  for (const { id } of await programWindows()) {
    const owner = await x('xprop', '-id', id, '_NET_WM_PID').catch(() => '');
    if (owner.includes(`= ${pid}`)) return id;
  }
  return null;
}

describe('the window under WebDriver', () => {
  test('title, size, the page in a secure context with the frozen bridge, class, role, minimum size and icon', async () => {
    await withProgram([], async session => {
      assert.equal(await session.title(), 'Ledora Desktop');
      assert.equal(await session.url(), 'ledora://app/index.html');
      const rect = await session.windowRect();
      assert.deepEqual([rect.width, rect.height], [1366, 768]);
      const seen = await session.execute(`return {
        secure: window.isSecureContext, bridge: typeof window.ledoraBridge, frozen: Object.isFrozen(window.ledoraBridge),
        uuid: /^[0-9a-f-]{36}$/.test(crypto.randomUUID()), authorized: data.authorized,
        inner: [window.innerWidth, window.innerHeight],
      };`);
      assert.deepEqual(seen, { secure: true, bridge: 'object', frozen: true, uuid: true, authorized: false, inner: [1366, 768] });
      assert.equal(await session.execute('return !document.getElementById("enrollment").hidden;'), true);
      assert.ok(existsSync(`${desktop.appData}/continuity.sqlite3`), 'the database was created');
      assert.deepEqual(await saveScreenshot('window', await session.screenshot()), [1366, 768]);

      // The window as the window manager sees it.
      const windows = await programWindows();
      assert.equal(windows.length, 1, 'one window titled Ledora Desktop of class ledora-desktop');
      const [{ id, line }] = windows;
      assert.match(line, / 1366x768\+/);
      const props = await x('xprop', '-id', id, 'WM_WINDOW_ROLE', 'WM_NORMAL_HINTS', '_NET_WM_ICON');
      assert.match(props, /WM_WINDOW_ROLE\(STRING\) = "main"/);
      assert.match(props, /minimum size: 960 by 640/);
      assert.doesNotMatch(props, /maximum size/);
      assert.match(props, /Icon \(16 x 16\)/);
    });
  });

  test('the answers the bridge keeps are frozen under automation, unless it runs them unfrozen', async () => {
    for (const [args, frozen] of [[[], true], [['--unfrozen-answers'], false]]) {
      await withProgram(args, async session => {
        const seen = await session.execute(`const state = await ledoraBridge.invoke('state');
          return { value: Object.isFrozen(state) };`);
        assert.deepEqual(seen, { value: frozen }, args.join(' ') || 'automation alone');
      });
    }
  });

  // WebKit still runs a page's promise continuations once the page has
  // gone, when their answers come; a page that has gone must neither act
  // nor fetch more. A server of its own holds the call the page made before
  // its reload; what the page meant to do after it would reach the server.
  test('a call made before a reload neither settles nor goes on in the page that has gone', async () => {
    const seen = [];
    let release;
    const held = new Promise(resolve => { release = resolve; });
    const answered = [];
    const server = http.createServer(async (request, response) => {
      seen.push(request.url.split('/')[1]);
      if (request.url.startsWith('/before-reload/')) await held;
      response.on('finish', () => answered.push(request.url.split('/')[1]));
      response.writeHead(404, { 'Content-Type': 'application/json' });
      response.end('{}');
    });
    await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
    const origin = `http://127.0.0.1:${server.address().port}`;
    try {
      await withProgram([], async session => {
        await session.execute(`
          const enroll = where => ledoraBridge.invoke('enroll', { server: arguments[0] + where, name: 'Stale page' });
          enroll('/before-reload').then(() => enroll('/went-on'), () => enroll('/went-on'));`, origin);
        await until(async () => seen.includes('before-reload'), 'the call before the reload to reach the server');
        await session.reload();
        await session.waitFor(started, { what: 'the page to start again', timeout: 120000 });
        release();
        await until(async () => answered.includes('before-reload'), 'the held call to be answered');
        // The page that follows calls the same server after that answer:
        // it gets its own answer, and nothing of the page that has gone
        // came before it.
        const said = await session.execute(`return ledoraBridge.invoke('enroll', { server: arguments[0] + '/after-reload', name: 'New page' })
          .then(() => 'settled', error => String(error));`, origin);
        assert.notEqual(said, 'settled');
        assert.deepEqual(seen, ['before-reload', 'after-reload']);
      });
    } finally {
      release();
      server.close();
    }
  });

  test('what the page keeps in local storage survives a restart', async () => {
    const key = 'ledora:window-test';
    await withProgram([], async session => {
      assert.equal(await session.execute('return localStorage.getItem(arguments[0]);', key), null);
      await session.execute('localStorage.setItem(arguments[0], "kept");', key);
    });
    await withProgram([], async session => {
      assert.equal(await session.execute('return localStorage.getItem(arguments[0]);', key), 'kept');
      await session.execute('localStorage.removeItem(arguments[0]);', key);
    });
  });

  test('an unknown argument changes nothing', async () => {
    await withProgram(['--no-such-option', 'value'], async session => {
      assert.equal(await session.title(), 'Ledora Desktop');
      assert.equal(await session.execute('return data.authorized;'), false);
    });
  });

  test('a server profile runs as a second process with its own database and storage', async () => {
    const profile = 'http://127.0.0.1:9';
    const digest = createHash('sha256').update(profile).digest('hex');
    const second = await desktop.startDriver();
    try {
      await withProgram([], async first => {
        await first.execute('localStorage.setItem("ledora:which", "default");');
        await withProgram(['--server-profile', profile], async other => {
          assert.equal(await other.title(), 'Ledora Desktop');
          assert.equal(await other.execute('return localStorage.getItem("ledora:which");'), null);
          assert.ok(existsSync(`${desktop.appData}/profiles/${digest}/continuity.sqlite3`), 'the profile has its own database');
          await saveScreenshot('profile', await other.screenshot());
        }, second);
        // The first one kept running beside it.
        assert.equal(await first.execute('return localStorage.getItem("ledora:which");'), 'default');
        await first.execute('localStorage.removeItem("ledora:which");');
      });
    } finally {
      await second.stop();
    }
  });

  // The driver reaches the program through the inspector server that
  // WEBKIT_INSPECTOR_SERVER asks for. Without the flag the program takes
  // that out of its environment, so nothing listens; with it (the control
  // case) the server listens once the window is up.
  for (const [name, args, listens] of [['without the automation flag', [], false], ['with it', ['--automation'], true]]) {
    test(`${name} the inspector server ${listens ? 'listens' : 'never listens'}`, async () => {
      const port = await desktop.freePort();
      const child = desktop.spawn(args, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });
      try {
        // The program's start takes well over half a minute on a loaded machine.
        await until(() => windowOf(child.pid), 'the window to show', 120000);
        await until(() => existsSync(`${desktop.appData}/continuity.sqlite3`), 'the setup hook');
        if (listens) await until(() => connects(port), 'the inspector server to listen');
        else assert.equal(await connects(port), false, 'nothing listens for a driver');
        assert.equal(child.exitCode, null, child.output);
      } finally {
        await desktop.end(child);
      }
    });
  }
});

describe('start-up failures', () => {
  const failures = [
    ['a failing setup hook', async () => {
      const file = `${desktop.home}/not-a-folder`;
      await writeFile(file, '');
      return desktop.run([], { XDG_DATA_HOME: file });
    }, /^Failed to setup app: error encountered during setup hook: ./m],
    ['a refused server profile', async () => {
      const result = await desktop.run(['--server-profile', 'http://example.com']);
      const digest = createHash('sha256').update('http://example.com').digest('hex');
      assert.equal(existsSync(`${desktop.appData}/profiles/${digest}`), false, 'no profile folder was made');
      return result;
    }, /^Failed to setup app: error encountered during setup hook: Use HTTPS/m],
    // The first --server-profile takes the argument after it, even the
    // automation flag, which then is no flag.
    ['the automation flag given as the profile address', () => desktop.run(['--server-profile', '--automation']),
      /^Failed to setup app: error encountered during setup hook: Enter a valid Ledora server URL\./m],
    ['no display', () => desktop.run([], { DISPLAY: '', WAYLAND_DISPLAY: '' }), /^Ledora Desktop could not start: /m],
  ];
  for (const [name, run, message] of failures) {
    test(`${name} ends the program with its message and status 101`, async () => {
      const result = await run();
      assert.equal(result.code, 101, result.output);
      assert.match(result.output, message);
    });
  }

});

test('the desktop file is valid', { skip: validator ? false : 'desktop-file-validate is not installed' }, async () => {
  await execFileAsync(validator, [path.join(repoRoot, 'app', 'packaging', 'ledora-desktop.desktop')]);
});
