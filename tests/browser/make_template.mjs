// Boots the test host once on a new data directory and stops it cleanly,
// leaving the cluster at KV_BROWSER_TEMPLATE for the browser test files to
// start from (startBusiness copies it).
import { execFileSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { startTesthost } from './support.mjs';

const target = process.env.KV_BROWSER_TEMPLATE;
if (!target) throw new Error('KV_BROWSER_TEMPLATE is not set');
rmSync(target, { recursive: true, force: true });
const host = await startTesthost({ fresh: true });
await host.ready();
await host.stop({ keepAs: target });
