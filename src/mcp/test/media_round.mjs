// The media tools through the SDK client, against a media service that the calling test runs
// (media_node_test.cpp): the fake service with the fixture catalogue ("catalogue"), or a listener
// that takes the request and hangs up without an answer ("silent").
// node media_round.mjs PROGRAM catalogue|silent ROOT-FLAGS...
import test from 'node:test';
import assert from 'node:assert/strict';
import { connect, newAjv } from './session.mjs';

const [mode, ...rootFlags] = process.argv.slice(3);
const env = { ...process.env };

const fixedMedia = ['media.capabilities', 'media.job.artifact', 'media.job.cancel', 'media.job.receipt', 'media.job.status', 'media.reconciling'];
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

// Every input and output schema of the listing compiled by Ajv 2020 with its default options.
function compileAll(tools) {
  const ajv = newAjv();
  const input = new Map();
  const output = new Map();
  for (const t of tools) {
    input.set(t.name, ajv.compile(t.inputSchema));
    output.set(t.name, ajv.compile(t.outputSchema));
  }
  return { input, output };
}

if (mode === 'catalogue') {
  test('media tools over the catalogue', async () => {
    const { client } = await connect(env, rootFlags);
    try {
      const { tools } = await client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        ['media.capabilities', 'media.generate.image.basic', 'media.generate.speech.hd', ...fixedMedia.slice(1), ...fixed],
      );
      const { input, output } = compileAll(tools);
      const call = async (name, args) => {
        const result = await client.callTool({ name, arguments: args });
        const validate = output.get(name);
        assert.ok(validate(result.structuredContent), `${name}: ${JSON.stringify(validate.errors)}`);
        assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
        return result;
      };

      // The advertised generation schema takes what the server takes, and refuses what it refuses.
      const speech = { fundingMode: 'platform_points', idempotencyKey: 'media-key-0001', prompt: 'hi', voice: { speed: 1 } };
      const accepts = input.get('media.generate.speech.hd');
      assert.ok(accepts(speech), JSON.stringify(accepts.errors));
      assert.equal(accepts({ ...speech, prompt: 'too long' }), false);
      assert.equal(accepts({ ...speech, fundingMode: undefined }), false);
      const image = { fundingMode: 'platform_points', idempotencyKey: 'media-key-0002', size: '512' };
      assert.ok(input.get('media.generate.image.basic')(image));
      assert.equal(input.get('media.generate.image.basic')({ ...image, size: '256' }), false);
      const created = await call('media.generate.speech.hd', speech);
      assert.equal(created.isError, undefined, created.content[0].text);
      assert.equal(created.structuredContent.job.jobId, 'j-1');
      assert.equal(created.structuredContent.terminal, false);

      const missingMode = await call('media.generate.speech.hd', { prompt: 'hi', voice: { speed: 1 } });
      assert.equal(missingMode.isError, true);
      assert.equal(missingMode.structuredContent.code, 'media_funding_mode_required');

      const status = await call('media.job.status', { jobId: 'j-1' });
      assert.equal(status.isError, true);
      assert.equal(status.structuredContent.job.state, 'failed');
      assert.equal(status.structuredContent.terminal, true);

      const artifact = await call('media.job.artifact', { jobId: 'j-1' });
      assert.equal(artifact.isError, undefined, artifact.content[0].text);
      assert.equal(artifact.structuredContent.artifact.sizeBytes, 10);

      const reconciling = await call('media.reconciling', {});
      assert.deepEqual(
        reconciling.structuredContent.jobs.map((j) => j.jobId),
        ['r1'],
      );

      // The live catalogue in its order (by id), disabled tier included, each tier with the schema its tool advertises.
      const catalogue = await call('media.capabilities', {});
      assert.deepEqual(
        catalogue.structuredContent.tiers.map((t) => [t.id, t.enabled]),
        [
          ['image.basic', true],
          ['music.off', false],
          ['speech.hd', true],
        ],
      );
      const listed = new Map(tools.map((t) => [t.name, t.inputSchema]));
      for (const tier of catalogue.structuredContent.tiers.filter((t) => t.enabled)) {
        assert.deepEqual(tier.inputSchema, listed.get(`media.generate.${tier.id}`));
      }
    } finally {
      await client.close();
    }
  });
} else if (mode === 'silent') {
  test('media tools with a service that never answers', async () => {
    const { client } = await connect(env, rootFlags);
    try {
      const first = await client.listTools();
      assert.deepEqual(
        first.tools.map((t) => t.name),
        [...fixedMedia, ...fixed],
      );
      compileAll(first.tools);
      // The failed fetch is remembered (the calling test counts the connections): the second
      // listing does not wait for the service again.
      assert.deepEqual(await client.listTools(), first);

      const generated = await client.callTool({
        name: 'media.generate.speech.hd',
        arguments: { fundingMode: 'platform_points', prompt: 'hi' },
      });
      assert.equal(generated.isError, true);
      assert.deepEqual(Object.keys(generated.structuredContent), ['code', 'message', 'outcome']);
      assert.equal(generated.structuredContent.outcome, 'blocked');
      assert.match(generated.structuredContent.code, /^platform_/);
    } finally {
      await client.close();
    }
  });
} else {
  throw new Error(`unknown mode ${mode}`);
}
