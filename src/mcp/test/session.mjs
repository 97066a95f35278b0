// Shared by the node tests: a private home for the program, the SDK client over stdio on the built
// `tarvinex mcp serve`, and Ajv 2020 with formats, as agents and the SDK use them.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

export const program = process.argv[2];
if (!program) throw new Error('usage: node <test>.mjs <path to tarvinex>');

export function privateHome() {
  const home = mkdtempSync(join(tmpdir(), 'tarvinex-mcp-'));
  return {
    home,
    env: {
      ...process.env,
      HOME: home,
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_CONFIG_HOME: join(home, 'config'),
    },
    remove() {
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A connected client; `negotiated` holds the protocol version the server chose.
export async function connect(env, args = []) {
  const transport = new StdioClientTransport({ command: program, args: [...args, 'mcp', 'serve'], env, stderr: 'pipe' });
  const session = { negotiated: undefined };
  transport.setProtocolVersion = (v) => {
    session.negotiated = v;
  };
  const client = new Client({ name: 'tarvinex-node-test', version: '1.0.0' });
  await client.connect(transport);
  session.client = client;
  return session;
}

export function newAjv() {
  const ajv = new Ajv2020();
  addFormats(ajv);
  return ajv;
}

// The reply lines of one session fed `lines` at once (the program ends at the end of its input).
export function rawSession(env, lines) {
  const input = lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l)) + '\n').join('');
  const out = execFileSync(program, ['mcp', 'serve'], { env, input, maxBuffer: 64 << 20, encoding: 'utf8' });
  return out.split('\n').filter((l) => l !== '');
}

export const handshake = [
  { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25', clientInfo: { name: 'raw' } } },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
];
