#!/usr/bin/env node
// Runs the engine suites (ctest) and the page suite (node --test) N times and
// reports every test that failed at least once, with its failures out of N.
//   scripts/test-repeat.mjs BUILD N [engine|page]
// Each run's output is kept in BUILD/test-repeat/run-I/ (BUILD/test-repeat-SUITE/
// for one suite, so that the two can repeat side by side). JOBS sets ctest's
// parallelism (4 unless given). The exit status is 1 when any test failed.
import { spawn } from 'node:child_process';
import { mkdir, readFile, rm } from 'node:fs/promises';
import { createWriteStream, readdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const [buildArg = 'build', countArg = '5', only = ''] = process.argv.slice(2);
const build = path.resolve(root, buildArg);
const runs = Number(countArg);
if (!Number.isInteger(runs) || runs < 1) {
  console.error(`test-repeat: N must be a whole number above 0, not "${countArg}"`);
  process.exit(2);
}
if (only && only !== 'engine' && only !== 'page') {
  console.error(`test-repeat: the suite must be "engine" or "page", not "${only}"`);
  process.exit(2);
}
const jobs = process.env.JOBS || '4';

// Runs a command with its output into `logFile`; answers its exit status.
function run(command, args, { cwd, env, logFile }) {
  return new Promise((resolve, reject) => {
    const log = createWriteStream(logFile);
    const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.pipe(log, { end: false });
    child.stderr.pipe(log, { end: false });
    child.on('error', reject);
    child.on('close', code => log.end(() => resolve(code ?? 1)));
  });
}

// ctest's result lines: "  3/812 Test  #17: Suite.Case ....   Passed    0.02 sec"
// (a parameterised case adds "  # GetParam() = …" to its name)
// or "....***Failed", "***Timeout", "***Exception: SegFault", "***Not Run";
// a test that skips itself ("***Skipped": it lacks what it needs) has not
// failed.
function ctestResults(output) {
  const results = [];
  for (const line of output.split('\n')) {
    const match = /^\s*\d+\/\d+\s+Test\s+#\d+: (\S+).*? \.{2,}\s*(?:\*\*\*)?(.+?)\s+[\d.]+ sec\s*$/.exec(line);
    if (match) results.push({ name: match[1], passed: match[2] === 'Passed' || match[2] === 'Skipped', error: match[2] });
  }
  return results;
}

// The reporter's lines of one page run: a failing test is named by its file
// and the names of the suites around it; a suite that failed without a
// failing test inside (a hook) is named itself.
function pageResults(jsonLines) {
  const levels = new Map();
  const failures = [];
  let tests = 0;
  for (const text of jsonLines.split('\n')) {
    if (!text.trim()) continue;
    const record = JSON.parse(text);
    const perFile = levels.get(record.file) ?? [];
    levels.set(record.file, perFile);
    const inner = perFile[record.nesting + 1] ?? [];
    perFile[record.nesting + 1] = [];
    const found = inner.map(f => ({ path: [record.name, ...f.path], error: f.error }));
    if (!record.suite) tests += 1;
    if (!record.passed && !found.length) found.push({ path: [record.name], error: record.error });
    if (record.nesting === 0) {
      const file = path.basename(record.file);
      failures.push(...found.map(f => ({ name: [file, ...f.path].join(' > '), error: f.error })));
    } else {
      perFile[record.nesting] = [...(perFile[record.nesting] ?? []), ...found];
    }
  }
  return { tests, failures };
}

async function engineRun(dir) {
  const logFile = path.join(dir, 'engine.log');
  const status = await run('ctest', ['--output-on-failure', '-j', jobs], { cwd: build, logFile });
  const results = ctestResults(await readFile(logFile, 'utf8'));
  const failures = results.filter(r => !r.passed).map(r => ({ name: r.name, error: r.error }));
  if (status !== 0 && !failures.length) failures.push({ name: '(ctest itself)', error: `exit status ${status}, see ${logFile}` });
  return { tests: results.length, failures };
}

async function pageRun(dir) {
  const files = readdirSync(path.join(root, 'tests', 'page')).filter(f => f.endsWith('.test.mjs')).sort()
    .map(f => path.join(root, 'tests', 'page', f));
  const resultFile = path.join(dir, 'page.jsonl');
  const status = await run('node', ['--test', '--test-concurrency=2',
    '--test-reporter=' + path.join(root, 'scripts', 'test-repeat-reporter.mjs'), '--test-reporter-destination=' + resultFile,
    '--test-reporter=spec', '--test-reporter-destination=stdout', ...files],
  { cwd: root, env: { LEDORA_BUILD: build }, logFile: path.join(dir, 'page.log') });
  const { tests, failures } = pageResults(await readFile(resultFile, 'utf8').catch(() => ''));
  if (status !== 0 && !failures.length) failures.push({ name: '(node --test itself)', error: `exit status ${status}, see ${dir}/page.log` });
  return { tests, failures };
}

const load = () => os.loadavg().map(n => n.toFixed(1)).join(' ');
const suites = [['engine', engineRun], ['page', pageRun]].filter(([name]) => !only || name === only);
const counts = new Map();
const sizes = new Map();
const out = path.join(build, only ? 'test-repeat-' + only : 'test-repeat');
await rm(out, { recursive: true, force: true });
console.log(`test-repeat: ${runs} runs of ${suites.map(s => s[0]).join(' and ')}; load average ${load()}`);
for (let i = 1; i <= runs; i += 1) {
  const dir = path.join(out, 'run-' + i);
  await mkdir(dir, { recursive: true });
  const parts = [];
  for (const [suite, body] of suites) {
    const { tests, failures } = await body(dir);
    sizes.set(suite, [...(sizes.get(suite) ?? []), tests]);
    for (const failure of failures) {
      const key = suite + '  ' + failure.name;
      const seen = counts.get(key) ?? { failures: 0, error: failure.error, runs: [] };
      seen.failures += 1;
      seen.runs.push(i);
      counts.set(key, seen);
    }
    parts.push(`${suite} ${tests} tests, ${failures.length} failed`);
  }
  console.log(`run ${i}/${runs}: ${parts.join('; ')} (load average ${load()})`);
}

for (const [suite, list] of sizes) console.log(`${suite}: ${list.join(', ')} tests in the runs`);
if (!counts.size) {
  console.log(`test-repeat: no test failed in ${runs} runs`);
  process.exit(0);
}
console.log(`\nfailed/runs  suite   test (runs; first error)`);
for (const [key, seen] of [...counts].sort((a, b) => b[1].failures - a[1].failures || a[0].localeCompare(b[0]))) {
  console.log(`${(seen.failures + '/' + runs).padEnd(12)} ${key} (${seen.runs.join(',')}; ${seen.error})`);
}
console.log(`\nlogs: ${out}/run-*/`);
process.exit(1);
