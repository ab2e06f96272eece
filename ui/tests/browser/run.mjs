// The page's browser tests: node tests/browser/run.mjs [dist folder] [artifact folder] [name filter]
import { resolve } from 'node:path';
import { tests as shellTests } from './page.tests.mjs';
import { tests as workTests } from './work.tests.mjs';
import { tests as lookTests } from './look.tests.mjs';
import { runSuite } from './harness.mjs';

const [dist = 'dist', artifacts = 'test-artifacts', only] = process.argv.slice(2);
const ok = await runSuite([...shellTests, ...workTests, ...lookTests], { dist: resolve(dist), artifacts: resolve(artifacts), only });
process.exit(ok ? 0 : 1);
