// Compiles every input schema that the tool records publish with a strict
// draft 2020-12 validator. The schemas are written by the C++ test
// ToolSchemas.WritesEverySchemaForTheValidator into TOLVKA_SCHEMA_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';

const dir = process.env.TOLVKA_SCHEMA_DIR;

// The integer and number formats the schemas name; ajv knows none by itself.
const formats = ['int32', 'int64', 'uint', 'uint16', 'uint32', 'uint64', 'double'];

test('every tool schema compiles in strict mode', () => {
  assert.ok(dir, 'TOLVKA_SCHEMA_DIR is not set');
  const files = readdirSync(dir).filter((f) => f.endsWith('.json'));
  assert.ok(files.length > 0, `no schemas in ${dir}`);
  for (const file of files) {
    const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
    for (const f of formats) ajv.addFormat(f, true);
    const schema = JSON.parse(readFileSync(join(dir, file), 'utf8'));
    assert.doesNotThrow(() => ajv.compile(schema), file);
  }
});

test('a compiled schema accepts and refuses what the readers do', () => {
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const f of formats) ajv.addFormat(f, true);
  const validate = ajv.compile(JSON.parse(readFileSync(join(dir, 'ListInvoicesParams.json'), 'utf8')));
  assert.ok(validate({}));
  assert.ok(validate({ limit: null, direction: 'issued' }));
  assert.ok(!validate({ limit: -1 }));
  assert.ok(!validate({ value_from: '100' }));
});
