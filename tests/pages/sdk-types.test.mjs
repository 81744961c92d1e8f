// The kit's declarations (sdk/shell.d.ts) under the TypeScript compiler: the demo broker page's
// script type-checks against them, and a page's wrong calls are reported, each where it stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const tsc = path.join(here, 'node_modules/.bin/tsc');

function type_check(config) {
  const run = spawnSync(tsc, ['-p', path.join(here, 'types', config), '--pretty', 'false'], {
    encoding: 'utf8',
    timeout: 120000
  });
  assert.equal(run.error, undefined, `tsc did not run: ${run.error}`);
  return { status: run.status, output: run.stdout + run.stderr };
}

test('the demo broker page type-checks against the declarations', () => {
  const { status, output } = type_check('tsconfig.demo.json');
  assert.equal(output, '');
  assert.equal(status, 0);
});

test('every wrong call is reported, and nothing else', () => {
  const source = fs.readFileSync(path.join(here, 'types/calls.ts'), 'utf8').split('\n');
  const marked = source.flatMap((line, i) => (line.includes('// wrong:') ? [i + 1] : []));
  assert.ok(marked.length >= 10, 'the fixture holds its wrong calls');

  const { status, output } = type_check('tsconfig.wrong.json');
  assert.notEqual(status, 0);
  const reported = new Set();
  for (const line of output.split('\n')) {
    const error = /^(.*)\((\d+),\d+\): error TS\d+:/.exec(line);
    if (!error) continue;
    assert.equal(path.basename(error[1]), 'calls.ts', `an error outside the fixture: ${line}`);
    reported.add(Number(error[2]));
  }
  assert.deepEqual([...reported].sort((a, b) => a - b), marked, output);
});
