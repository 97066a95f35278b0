// The benchmark's baseline: the MCP SDK's own client in a warm node process, timing connect,
// one callTool and close against URL, N times after one warm-up. Prints the mean in ms.
// Usage: node mcp-client-bench.mjs URL N   (trust the server with NODE_EXTRA_CA_CERTS)
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, n] = process.argv.slice(2);

async function once() {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  await client.callTool({ name: "ping", arguments: {} });
  await client.close();
}

await once();
let total = 0;
for (let i = 0; i < Number(n); i++) {
  const t0 = performance.now();
  await once();
  total += performance.now() - t0;
}
process.stdout.write(`${(total / Number(n)).toFixed(3)}\n`);
