// One session through the MCP TypeScript SDK client: handshake, listing, and calls whose structured
// content the SDK checks against each tool's output schema (and Ajv checks again).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect, newAjv, privateHome } from './session.mjs';

const fixed = [
  'runbook.apply',
  'runbook.rollback',
  'system.capabilities',
  'verification.run',
  'workspace.adapter.call',
  'workspace.process.run',
  'workspace.provider.call',
  'workspace.script.run',
];

test('SDK round', async () => {
  const home = privateHome();
  // An unusable media address: the server runs without media tools.
  const { client, negotiated } = await connect(home.env, ['--media-base-url', 'ftp://127.0.0.1:1']);
  try {
    assert.equal(negotiated, '2025-11-25');
    const info = client.getServerVersion();
    assert.equal(info.name, 'tarvinex');
    assert.equal(info.title, 'Tarvinex CLI MCP');
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });

    // listTools compiles every output schema; one that does not compile makes it throw.
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      fixed,
    );
    const ajv = newAjv();
    const output = new Map(tools.map((t) => [t.name, ajv.compile(t.outputSchema)]));
    const checked = (name, result) => {
      const validate = output.get(name);
      assert.ok(validate(result.structuredContent), JSON.stringify(validate.errors));
      assert.equal(result.content.length, 1);
      assert.equal(result.content[0].type, 'text');
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
      return result;
    };

    const caps = checked('system.capabilities', await client.callTool({ name: 'system.capabilities', arguments: {} }));
    assert.equal(caps.isError, undefined);
    const ids = caps.structuredContent.capabilities.map((r) => r.id);
    assert.deepEqual(ids, [...ids].sort());
    assert.ok(ids.includes('runbook.apply') && ids.includes('workspace.process.run') && ids.includes('files.manifest'));
    assert.deepEqual(caps.structuredContent.capabilityPacks, []);
    assert.equal(caps.structuredContent.interface, 'mcp');
    assert.equal(caps.structuredContent.profile, 'neutral');

    const invalid = checked('verification.run', await client.callTool({ name: 'verification.run', arguments: {} }));
    assert.equal(invalid.isError, true);
    assert.equal(invalid.structuredContent.outcome, 'invalid');

    // A manifest over a temporary directory; its digests are sha256sum's.
    const work = join(home.home, 'work');
    mkdirSync(work);
    writeFileSync(join(work, 'a.txt'), 'alpha\n');
    writeFileSync(join(work, 'b.bin'), Buffer.from([0, 1, 2, 255]));
    const spec = {
      apiVersion: 'tarvinex.localaction/v1',
      kind: 'ActionSpec',
      metadata: { id: 'manifest', version: '1.0.0' },
      action: { id: 'files.manifest', version: 'v1' },
      target: { workspace: work },
      inputs: {
        files: [
          { id: 'a', path: 'a.txt', kind: 'text', mime: 'text/plain' },
          { id: 'b', path: 'b.bin', kind: 'binary', mime: 'application/octet-stream' },
        ],
      },
    };
    const manifest = checked('verification.run', await client.callTool({ name: 'verification.run', arguments: spec }));
    assert.equal(manifest.isError, undefined, manifest.content[0].text);
    assert.equal(manifest.structuredContent.outcome, 'passed');
    for (const artifact of manifest.structuredContent.artifacts) {
      const file = artifact.artifactId === 'a' ? 'a.txt' : 'b.bin';
      const sum = execFileSync('sha256sum', [join(work, file)], { encoding: 'utf8' }).split(' ')[0];
      assert.equal(artifact.sha256, `sha256:${sum}`);
    }

    // An incomplete invocation is refused by the workspace engine: still a tool result, flagged as
    // an error.
    const blocked = checked(
      'workspace.process.run',
      await client.callTool({ name: 'workspace.process.run', arguments: { apiVersion: 'tarvinex.workspace/v1' } }),
    );
    assert.equal(blocked.isError, true);
    assert.equal(blocked.structuredContent.outcome, 'invalid');

    // With onprogress the SDK sends "_meta": {"progressToken": …} in the call's params.
    let progressed = false;
    const withProgress = checked(
      'verification.run',
      await client.callTool({ name: 'verification.run', arguments: spec }, undefined, {
        onprogress: () => {
          progressed = true;
        },
      }),
    );
    assert.equal(withProgress.structuredContent.outcome, 'passed');
    assert.equal(progressed, false);

    await assert.rejects(client.callTool({ name: 'media.job.status', arguments: {} }), /Unknown tool/);
  } finally {
    await client.close();
    home.remove();
  }
});
