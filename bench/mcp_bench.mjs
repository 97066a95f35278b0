// One session each against `tarvinex mcp serve` and bench/mcp_sdk_server.mjs, driven by raw
// JSON-RPC lines (no SDK on the client side): start to the initialize reply, N sequential
// tools/list, N sequential tools/call of verification.run {}, N pipelined tools/list; then ratios.
// node bench/mcp_bench.mjs [build-release/cmd/tarvinex/tarvinex] [N]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const program = process.argv[2] ?? 'build-release/cmd/tarvinex/tarvinex';
const N = Number(process.argv[3] ?? 200);
const home = mkdtempSync(join(tmpdir(), 'tarvinex-mcp-bench-'));
const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config') };

class Peer {
  constructor(command, args) {
    this.started = process.hrtime.bigint();
    this.child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    // Replies stay the bytes as read (the pieces of each line) until one is looked at: decoding
    // every 40 KB listing into a string cost the driver more than either server spent on it.
    this.pieces = [];
    this.waiting = [];
    this.child.stdout.on('data', (chunk) => {
      let start = 0;
      let nl;
      while ((nl = chunk.indexOf(10, start)) >= 0) {
        this.pieces.push(chunk.subarray(start, nl));
        const line = this.pieces;
        this.pieces = [];
        start = nl + 1;
        this.waiting.shift()?.(line);
      }
      if (start < chunk.length) this.pieces.push(chunk.subarray(start));
    });
  }
  send(lines) {
    const replies = lines.map(() => new Promise((resolve) => this.waiting.push(resolve)));
    this.child.stdin.write(lines.map((l) => JSON.stringify(l) + '\n').join(''));
    return Promise.all(replies);
  }
  close() {
    this.child.stdin.end();
  }
}

const ms = (a, b) => Number(b - a) / 1e6;
const text = (pieces) => Buffer.concat(pieces).toString('utf8');
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];
const init = { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } };
const ready = { jsonrpc: '2.0', method: 'notifications/initialized' };
const list = (id) => ({ jsonrpc: '2.0', id, method: 'tools/list' });
const call = (id) => ({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'verification.run', arguments: {} } });

async function session(command, args) {
  const peer = new Peer(command, args);
  const [initReply] = await peer.send([init]);
  const start = ms(peer.started, process.hrtime.bigint());
  peer.child.stdin.write(JSON.stringify(ready) + '\n');
  const timed = async (make) => {
    const out = [];
    let last;
    for (let i = 1; i <= N; i++) {
      const t = process.hrtime.bigint();
      [last] = await peer.send([make(i)]);
      out.push(ms(t, process.hrtime.bigint()));
    }
    return { times: out, last };
  };
  const lists = await timed(list);
  const calls = await timed(call);
  const t = process.hrtime.bigint();
  await peer.send(Array.from({ length: N }, (_, i) => list(i + 1)));
  const pipelined = ms(t, process.hrtime.bigint());
  peer.close();
  return { start, initReply, lists, calls, pipelinedPerSecond: (N * 1000) / pipelined };
}

const versionFloor = () => {
  const t = process.hrtime.bigint();
  execFileSync(program, ['version'], { env });
  return ms(t, process.hrtime.bigint());
};

try {
  const ours = await session(program, ['mcp', 'serve']);
  const listingFile = join(home, 'listing.json');
  const resultFile = join(home, 'result.json');
  const listing = text(ours.lists.last);
  writeFileSync(listingFile, JSON.stringify(JSON.parse(listing).result));
  writeFileSync(resultFile, JSON.stringify(JSON.parse(text(ours.calls.last)).result));
  const sdk = await session(process.execPath, [fileURLToPath(new URL('mcp_sdk_server.mjs', import.meta.url)), listingFile, resultFile]);
  const floors = Array.from({ length: 20 }, versionFloor);
  const row = (name, a, b) => console.log(`${name.padEnd(28)} tarvinex ${a.toFixed(3).padStart(9)}  sdk ${b.toFixed(3).padStart(9)}  ratio ${(a / b).toFixed(3)}`);
  console.log(`N = ${N}; listing ${listing.length} bytes`);
  row('start to initialize (ms)', ours.start, sdk.start);
  row('tools/list p50 (ms)', pct(ours.lists.times, 50), pct(sdk.lists.times, 50));
  row('tools/list p99 (ms)', pct(ours.lists.times, 99), pct(sdk.lists.times, 99));
  row('tools/call p50 (ms)', pct(ours.calls.times, 50), pct(sdk.calls.times, 50));
  row('tools/call p99 (ms)', pct(ours.calls.times, 99), pct(sdk.calls.times, 99));
  row('pipelined lists per second', ours.pipelinedPerSecond, sdk.pipelinedPerSecond);
  console.log(`tarvinex version (exec floor) p50 ${pct(floors, 50).toFixed(3)} ms`);
} finally {
  rmSync(home, { recursive: true, force: true });
}
