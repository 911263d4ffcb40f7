// A private desktop for the real program: an X server of its own (Xvfb),
// a private D-Bus session with an unlocked gnome-keyring for the Secret
// Service, XDG folders in a temporary home, a stand-in for the desktop's
// URL handler that records what the program opens, and WebKitWebDriver to
// start and drive the program.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { chmod, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { buildDir, tempDir } from '../../page/support/processes.mjs';
import { Session, waitForDriver } from './webdriver.mjs';

const execFileAsync = promisify(execFile);

export const program = path.join(buildDir, 'app', 'ledora-desktop');
export const appIdentifier = 'com.ledora.desktop';

// Starts a helper process; its output is kept for failure messages.
function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  child.output = '';
  child.stdout?.on('data', chunk => { child.output += chunk; });
  child.stderr?.on('data', chunk => { child.output += chunk; });
  child.on('error', error => { child.output += String(error); });
  return child;
}

// Resolves with the first match of the pattern in what the process writes
// on this stream, or fails when it ends first.
function firstMatch(child, stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = chunk => {
      seen += chunk;
      const match = pattern.exec(seen);
      if (match) {
        stream.off('data', onData);
        child.off('exit', onExit);
        resolve(match);
      }
    };
    const onExit = code => reject(new Error(`${what} ended (${code}) before it was ready: ${child.output}`));
    stream.on('data', onData);
    child.once('exit', onExit);
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise(resolve => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// The processes below this one (the program the driver started, and its
// WebKit processes), from /proc.
export async function descendants(root) {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      // pid (comm) state ppid ...: the name may hold blanks and brackets.
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = pid => {
    for (const [child, parent] of parents) if (parent === pid) { found.push(child); walk(child); }
  };
  walk(root);
  return found;
}

export const alive = pid => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

export async function freePort() {
  const server = net.createServer();
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise(resolve => server.close(resolve));
  return port;
}

// A program's environment in a home folder of its own, with its XDG folders
// below it and no accessibility bus.
export function homeEnvironment(home, runtime) {
  return {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: runtime,
    NO_AT_BRIDGE: '1',
    LANG: 'C.UTF-8',
  };
}

// `screen` is the virtual display's size in pixels, [width, height].
export async function startDesktop({ screen = [1366, 768] } = {}) {
  const home = await tempDir('ledora-window-');
  const bin = path.join(home, 'bin');
  const runtime = path.join(home, 'runtime');
  await mkdir(bin, { recursive: true });
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  const openedFile = path.join(home, 'opened.txt');
  // The desktop's URL handler: the program runs `xdg-open URL`.
  await writeFile(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
  await chmod(path.join(bin, 'xdg-open'), 0o755);

  const env = { PATH: `${bin}:${process.env.PATH}`, ...homeEnvironment(home, runtime) };
  const children = [];
  const desktop = {
    home,
    env,
    appData: path.join(env.XDG_DATA_HOME, appIdentifier),
    async stop() {
      for (const child of children.reverse()) await stop(child);
      await rm(home, { recursive: true, force: true });
    },
  };
  try {
    // Xvfb names the display it took on the file descriptor given.
    const xvfb = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen[0]}x${screen[1]}x24`, '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    children.push(xvfb);
    const [, display] = await firstMatch(xvfb, xvfb.stdio[3], /^(\d+)\n/, 'Xvfb');
    env.DISPLAY = ':' + display;

    const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env });
    children.push(bus);
    const [, address] = await firstMatch(bus, bus.stdout, /^(\S+)\n/, 'dbus-daemon');
    env.DBUS_SESSION_BUS_ADDRESS = address;

    // The keyring, unlocked with the password on its input, answers for
    // the Secret Service once it owns the name. Asking the bus (not the
    // service) never starts a second, locked keyring by activation.
    const keyring = start('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], { env });
    children.push(keyring);
    keyring.stdin.end('ledora-test\n');
    const ask = (...args) => execFileAsync('dbus-send', ['--session', '--print-reply', ...args], { env }).then(r => r.stdout);
    await until(async () => {
      if (keyring.exitCode !== null) throw new Error(`gnome-keyring-daemon ended: ${keyring.output}`);
      return /boolean true/.test(await ask('--dest=org.freedesktop.DBus', '/', 'org.freedesktop.DBus.NameHasOwner',
        'string:org.freedesktop.secrets'));
    }, 'the keyring to own the Secret Service');
    const locked = await ask('--dest=org.freedesktop.secrets', '/org/freedesktop/secrets/collection/login',
      'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked');
    if (!/boolean false/.test(locked)) throw new Error(`the login keyring is locked: ${locked}`);
  } catch (error) {
    await desktop.stop();
    throw error;
  }

  // The URLs the program asked the desktop to open, in order.
  desktop.opened = async () => {
    try {
      return (await readFile(openedFile, 'utf8')).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  };
  // The URL the program asked to open last, once it has asked: the opener
  // writes it down a moment after the page has said so.
  desktop.lastOpened = () => until(async () => (await desktop.opened()).at(-1), 'the program to open a page');
  // The receipts printed as PDF under automation (the default database's).
  desktop.printFolder = path.join(env.XDG_CACHE_HOME, appIdentifier, 'prints');
  desktop.prints = async () => {
    try {
      return (await readdir(desktop.printFolder)).filter(name => /^receipt-\d+\.pdf$/.test(name)).sort();
    } catch {
      return [];
    }
  };

  // WebKitWebDriver on a free loopback port; a port taken in between is
  // tried again with another. The programs it starts inherit its
  // environment, with `extraEnv` added.
  desktop.startDriver = async (extraEnv = {}) => {
    for (let attempt = 0; ; attempt += 1) {
      const port = await freePort();
      const driver = start('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
        { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
      children.push(driver);
      const origin = `http://127.0.0.1:${port}`;
      try {
        await waitForDriver(origin, driver);
        return { origin, child: driver, stop: () => stop(driver) };
      } catch (error) {
        await stop(driver);
        if (attempt >= 4) throw new Error(`${error.message}: ${driver.output}`);
      }
    }
  };

  // Starts the program under the driver with its automation flag.
  desktop.launch = (driver, args = []) => Session.create(driver.origin, { binary: program, args: ['--automation', ...args] });

  // Ends the session and waits until the program and its WebKit processes
  // have gone, so that the next start finds what they stored.
  desktop.quit = async (session, driver) => {
    const started = await descendants(driver.child.pid);
    await session.delete();
    await until(() => !started.some(alive), 'the program to end');
  };

  // Runs the program without the driver and answers its status and output.
  desktop.run = (args = [], extraEnv = {}, timeout = 60000) => new Promise(resolve => {
    const child = start(program, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output: child.output });
    });
  });

  // Starts the program without the driver, for checks of the window as the
  // X server sees it; stop() ends it.
  desktop.spawn = (args = [], extraEnv = {}) => {
    const child = start(program, args, { env: { ...env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    return child;
  };
  desktop.end = stop;
  desktop.freePort = freePort;

  return desktop;
}

// Polls the condition (an async function) until it answers a truthy value.
export async function until(condition, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await condition();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(50);
  }
}
