// Runs the page tests, as many files at once as the machine suits: a file's test
// process and its Chromium keep about two cores busy, and more at once only adds
// contention (on two cores one file at a time is the quickest).
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import { ROOT } from './server.js';

const jobs = Math.max(1, Math.floor(os.availableParallelism() / 2));
const files = process.argv.length > 2 ? process.argv.slice(2) : ['tests/page/'];
const result = spawnSync(
  process.execPath,
  ['--test', `--test-concurrency=${jobs}`, '--test-timeout=900000', '--test-force-exit', ...files],
  { cwd: ROOT, stdio: 'inherit' },
);
process.exit(result.status ?? 1);
