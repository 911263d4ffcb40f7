// Screenshots of the window tests, kept as artifacts in artifacts/window/.
import { mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot } from '../../page/support/processes.mjs';

export const artifactDir = path.join(repoRoot, 'artifacts', 'window');

// The width and height a PNG file states in its header.
export function pngSize(png) {
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (png.length < 24 || !png.subarray(0, 8).equals(signature)) throw new Error('not a PNG image');
  return [png.readUInt32BE(16), png.readUInt32BE(20)];
}

// Saves the screenshot under the name and answers its size.
export async function saveScreenshot(name, png) {
  await mkdir(artifactDir, { recursive: true });
  await writeFile(path.join(artifactDir, `${name}.png`), png);
  return pngSize(png);
}

// Removes the screenshots of an earlier run whose names start so.
export async function clearScreenshots(prefix) {
  let names = [];
  try {
    names = await readdir(artifactDir);
  } catch {
    return;
  }
  await Promise.all(names.filter(name => name.startsWith(prefix)).map(name => rm(path.join(artifactDir, name), { force: true })));
}
