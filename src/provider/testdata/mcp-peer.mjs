// An MCP server of the TypeScript SDK, served over node's https with the test certificate.
// Usage: node mcp-peer.mjs MODE CERT KEY LOG
//   MODE: "sse" (sessions, event-stream answers), "json" (sessions, JSON answers),
//         "stateless" (no Mcp-Session-Id).
// Prints "listening PORT" once it listens on 127.0.0.1; appends one JSON line per HTTP request
// (its raw headers in order and its body) to LOG.
import { randomUUID } from "node:crypto";
import { appendFileSync, readFileSync } from "node:fs";
import https from "node:https";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const [mode, certFile, keyFile, logFile] = process.argv.slice(2);

// The schemas the tests pin; listed exactly as written here.
const echoSchema = {
  $schema: "http://json-schema.org/draft-07/schema#",
  type: "object",
  properties: { prompt: { type: "string" } },
  additionalProperties: false,
};
const tools = [
  { name: "zeta_echo", description: "echoes arguments and _meta", inputSchema: echoSchema },
  { name: "alpha_text", description: "text content only", inputSchema: { type: "object" } },
  { name: "fails", description: "isError", inputSchema: { type: "object" } },
  { name: "logs_first", description: "logs before answering", inputSchema: { type: "object" } },
  { name: "ping", description: "answers at once (the benchmark's tool)", inputSchema: { type: "object" } },
];

function newServer() {
  const server = new Server({ name: "provider-test-peer", version: "1.0.0" }, { capabilities: { tools: {}, logging: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const { name, arguments: args, _meta: meta } = request.params;
    switch (name) {
      case "zeta_echo":
        return {
          content: [{ type: "text", text: "structured", annotations: { audience: ["user"] } }],
          structuredContent: { arguments: args ?? null, meta: meta ?? null },
        };
      case "alpha_text":
        return { content: [{ type: "text", text: "hello <world>" }] };
      case "fails":
        return { content: [{ type: "text", text: "no credit" }], isError: true };
      case "ping":
        return { content: [{ type: "text", text: "pong" }], structuredContent: { done: true } };
      case "logs_first":
        await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working" } });
        return { content: [{ type: "text", text: "done" }], structuredContent: { done: true } };
      default:
        throw new Error("unknown tool");
    }
  });
  return server;
}

const sessions = new Map();

async function handle(req, res, body) {
  if (mode === "stateless") {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
    const server = newServer();
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
    return;
  }
  const id = req.headers["mcp-session-id"];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    if (id) {
      res.writeHead(404).end();
      return;
    }
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: mode === "json",
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

const httpsServer = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    appendFileSync(logFile, JSON.stringify({ method: req.method, headers: req.rawHeaders, body: text }) + "\n");
    let parsed;
    try {
      parsed = text ? JSON.parse(text) : undefined;
    } catch {
      parsed = undefined;
    }
    handle(req, res, parsed).catch((err) => {
      if (!res.headersSent) res.writeHead(500).end(String(err));
    });
  });
});
httpsServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${httpsServer.address().port}\n`);
});
