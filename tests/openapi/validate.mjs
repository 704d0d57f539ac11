// SPDX-License-Identifier: MIT
// The JavaScript half of the openapi test. Reads one job as JSON on
// standard input and writes its verdicts as JSON on standard output:
//
//   {"document": PATH}
//       the document checked against the OpenAPI 3.1 schemas by
//       @seriousme/openapi-schema-validator, its $refs resolved, and each
//       of its components/schemas compiled by Ajv in strict mode, on its
//       own: {"errors": [...], "description": the document as JSON}
//   {"document": PATH, "instances": [{"schema": NAME, "text": JSON TEXT}]}
//       also each instance, parsed as a client would (JSON.parse), against
//       the named component: {"errors": [...], "results": [[error, ...]]}
//
// Strict mode refuses unknown keywords and keywords that do not fit the
// schema's type, so a misspelt keyword cannot quietly make a schema accept
// everything.
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const job = JSON.parse(readFileSync(0, "utf8"));
const errors = [];

const validator = new Validator();
const checked = await validator.validate(job.document);
if (!checked.valid) {
  errors.push(`not a valid OpenAPI document: ${JSON.stringify(checked.errors)}`);
} else if (validator.version !== "3.1") {
  errors.push(`OpenAPI version ${validator.version}, expected 3.1`);
}
// As written: resolving the $refs replaces them in place.
const description = structuredClone(validator.specification);
try {
  validator.resolveRefs();
} catch (error) {
  errors.push(`a $ref does not resolve: ${error.message}`);
}

const ajv = new Ajv2020({ strict: true, allErrors: true });
const compiled = {};
for (const [name, schema] of Object.entries(description.components?.schemas ?? {})) {
  try {
    compiled[name] = ajv.compile(schema);
  } catch (error) {
    errors.push(`components/schemas/${name}: ${error.message}`);
  }
}

function verdict({ schema, text }) {
  const validate = compiled[schema];
  if (!validate) {
    return [`no schema ${schema}`];
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    return [`not JSON: ${error.message}`];
  }
  if (validate(value)) {
    return [];
  }
  return validate.errors.map((e) => `${e.instancePath || "/"} ${e.message} (${e.schemaPath})`);
}

const answer = { errors };
if (job.instances) {
  answer.results = job.instances.map(verdict);
} else {
  answer.description = description;
}
process.stdout.write(JSON.stringify(answer));
