#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Holds the API description, docs/openapi.yaml, against the program.

  - The document is valid OpenAPI 3.1 (@seriousme/openapi-schema-validator),
    its $refs resolve, and Ajv in strict mode compiles each of its
    components/schemas on its own.
  - Every answer of every black-box case, as the program gives it, and every
    answer of the allocation-failure requests with each of their
    allocations failing in turn, validates against Response; the fallback
    also against FallbackResponse. A success has a context exactly when
    its request had one, and the same one.
  - The body of every request the program accepts validates against
    Request; every body it refuses by a rule of the envelope or of a
    method (2100, 2102, 2103, 2104) does not, but for the one rule that a
    schema cannot say: a duration written as 30.0 or 1e3.
  - Deliberately wrong answers fail against Response: the schema is not
    permissive.
  - The examples are real answers: each equals an answer of a black-box
    case, and the case of a request example answers the response example
    of the same name. Request examples validate against Request.
  - Its version is the project's, and its error codes and message forms
    are those of docs/API.md's table.

The validation runs in Node.js, with the validator that ./dev test installs
(build/node/openapi) before the tests run; the test is skipped, saying so,
where it is not there."""

import collections
import functools
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import harness
from failing_allocations import failing_run
from places import DOCS

HERE = Path(__file__).resolve().parent
DOCUMENT = DOCS / "openapi.yaml"
API_GUIDE = DOCS / "API.md"
RULE_CODES = {2100, 2102, 2103, 2104}
# What docs/API.md's placeholders stand for, to try its message forms on
# the document's.
SAMPLES = {"SYSTEM ERROR TEXT": "Input/output error", "METHOD": "find", "VERSION": "2.0",
           "LINE": "1", "TEXT": "end of file expected near '}'", "TYPE": "string",
           "LENGTH": "20000", "VALUE": "3601"}


# musl's texts for the errors of the device-failure cases (EIO, ENOTBLK,
# EEXIST, EPERM, and a number it does not know).
MUSL_TEXTS = ["I/O error", "Block device required", "File exists", "Operation not permitted",
              "No error information"]


def parsed(text):
    """A JSON text as a value, or None."""
    try:
        return json.loads(text)
    except (ValueError, RecursionError):  # deeper than Python's parser goes
        return None


def same(a, b):
    """Equal as JSON, members in the same order."""
    return json.dumps(a) == json.dumps(b)


def wrong_answers():
    """(what is wrong, answer text): each must fail against Response."""
    find = {"apiVersion": "1.1", "method": "find", "data": {}}
    supported = {"method": "getSupportedVersions", "data": {"apiVersions": ["1.1"]}}

    def error(code, message):
        return {"apiVersion": "1.1", "error": {"code": code, "message": message}}

    wrong = [
        ("a code as a string", error("2201", "Service busy, failed execute 'find'")),
        ("an unknown member in data", {**find, "data": {"duration": 30}}),
        ("a success without method", {"apiVersion": "1.1", "data": {}}),
        ("an unknown member in getSupportedVersions' data",
         {**supported, "data": {"apiVersions": ["1.1"], "default": "1.1"}}),
        ("a version the program does not answer in", {**find, "apiVersion": "1.0"}),
        ("getSupportedVersions with an apiVersion", {"apiVersion": "1.1", **supported}),
        ("another list of versions", {**supported, "data": {"apiVersions": ["1.0", "1.1"]}}),
        ("a success without data", {"apiVersion": "1.1", "method": "stop"}),
        ("a context that is not a string", {**find, "context": 7}),
        ("a member besides those of a success", {**find, "error": None}),
        ("an error with a context", {**error(2201, "Service busy, failed execute 'find'"),
                                     "context": "c"}),
        ("a code the program never answers", error(2105, "Service busy, failed execute 'find'")),
        ("a message of another code", error(2201, "JSON unsupported method: x")),
        ("busy for a method that makes no device call",
         error(2201, "Service busy, failed execute 'getSupportedVersions'")),
        ("an error without a message", {"apiVersion": "1.1", "error": {"code": 1100}}),
        ("an error with a further member", {"apiVersion": "1.1", "error": {
            "code": 1100, "message": "Failed to handle query", "detail": ""}}),
        ("an error without apiVersion",
         {"error": {"code": 1100, "message": "Failed to handle query"}}),
        ("a fixed message with more after it", error(2200, "Cross-origin request refused!")),
        ("a length limit other than the program's",
         error(2200, "Request content unnaturally large. Got 20000, max is 16384.")),
        ("a duration bound without a number", error(2104, "'duration' thirty outside boundaries")),
        ("the method's name in another case", {**find, "method": "Find"}),
        ("an array", [find]),
    ]
    return [(what, json.dumps(answer)) for what, answer in wrong]


def run_cases(args, cases):
    """The program's answers to the black-box cases: [(case, run)]."""
    runs = harness.map_runs(functools.partial(harness.run_case, args=args), cases, args.jobs)
    return list(zip(cases, runs))


def allocation_answers(args, cases):
    """The distinct answers of the allocation-failure requests, each run
    once with every allocation it makes failing in turn."""
    answers = set()
    for case in cases:
        clean, made = failing_run(case, args, 0)
        runs = harness.map_runs(functools.partial(point_answer, case, args),
                                range(1, (made or 0) + 1), args.jobs)
        answers.update(r for r in runs + [clean.stdout] if r is not None)
    return sorted(answers)


def point_answer(case, args, k):
    run, _ = failing_run(case, args, k)
    return run.stdout if run is not None else None


def body_of(stdout):
    """The document after the program's header, or None."""
    return stdout[len(harness.HEADER):].decode("utf-8", "replace") \
        if stdout.startswith(harness.HEADER) else None


def examples(description):
    """The request examples {name: value}, and the response examples
    [(status, schema name, name, value, request body)]: the body is the
    request example of the same name, or the one its description gives as
    "Request body: `...`", or None."""
    post = description["paths"]["/cgi-bin/vorlune.cgi"]["post"]
    requests = {name: example["value"] for name, example in
                post["requestBody"]["content"]["application/json"]["examples"].items()}
    responses = []
    for status, response in post["responses"].items():
        for media in response.get("content", {}).values():
            schema = media.get("schema", {}).get("$ref", "").rsplit("/", 1)[-1]
            for name, example in media.get("examples", {}).items():
                described = re.search(r"Request body: `([^`]*)`", example.get("description", ""))
                body = json.dumps(requests[name]) if name in requests and status == "200" \
                    else described.group(1) if described else None
                responses.append((status, schema, name, example["value"], body))
    return requests, responses


def sends(case, body):
    """Whether the case's request body is BODY: the same JSON document, or
    the same text where it is none."""
    text = case.body.decode("utf-8", "replace")
    return text == body or parsed(body) is not None and parsed(body) == parsed(text)


def guide_table():
    """docs/API.md's error table: {code: (meaning, [message forms])}."""
    table = {}
    for line in API_GUIDE.read_text().splitlines():
        row = re.match(r"\| (\d{4}) \| ([^|]+) \| (.*) \|$", line)
        if row:
            forms = re.findall(r"`([^`]*)`", row.group(3))
            table[int(row.group(1))] = (row.group(2).strip(), forms)
    return table


def alternatives(branch):
    """The message forms of one code of the error schema."""
    message = branch["properties"]["message"]
    return message.get("anyOf", [message])


def matches(form, text):
    if "const" in form:
        return form["const"] == text
    return re.search(form["pattern"], text) is not None


def check_guide(report, description):
    error = description["components"]["schemas"]["ErrorResponse"]["properties"]["error"]
    codes = error["properties"]["code"]["enum"]
    branches = {b["properties"]["code"]["const"]: b for b in error["oneOf"]}
    table = guide_table()
    report.expect("the codes of the error schema, of its branches and of docs/API.md's table",
                  (sorted(codes), sorted(branches)), (sorted(table), sorted(table)))
    fallback = harness.FALLBACK.decode()
    for code in sorted(set(table) & set(branches)):
        meaning, forms = table[code]
        problems = [] if branches[code]["title"] == meaning else \
            [f"title {branches[code]['title']!r}, docs/API.md says {meaning!r}"]
        schema_forms = [f for f in alternatives(branches[code])
                        if not ("const" in f and f["const"] in fallback)]
        matched = []
        for form in forms:
            sample = functools.reduce(lambda text, key: text.replace(key, SAMPLES[key]),
                                      SAMPLES, form)
            hits = [i for i, f in enumerate(schema_forms) if matches(f, sample)]
            if len(hits) != 1:
                problems.append(f"docs/API.md's {form!r} (as {sample!r}) matches {len(hits)} "
                                "of the document's forms")
            matched += hits
        unmatched = [f for i, f in enumerate(schema_forms) if i not in matched]
        if unmatched:
            problems.append(f"the document's {unmatched} are not in docs/API.md")
        report.check(f"{code}: the document and docs/API.md give the same message forms", problems)
    report.check("docs/API.md gives the fallback body as the document does",
                 [] if fallback in API_GUIDE.read_text() else ["it lacks the fallback body"])


def validate(work, job):
    """One run of validate.mjs over JOB."""
    done = subprocess.run(["node", str(work / "validate.mjs")], input=json.dumps(job),
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError(f"validate.mjs failed:\n{done.stdout}{done.stderr}")
    return json.loads(done.stdout)


class Instances:
    """JSON texts to hold against the document's schemas, each to pass or
    to fail, all validated in one run of validate.mjs."""

    def __init__(self):
        self.items = []
        self.kinds = collections.Counter()

    def expect(self, schema, text, what, valid=True, kind="examples"):
        self.items.append((schema, text, what, valid))
        self.kinds[kind] += 1

    def check(self, report, work):
        verdicts = validate(work, {"document": str(DOCUMENT), "instances": [
            {"schema": schema, "text": text} for schema, text, _, _ in self.items]})
        for (schema, text, what, valid), errors in zip(self.items, verdicts["results"]):
            if valid:
                report.check(f"{what}: valid against {schema}", errors)
            else:
                report.check(f"{what}: refused by {schema}",
                             [] if errors else [f"{schema} accepts {harness.show(text)}"])
        print("validated: " + "; ".join(f"{kind}: {n}" for kind, n in self.kinds.items()))


def hold_cases(report, instances, runs):
    """The answers of the cases, and their requests where the program read
    them as they stand. Returns the [(case, answer as a value)], and the
    names of the refused requests that no schema can refuse."""
    answers, gaps = [], []
    for case, run in runs:
        answer = body_of(run.stdout) if run is not None else None
        if answer is None:
            report.check(f"{case.name}: an answer", f"got {run and harness.show(run.stdout)}")
            continue
        document = parsed(answer)
        answers.append((case, document))
        instances.expect("Response", answer, f"answer of {case.name}",
                         kind="answers of the cases")
        if run.stdout == harness.HEADER + harness.FALLBACK:
            instances.expect("FallbackResponse", answer, f"answer of {case.name}",
                             kind="fallback bodies, also against FallbackResponse")
        request = parsed(case.body.decode("utf-8", "replace")) if case.is_plain_post else None
        if request is None:
            continue
        if isinstance(request, dict) and isinstance(document, dict) and "method" in document:
            report.expect(f"{case.name}: context answered exactly when sent",
                          document.get("context"), request.get("context"))
        error = harness.error_of(run.stdout)
        if run.status == 0 or run.calls:
            instances.expect("Request", case.body.decode(), f"request of {case.name}",
                             kind="accepted requests")
        elif error and error[0] in RULE_CODES:
            params = request.get("params") if isinstance(request, dict) else None
            duration = params.get("duration") if isinstance(params, dict) else None
            if error[1].endswith("Expected integer, got real") and float(duration).is_integer():
                gaps.append(case.name)
            else:
                instances.expect("Request", case.body.decode(), f"refused request of {case.name}",
                                 False, kind="refused requests")
    return answers, gaps


def hold_examples(report, instances, description, answers):
    """Each example validates, is a case's answer, and answers its request."""
    requests, responses = examples(description)
    for name, value in requests.items():
        instances.expect("Request", json.dumps(value), f"request example {name}")
    for status, schema, name, value, body in responses:
        instances.expect(schema, json.dumps(value), f"response example {status} {name}")
        real = [case for case, document in answers if same(value, document)]
        report.check(f"response example {status} {name} is a black-box case's answer",
                     [] if real else [f"no case answers {json.dumps(value)}"])
        if body is not None:
            report.check(f"response example {status} {name} answers its request",
                         [] if any(sends(case, body) for case in real) else
                         [f"no case sends {body} and gets it"])


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--work-dir", required=True, help="build-tree folder for the npm packages")
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--shim", required=True, help="the failing-allocation library")
    parser.add_argument("--allocation-cases", required=True,
                        help="the requests whose allocations fail in turn")
    parser.add_argument("cases", nargs="+", help="the black-box case files, or folders of them")
    args = parser.parse_args()
    work = Path(args.work_dir).resolve()
    harness.npm_packages(HERE, work, "@seriousme/openapi-schema-validator")
    shutil.copy(HERE / "validate.mjs", work / "validate.mjs")

    report = harness.Report()
    first = validate(work, {"document": str(DOCUMENT)})
    report.check("the document is valid OpenAPI 3.1, and Ajv compiles each of its schemas",
                 first["errors"])
    description = first["description"]
    report.expect("the document's version is the project's", description["info"]["version"],
                  args.version)
    check_guide(report, description)

    instances = Instances()
    answers, gaps = hold_cases(report, instances, run_cases(args, harness.load_cases(args.cases)))
    for stdout in allocation_answers(args, harness.load_cases([args.allocation_cases])):
        answer = body_of(stdout)
        if answer is None:
            report.check("an allocation failure's answer has the header", harness.show(stdout))
        else:
            instances.expect("Response", answer, f"answer under allocation failure: {answer[:80]}",
                             kind="answers under allocation failure")
    # This build's C library is glibc; a build against musl answers the
    # device-failure cases in musl's words, which must hold as well.
    for text in MUSL_TEXTS:
        answer = harness.error_document(1100, f"Internal error, failed execute 'stop': {text}")
        instances.expect("Response", answer, f"musl's wording: {text}",
                         kind="device failures in musl's words")
    for what, text in wrong_answers():
        instances.expect("Response", text, f"wrong answer: {what}", False, kind="wrong answers")
    hold_examples(report, instances, description, answers)
    instances.check(report, work)
    print(f"refused by a rule that no schema can say, so not held against Request: {gaps}")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
