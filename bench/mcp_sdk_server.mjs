// The comparison server of mcp_bench.mjs: an MCP TypeScript SDK server (the pinned version of
// src/mcp) on stdio that lists the tools tarvinex listed (the saved listing, parsed afresh for
// every request) and answers verification.run with a canned result of the same size.
// node bench/mcp_sdk_server.mjs LISTING.json RESULT.json
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const sdk = createRequire(new URL('../src/mcp/package.json', import.meta.url));
const load = (path) => import(sdk.resolve(`@modelcontextprotocol/sdk/${path}`));
const { Server } = await load('server/index.js');
const { StdioServerTransport } = await load('server/stdio.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await load('types.js');

const listing = readFileSync(process.argv[2], 'utf8');
const result = readFileSync(process.argv[3], 'utf8');
const server = new Server({ name: 'sdk-bench', version: '1.0.0' }, { capabilities: { tools: { listChanged: false } } });
server.setRequestHandler(ListToolsRequestSchema, async () => JSON.parse(listing));
server.setRequestHandler(CallToolRequestSchema, async () => JSON.parse(result));
await server.connect(new StdioServerTransport());
