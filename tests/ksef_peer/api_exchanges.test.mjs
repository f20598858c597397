// Holds the exchanges of the main flows (written by the C++ test
// ApiExchanges.MainFlowsAreWrittenForTheValidator into TOLVKA_API_EXCHANGES)
// against the KSeF API description TOLVKA_OPEN_API (OpenAPI 3.0): each
// request is one the description defines, with the body it defines, and each
// answer has a status and a content type the operation lists, its body valid
// under the operation's schema. Formats are annotations; `nullable` admits
// null. ajv is taken from the packages installed in the folder TOLVKA_AJV_HOME.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

const require = createRequire(resolve(process.env.TOLVKA_AJV_HOME ?? '.', 'package.json'));
const Ajv = require('ajv');

const description = JSON.parse(readFileSync(process.env.TOLVKA_OPEN_API, 'utf8'));

function mapValues(object, f) {
  return Object.fromEntries(Object.entries(object).map(([key, value]) => [key, f(value)]));
}

// An OpenAPI 3.0 schema object as a JSON Schema: `nullable` as a union with
// null, a `$ref` to the description's components (its siblings ignored, as
// OpenAPI 3.0 does, but `nullable`), examples and extensions dropped.
function convert(node) {
  if (Array.isArray(node)) return node.map(convert);
  if (node === null || typeof node !== 'object') return node;
  let out;
  if (typeof node.$ref === 'string') {
    out = { $ref: `api${node.$ref}` };
  } else {
    out = {};
    for (const [key, value] of Object.entries(node)) {
      if (key === 'nullable' || key === 'example' || key.startsWith('x-')) continue;
      out[key] = key === 'properties' ? mapValues(value, convert) : convert(value);
    }
  }
  return node.nullable === true ? { anyOf: [{ type: 'null' }, out] } : out;
}

function validator() {
  const ajv = new Ajv({ strict: false, validateFormats: false, allErrors: true });
  ajv.addSchema({ components: { schemas: mapValues(description.components.schemas, convert) } }, 'api');
  return ajv;
}

const operations = [];
for (const [template, item] of Object.entries(description.paths))
  for (const [method, operation] of Object.entries(item))
    if (operation && operation.responses)
      operations.push({
        method: method.toUpperCase(),
        template,
        pattern: new RegExp(`^${template.replace(/\{[^}]+\}/g, '[^/]+')}$`),
        literal: template.replace(/\{[^}]+\}/g, '').length,
        operation,
      });

// The operation of a request: the template with the most fixed text wins
// ("/sessions/{ref}/invoices/failed" over "/sessions/{ref}/invoices/{inv}").
function operationOf(method, path) {
  const matching = operations.filter((o) => o.method === method && o.pattern.test(path));
  matching.sort((a, b) => b.literal - a.literal);
  return matching[0];
}

const mediaType = (text) => (text ?? '').split(';')[0].trim().toLowerCase();

// The problems of one body under the content of a request or an answer.
function bodyProblems(ajv, content, type, body, what) {
  const media = mediaType(type);
  const listed = Object.keys(content ?? {});
  if (!content?.[media]) return [`${what} of type "${media}"; the description gives ${JSON.stringify(listed)}`];
  const schema = content[media].schema;
  if (!media.endsWith('json')) {
    if (schema?.type === 'string' && body.length > 0) return [];
    return [`${what} of type "${media}" is empty`];
  }
  let value;
  try {
    value = JSON.parse(body);
  } catch {
    return [`${what} is not JSON: ${body.slice(0, 200)}`];
  }
  const validate = ajv.compile(convert(schema));
  if (validate(value)) return [];
  return [`${what} does not fit its schema: ${ajv.errorsText(validate.errors, { separator: '; ' })}: ${body.slice(0, 300)}`];
}

function problemsOf(ajv, exchange) {
  const name = `${exchange.method} ${exchange.path} ${exchange.status}`;
  const found = operationOf(exchange.method, exchange.path);
  if (!found) return [`${name}: not an operation of the description`];
  const { operation } = found;
  const problems = [];
  const request = operation.requestBody;
  if (exchange.request) {
    if (!request) problems.push('a request body the description does not define');
    else problems.push(...bodyProblems(ajv, request.content, exchange.requestType, exchange.request, 'the request'));
  } else if (request?.required) {
    problems.push('no request body, which the description requires');
  }
  const answer = operation.responses[String(exchange.status)];
  if (!answer) {
    problems.push(`status ${exchange.status}, which the operation does not list`);
  } else if (exchange.answer) {
    problems.push(...bodyProblems(ajv, answer.content, exchange.answerType, exchange.answer, 'the answer'));
  } else if (Object.keys(answer.content ?? {}).length > 0) {
    problems.push('an empty answer where the description gives a body');
  }
  return problems.map((p) => `${found.method} ${found.template} ${exchange.status}: ${p}`);
}

test('the converted schemas take and refuse what the description does', () => {
  const ajv = validator();
  const check = (name, value) => ajv.validate({ $ref: `api#/components/schemas/${name}` }, value);
  assert.ok(check('StatusInfo', { code: 200, description: 'Sukces', details: null }));
  assert.ok(!check('StatusInfo', { description: 'Sukces' }));
  assert.ok(!check('StatusInfo', { code: 200, description: '' }));
  assert.ok(check('ExceptionResponse', { exception: { exceptionDetailList: [{ exceptionCode: 1, details: null }] } }));
  assert.ok(!check('ExceptionResponse', { exception: { exceptionDetailList: [{ exceptionCode: 'x' }] } }));
  assert.ok(!check('InvoicePackagePart', { ordinalNumber: 1, partName: 'p', method: 'GET', url: 'u' }));
});

test('every exchange of the main flows is one the description defines', () => {
  const exchanges = JSON.parse(readFileSync(process.env.TOLVKA_API_EXCHANGES, 'utf8'));
  const ajv = validator();
  const problems = exchanges.flatMap((exchange) => problemsOf(ajv, exchange));
  assert.deepEqual(problems, []);

  const seen = new Set(
    exchanges.map((e) => {
      const found = operationOf(e.method, e.path);
      return `${e.method} ${found?.template ?? e.path} ${e.status}`;
    }),
  );
  const flows = [
    'GET /security/public-key-certificates 200',
    'POST /auth/challenge 200',
    'POST /auth/ksef-token 202',
    'GET /auth/{referenceNumber} 200',
    'POST /auth/token/redeem 200',
    'POST /auth/token/refresh 200',
    'POST /sessions/online 201',
    'POST /sessions/online/{referenceNumber}/invoices 202',
    'POST /sessions/online/{referenceNumber}/close 204',
    'GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber} 200',
    'GET /sessions/{referenceNumber}/invoices/{invoiceReferenceNumber} 400',
    'GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo 200',
    'GET /sessions/{referenceNumber}/invoices/ksef/{ksefNumber}/upo 400',
    'GET /invoices/ksef/{ksefNumber} 200',
    'GET /sessions 200',
    'GET /sessions 401',
    'GET /sessions 429',
    'GET /sessions/{referenceNumber}/invoices 200',
    'POST /invoices/exports 201',
    'GET /invoices/exports/{referenceNumber} 200',
    'GET /invoices/exports/{referenceNumber} 400',
  ];
  assert.deepEqual(flows.filter((f) => !seen.has(f)), []);
});
