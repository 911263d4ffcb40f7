// A newcomer's `make run` on a machine without a display: scripts/run.sh,
// started with neither a display nor a session bus, sets up the demo server
// and a session of its own (a private bus, an unlocked keyring, a virtual
// display). WebKitWebDriver runs there in the program's place and starts the
// program with --automation; the test enrolls against the demo server,
// approving on the sign-in page whose address the terminal shows, opens the
// register and sells two of the demo shop's products, to the cent. Once the
// run is stopped, nothing of it is left running. Apart from that run, the
// script's own reading of the demo server's address, with a server that is
// slow to start. Screenshots land in artifacts/window/.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmod, mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';
import { buildDir, repoRoot, tempDir } from '../page/support/processes.mjs';
import { descendants, freePort, homeEnvironment, program, until } from './support/desktop.mjs';
import { clearScreenshots } from './support/artifacts.mjs';
import { counterPage } from './support/counter.mjs';
import { Keys, Session, waitForDriver } from './support/webdriver.mjs';

const execFileAsync = promisify(execFile);
const runScript = path.join(repoRoot, 'scripts', 'run.sh');
const signInText = 'Sign in and register this device in your browser, then select Register Device & Initial Sync.';
const readyText = 'Counter connected. Your workspace is ready.';

// What a run has written on the terminal so far.
const terminal = run => run.output;

// Waits for the pattern on the run's terminal (or the run's end).
function shown(run, pattern, what, timeout = 120000) {
  return until(() => {
    const match = pattern.exec(terminal(run));
    if (match) return match;
    if (run.exitCode !== null) throw new Error(`the run ended (${run.exitCode}) before ${what}:\n${terminal(run)}`);
    return null;
  }, what, timeout);
}

// Whether the process still runs (a zombie has ended).
async function running(pid) {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function stillRunning(pids) {
  const states = await Promise.all(pids.map(running));
  return pids.filter((_, i) => states[i]);
}

// The processes of the run: its process group, and everything below it.
async function processesOf(run) {
  const found = new Set(await descendants(run.pid));
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      const pgrp = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
      if (pgrp === run.pid) found.add(Number(name));
    } catch {
      // ended meanwhile
    }
  }
  return [...found];
}

let home;
let env;
let run;
let driver;
let session;

// Starts scripts/run.sh with WebKitWebDriver in the program's place, on a
// free port; a port taken in between is tried again with another.
async function startRun() {
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const child = spawn('sh', [runScript, buildDir, 'WebKitWebDriver', `--port=${port}`, '--host=127.0.0.1'],
      { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = '';
    child.stdout.on('data', chunk => { child.output += chunk; });
    child.stderr.on('data', chunk => { child.output += chunk; });
    const origin = `http://127.0.0.1:${port}`;
    try {
      await shown(child, /^No display: /m, 'the session to be set up');
      // The session's set-up takes well over a minute on a loaded machine.
      await waitForDriver(origin, child, 120000);
      return { child, origin };
    } catch (error) {
      await stopRun(child);
      if (attempt >= 3) throw new Error(`${error.message}\n${child.output}`);
    }
  }
}

// Ends the whole run (its process group) and waits until every process of
// it has gone; answers those that outlived the polite request.
async function stopRun(child) {
  if (!child) return [];
  const started = await processesOf(child);
  try {
    process.kill(-child.pid, 'SIGTERM');
  } catch {
    // already gone
  }
  try {
    await until(async () => (await stillRunning(started)).length === 0, 'the run to end', 30000);
    return [];
  } catch {
    const left = await stillRunning(started);
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    return left;
  }
}

before(async () => {
  await clearScreenshots('run-');
  home = await tempDir('ledora-run-');
  const runtime = path.join(home, 'runtime');
  await mkdir(runtime, { recursive: true, mode: 0o700 });
  await mkdir(path.join(home, 'tmp'));
  // A newcomer's terminal on a machine without a display or a session bus.
  env = { PATH: process.env.PATH, ...homeEnvironment(home, runtime), TMPDIR: path.join(home, 'tmp'), LEDORA_DEMO_PORT: '0' };
  ({ child: run, origin: driver } = await startRun());
  session = await Session.create(driver, { binary: program, args: ['--automation'] });
  // The first page load starts WebKit's processes: well over half a minute on a loaded machine.
  await session.waitFor('return typeof data !== "undefined" && data.authorized === false;', { what: 'the enrollment card', timeout: 120000 });
});

after(async () => {
  if (session) await session.delete().catch(() => {});
  await stopRun(run);
  if (home) await rm(home, { recursive: true, force: true });
});

const { messageIs, idle, settled, screenshot, steps, openCounter, openRegister, resultIndex } = counterPage(() => session, 'run');

test("a newcomer's make run without a display, from enrollment to a sale on the demo server", async t => {
  const step = steps(t, () => terminal(run));
  const demo = (await shown(run, /^Demo server: (http:\/\/127\.0\.0\.1:\d+) /m, 'the demo server'))[1];
  const item = async id => (await (await fetch(`${demo}/_sim/item?group=products&id=${id}`)).json()).item;
  const loaf = await item(4);
  const soap = await item(23);
  let sale;

  await step('the terminal says where the window is, and its screenshot command leaves a PNG, with the cookie only', async () => {
    const [, command, display] = await shown(run, /^A screenshot of it: (DISPLAY=(:\d+) XAUTHORITY=\S+ import -window root ledora\.png)$/m, 'the screenshot command');
    // The command as it stands, in a terminal of its own.
    await execFileAsync('sh', ['-c', command], { env: { PATH: env.PATH }, cwd: home });
    const png = await readFile(path.join(home, 'ledora.png'));
    assert.deepEqual([png.subarray(0, 8).toString('latin1'), png.readUInt32BE(16), png.readUInt32BE(20)], ['\x89PNG\r\n\x1a\n', 1366, 768],
      'a PNG of the whole display');
    await assert.rejects(execFileAsync('import', ['-window', 'root', path.join(home, 'closed.png')], { env: { PATH: env.PATH, DISPLAY: display, XAUTHORITY: path.join(home, 'none') } }),
      'without the cookie the display is closed');
  });

  await step('enroll against the demo server, approving on the sign-in page the terminal shows', async () => {
    await screenshot('enrollment');
    await session.fill('#server', demo);
    await session.fill('#deviceName', 'Counter 01');
    await session.click('#enroll');
    // The keyring of the session took the enrollment without a prompt.
    await messageIs(signInText);
    const signIn = (await shown(run, /^Sign-in page: (\S+)$/m, 'the sign-in page on the terminal', 30000))[1];
    assert.ok(signIn.startsWith(demo + '/continuity/enroll/'), signIn);
    const page = await (await fetch(signIn)).text();
    assert.match(page, /Approve device/);
    // What the terminal offers: curl -d '' ADDRESS, a plain form POST.
    const approved = await fetch(signIn, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: '' });
    assert.match(await approved.text(), /is approved/);
    await session.click('#finish');
    await messageIs(readyText);
    await idle();
    await screenshot('enrolled');
  });

  await step('open the register', () => openRegister('100'));

  await step('sell a loaf by its name and dish soap by its barcode, paid in cash, to the cent', async () => {
    await openCounter();
    await session.fill('#search', loaf.name);
    const index = await resultIndex(loaf);
    await session.click(`#products [data-product="${index}"]`);
    await session.waitFor('return lines.length === 1 && draft !== null;', { what: 'the first line' });
    await session.fill('#search', soap.barcode);
    await (await session.find('#search')).type(Keys.Enter);
    await session.waitFor('return lines.length === 2;', { what: 'the second line' });
    await settled();
    assert.deepEqual([loaf.unit_price_inc_tax, soap.unit_price_inc_tax], ['3.2000', '2.5800']);
    assert.equal(await session.execute('return draft.total;'), '5.7800');
    await screenshot('basket');

    await session.fill('#cash', '10');
    await session.waitFor('return document.getElementById("change").textContent === money("4.2200");', { what: 'the change' });
    await session.click('#pay');
    await session.waitFor('return document.getElementById("receiptDialog").open;', { what: 'the receipt dialog' });
    sale = await session.execute('return data.sales.at(-1);');
    assert.deepEqual([sale.total, sale.change], ['5.7800', '4.2200']);
    await screenshot('receipt');
    await session.click('#receiptClose');
  });

  await step('synchronise: the demo server holds the sale and expects the drawer to the cent', async () => {
    await idle();
    await session.click('#sync');
    await session.waitFor('return !syncing && data.sales.find(s => s.sale_uuid === arguments[0]).status === "SYNCED";',
      { args: [sale.sale_uuid], what: 'the sale to be synchronized' });
    const held = await (await fetch(`${demo}/_sim/sales`)).json();
    assert.deepEqual(held.map(s => [s.sale_uuid, s.total]), [[sale.sale_uuid, '5.7800']]);
    const [register] = await (await fetch(`${demo}/_sim/registers`)).json();
    assert.equal(register.expected_cash, '105.7800');
  });

  await step('stopped, the run leaves no process and no session folder behind', async () => {
    await session.delete();
    session = null;
    const before = await processesOf(run);
    assert.ok(before.length > 3, `the run's processes: ${before}`);
    const exited = new Promise(resolve => run.once('exit', (code, signal) => resolve({ code, signal })));
    const left = await stopRun(run);
    assert.deepEqual(left, [], 'every process ended when the run was asked to stop');
    const { code } = await exited;
    assert.equal(code, 143, terminal(run));
    const folders = (await readdir(env.TMPDIR)).filter(name => name.startsWith('ledora-session.'));
    assert.deepEqual(folders, [], 'the session folder is removed');
    run = null;
  });
});

// The script reads the demo server's address from its log as soon as it has
// started the server, so the log must be there, holding nothing of an
// earlier run, by then. A server just started may wait for a processor
// before its log is opened for it: here every open that may create a file
// named demo-server.log waits 300 ms first (an open preloaded into the
// script's shell), and a stand-in server names a port of its own.
const heldOpen = `#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

static void hold(const char *path, int flags) {
  const char *name = strrchr(path, '/');
  if ((flags & O_CREAT) && strcmp(name ? name + 1 : path, "demo-server.log") == 0) {
    struct timespec wait = { 0, 300000000 };
    nanosleep(&wait, 0);
  }
}

#define HELD(fn) int fn(const char *path, int flags, ...) { \\
    va_list args; \\
    va_start(args, flags); \\
    mode_t mode = (flags & O_CREAT) ? va_arg(args, mode_t) : 0; \\
    va_end(args); \\
    hold(path, flags); \\
    int (*next)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, #fn); \\
    return next(path, flags, mode); \\
  }
HELD(open)
HELD(open64)
`;

test('the script reads the address its own demo server wrote, never a missing log or an earlier one', async t => {
  const home = await tempDir('ledora-run-log-');
  t.after(() => rm(home, { recursive: true, force: true }));
  await writeFile(path.join(home, 'held-open.c'), heldOpen);
  const preload = path.join(home, 'held-open.so');
  await execFileAsync(process.env.CC || 'cc', ['-shared', '-fPIC', '-o', preload, path.join(home, 'held-open.c'), '-ldl']);
  const build = path.join(home, 'build');
  await mkdir(path.join(build, 'sim'), { recursive: true });
  await writeFile(path.join(build, 'sim', 'ledora-simserver'), '#!/bin/sh\necho "listening on http://127.0.0.1:$2"\nexec sleep 60\n');
  await chmod(path.join(build, 'sim', 'ledora-simserver'), 0o755);
  const log = path.join(build, 'demo-server.log');
  for (const [name, earlier] of [['a first run', null], ['a run after another', 'listening on http://127.0.0.1:8787\n']]) {
    await rm(log, { force: true });
    if (earlier) await writeFile(log, earlier);
    // A display and a bus, so that the script runs the command (true) itself.
    const env = { PATH: process.env.PATH, DISPLAY: ':99', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', LEDORA_DEMO_PORT: '18787', LD_PRELOAD: preload };
    const { stdout, stderr } = await execFileAsync('sh', [runScript, build, 'true'], { env, timeout: 30000 });
    assert.equal(stderr, '', name);
    assert.equal(stdout, `Demo server: http://127.0.0.1:18787 (enter it as the Server URL; its log: ${log}).\n`, name);
  }
});
