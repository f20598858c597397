// The built `tolvka-cli mcp` driven by the official MCP SDK client over its
// stdio transport, on a data folder made by the seed program
// (TOLVKA_MCP_DATA: XDG folders inside it; companies 1 "Firma Testowa" and
// 2 "Druga Firma" in the test and demo databases).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const program = process.env.TOLVKA_CLI;
const root = process.env.TOLVKA_MCP_DATA;

let client;

before(async () => {
  assert.ok(program && root, 'TOLVKA_CLI and TOLVKA_MCP_DATA must be set');
  const transport = new StdioClientTransport({
    command: program,
    args: ['--env', 'test', 'mcp'],
    env: {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: root,
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_STATE_HOME: join(root, 'state'),
      XDG_CACHE_HOME: join(root, 'cache'),
      TZ: 'Europe/Warsaw',
    },
    stderr: 'pipe',
  });
  client = new Client({ name: 'tolvka-sdk-test', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
});

const names = (tools) => tools.map((t) => t.name);

test('initialize gives the server information', () => {
  assert.deepEqual(client.getServerVersion(), { name: 'tolvka', version: '0.19.1' });
  assert.ok(client.getServerCapabilities().tools);
  assert.ok(client.getInstructions().startsWith('Tolvka MCP server - Polish invoicing app with KSeF integration.'));
});

test('the tool list is complete, sorted and the same after switching environment', async () => {
  const first = await client.listTools();
  assert.equal(first.nextCursor, undefined);
  assert.equal(first.tools.length, 47);
  assert.equal(first.tools[0].name, 'attach_file');
  assert.equal(first.tools.at(-1).name, 'update_contractor');
  assert.deepEqual(names(first.tools), [...names(first.tools)].sort());

  const switched = await client.callTool({ name: 'switch_environment', arguments: { env: 'demo' } });
  const second = await client.listTools();
  const back = await client.callTool({ name: 'switch_environment', arguments: { env: 'test' } });
  assert.equal(switched.isError, false, switched.content[0].text);
  const moved = JSON.parse(switched.content[0].text);
  assert.deepEqual([moved.previous, moved.current, moved.company_id], ['test', 'demo', 1]);
  assert.equal(JSON.parse(back.content[0].text).current, 'test');
  assert.deepEqual(second, first);
});

test('a wrong argument type is an error result', async () => {
  for (const [name, args] of [['switch_company', { company_id: 'two' }], ['get_invoice', { id: '1' }]]) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, name);
    assert.equal(result.content.length, 1);
    assert.ok(result.content[0].text.startsWith('failed to deserialize parameters: '), result.content[0].text);
  }
});

test('an unknown tool and an unsupported method are protocol errors', async () => {
  await assert.rejects(client.callTool({ name: 'update_product', arguments: {} }), (error) => {
    assert.ok(error instanceof McpError);
    assert.equal(error.code, -32602);
    assert.match(error.message, /tool not found/);
    return true;
  });
  await assert.rejects(client.getPrompt({ name: 'x' }), (error) => {
    assert.equal(error.code, -32601);
    assert.match(error.message, /prompts\/get/);
    return true;
  });
});

test('overlapping calls are each answered with their own result', async () => {
  const [environment, companies, switched] = await Promise.all([
    client.callTool({ name: 'get_environment', arguments: {} }),
    client.callTool({ name: 'list_companies', arguments: {} }),
    client.callTool({ name: 'switch_company', arguments: { company_id: 1 } }),
  ]);
  assert.equal(JSON.parse(environment.content[0].text).env, 'test');
  assert.deepEqual(JSON.parse(companies.content[0].text).companies.map((c) => c.id), [1, 2]);
  assert.equal(JSON.parse(switched.content[0].text).current_company_id, 1);
});
