// Starts the page host and the simulated continuity server for page tests,
// each in a temporary home of its own, and stops them again.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const buildDir = path.resolve(process.env.LEDORA_BUILD || path.join(repoRoot, 'build'));

export async function tempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// Runs `binary --port 0 ...args` and waits for its first line, which names
// the address it listens on.
async function startListening(binary, args, env, what) {
  if (!existsSync(binary)) throw new Error(`${what} not built: ${binary}`);
  const child = spawn(binary, ['--port', '0', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', chunk => { stderr += chunk; });
  const origin = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start in time: ${stderr}`)), 15000);
    child.stdout.on('data', chunk => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', code => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}: ${stderr}`));
    });
  });
  child.stdout.resume();
  return { child, origin, stderr: () => stderr };
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise(resolve => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// The page host with a fresh data folder: serves the embedded page and the
// engine's commands, and records what it would have opened or printed.
export async function startPageHost({ args = [] } = {}) {
  const home = await tempDir('ledora-pagehost-');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const { child, origin } = await startListening(path.join(buildDir, 'app', 'ledora-pagehost'), args, env, 'ledora-pagehost');
  const getJson = async route => (await fetch(origin + route)).json();
  return {
    origin,
    home,
    invoke: async (cmd, cmdArgs = {}) => {
      const response = await fetch(origin + '/invoke', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ cmd, args: cmdArgs }),
      });
      return response.json();
    },
    opened: () => getJson('/opened'),
    printed: () => getJson('/printed'),
    spawned: () => getJson('/spawned'),
    async stop() {
      await stopChild(child);
      await rm(home, { recursive: true, force: true });
    },
  };
}

// The simulated continuity server on a free loopback port.
export async function startSimServer() {
  const home = await tempDir('ledora-sim-');
  const env = { ...process.env, HOME: home };
  const { child, origin } = await startListening(path.join(buildDir, 'sim', 'ledora-simserver'), [], env, 'ledora-simserver');
  return {
    origin,
    // POSTs a control request under /_sim/.
    async control(route, body = {}) {
      const response = await fetch(origin + '/_sim/' + route, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (!response.ok) throw new Error(`/_sim/${route} answered ${response.status}: ${await response.text()}`);
      const text = await response.text();
      return text ? JSON.parse(text) : null;
    },
    // GETs a control read under /_sim/ (route with its query).
    async read(route) {
      const response = await fetch(origin + '/_sim/' + route);
      if (!response.ok) throw new Error(`/_sim/${route} answered ${response.status}: ${await response.text()}`);
      return response.json();
    },
    async stop() {
      await stopChild(child);
      await rm(home, { recursive: true, force: true });
    },
  };
}
