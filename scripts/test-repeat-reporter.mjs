// A reporter for node's test runner that writes one JSON line per finished
// test or suite: its file, nesting, name, whether it passed, whether it is a
// suite and, for a failure, the first line of its error. scripts/test-repeat.mjs
// reads these lines back to name each failing test by its whole path.
export default async function* lines(source) {
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { file, nesting, name, details } = event.data;
    const record = { file: file || '', nesting, name, passed: event.type === 'test:pass', suite: details?.type === 'suite' };
    if (!record.passed) {
      const error = details?.error;
      const cause = error?.cause ?? error;
      record.error = String(cause?.message ?? cause ?? '').split('\n')[0].slice(0, 200);
    }
    yield JSON.stringify(record) + '\n';
  }
}
