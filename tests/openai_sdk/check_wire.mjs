// Holds the recorded wire of the fake OpenAI service (tests/support/fake_openai_recording.hpp) to the
// official SDK: every message becomes an object literal typed as the SDK's event union or
// parameter/response type, checked by tsc with --strict --exactOptionalPropertyTypes (so an
// unknown field, a wrong value or a missing required field fails), and the documented rules are
// checked beside it. The first message that does not conform is named, with its test.
//
// Usage: node check_wire.mjs --records DIR --sdk-root DIR(with node_modules) --work DIR
//        [--expect-failure TEXT]   (the checker's own test: it must fail, naming TEXT)

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { documentedRules } from './wire_rules.mjs';

function argument(name) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : undefined;
}

const recordsDir = argument('--records');
const sdkRoot = argument('--sdk-root');
const workDir = argument('--work');
const expectedFailure = argument('--expect-failure');
if (!recordsDir || !sdkRoot || !workDir) {
  console.error('usage: check_wire.mjs --records DIR --sdk-root DIR --work DIR [--expect-failure TEXT]');
  process.exit(2);
}

// Which SDK type each recorded message must be. The service never sends Response.output_text: the
// SDK computes it on the client from the output items (addOutputText), so the wire answer is the
// Response without it.
const TYPES = {
  'translation client': 'RT.RealtimeTranslationClientEvent',
  'translation service': 'RT.RealtimeTranslationServerEvent',
  'transcription client': 'RT.RealtimeClientEvent',
  'transcription service': 'RT.RealtimeServerEvent',
  'conversation client': 'RT.RealtimeClientEvent',
  'conversation service': 'RT.RealtimeServerEvent',
  'translation.handshake client': '{ model: RT.RealtimeTranslationSessionCreateRequest["model"] }',
  'conversation.handshake client': '{ model: NonNullable<RT.RealtimeSessionCreateRequest["model"]> }',
  'responses client': 'Responses.ResponseCreateParamsNonStreaming',
  'responses service': 'Omit<Responses.Response, "output_text">',
  // The upload's file is not JSON; every other field is checked.
  'audio.transcriptions client': 'Omit<Transcriptions.TranscriptionCreateParamsNonStreaming, "file">',
  'audio.transcriptions service': 'Transcriptions.Transcription',
  'audio.speech client': 'Speech.SpeechCreateParams',
};

// ---- the recordings --------------------------------------------------------------------------

function shapeOf(value, key) {
  if (Array.isArray(value)) return `[${[...new Set(value.map((v) => shapeOf(v, key)))].sort().join(',')}]`;
  if (value === null) return '0';
  if (typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${k}:${shapeOf(value[k], k)}`).join(',')}}`;
  }
  if (typeof value === 'string') return ['type', 'model', 'voice', 'status'].includes(key) ? JSON.stringify(value) : 's';
  return typeof value === 'boolean' ? 'b' : 'n';
}

function readRecords() {
  if (!fs.existsSync(recordsDir)) return [];
  const records = [];
  const seen = new Set();
  for (const file of fs.readdirSync(recordsDir).filter((f) => f.endsWith('.jsonl')).sort()) {
    const lines = fs.readFileSync(path.join(recordsDir, file), 'utf8').split('\n');
    lines.forEach((line, i) => {
      if (!line.trim()) return;
      let record;
      try {
        record = JSON.parse(line);
      } catch {
        // A process that ended mid-line leaves a torn last line; anything else is a fault.
        if (i === lines.length - 1 || i === lines.length - 2) return;
        throw new Error(`${file}:${i + 1} is not JSON`);
      }
      const key = `${record.channel} ${record.from} ${JSON.stringify(record.notes ?? {})} ${shapeOf(record.message, '')}`;
      if (seen.has(key)) return;
      seen.add(key);
      records.push({ ...record, where: `${file}:${i + 1}` });
    });
  }
  return records;
}

function describe(record) {
  const type = record.message && typeof record.message === 'object' && typeof record.message.type === 'string'
    ? ` "${record.message.type}"`
    : '';
  const who = record.from === 'client' ? 'sent by the product' : 'sent by the fake service';
  return `${record.channel}${type} ${who} (test ${record.test || 'unknown'}, ${record.where})`;
}

// ---- the type check ------------------------------------------------------------------------------

function typeScript(records) {
  const lines = [
    "import type * as RT from 'openai/resources/realtime/realtime';",
    "import type * as Responses from 'openai/resources/responses/responses';",
    "import type * as Transcriptions from 'openai/resources/audio/transcriptions';",
    "import type * as Speech from 'openai/resources/audio/speech';",
    '',
  ];
  const owner = []; // line number (1-based) -> record index
  records.forEach((record, index) => {
    const type = TYPES[`${record.channel} ${record.from}`];
    const literal = JSON.stringify(record.message, null, 2).split('\n');
    const start = lines.length + 1;
    lines.push(`// ${describe(record)}`);
    lines.push(`export const message${index}: ${type} = ${literal[0]}`, ...literal.slice(1));
    lines[lines.length - 1] += ';';
    for (let n = start; n <= lines.length; ++n) owner[n] = index;
  });
  return { text: lines.join('\n') + '\n', owner };
}

function typeErrors(records) {
  const { text, owner } = typeScript(records);
  fs.mkdirSync(workDir, { recursive: true });
  const file = path.join(workDir, 'wire.ts');
  fs.writeFileSync(file, text);
  // The module settings live in a project file (an empty "types" cannot be given on the command
  // line); the checks that matter are on the command line itself.
  const project = path.join(workDir, 'tsconfig.json');
  fs.writeFileSync(project, JSON.stringify({
    compilerOptions: {
      target: 'es2022', module: 'commonjs', moduleResolution: 'node10', lib: ['es2022', 'dom'], types: [],
      skipLibCheck: true, baseUrl: path.join(sdkRoot, 'node_modules'),
    },
    files: [file],
  }, null, 2));
  const tsc = path.join(sdkRoot, 'node_modules', 'typescript', 'bin', 'tsc');
  const run = spawnSync(process.execPath, [
    tsc, '-p', project, '--strict', '--exactOptionalPropertyTypes', '--noEmit', '--pretty', 'false',
  ], { cwd: workDir, encoding: 'utf8' });
  if (run.error) throw run.error;
  const errors = new Map(); // record index -> first message
  const loose = [];
  for (const line of `${run.stdout}${run.stderr}`.split('\n')) {
    const m = line.match(/wire\.ts\((\d+),\d+\): error (TS\d+: .*)$/);
    if (m && owner[Number(m[1])] !== undefined) {
      const index = owner[Number(m[1])];
      if (!errors.has(index)) errors.set(index, `${m[2]} (wire.ts line ${m[1]})`);
    } else if (line.includes('error TS')) {
      loose.push(line);
    }
  }
  // An error outside every message (an import the SDK no longer has) makes the whole check void.
  if (loose.length > 0) throw new Error(`tsc failed outside the messages:\n${loose.join('\n')}`);
  if (run.status !== 0 && errors.size === 0) throw new Error(`tsc failed:\n${run.stdout}${run.stderr}`);
  return errors;
}

// ---- main ----------------------------------------------------------------------------------------

function findings() {
  const records = readRecords();
  if (records.length === 0) {
    return { records, first: `no messages were recorded in ${recordsDir}: the suites that talk to the fake did not run` };
  }
  const unknown = records.find((r) => !TYPES[`${r.channel} ${r.from}`]);
  if (unknown) return { records, first: `${describe(unknown)}: no SDK type is known for this channel` };
  const rules = documentedRules(path.join(sdkRoot, 'node_modules', 'openai'));
  const failures = new Map(typeErrors(records));
  records.forEach((record, index) => {
    for (const rule of rules) {
      const broken = rule.check(record);
      if (broken && !failures.has(index)) failures.set(index, `${rule.name}: ${broken}`);
    }
  });
  if (failures.size === 0) return { records, first: undefined };
  const index = Math.min(...failures.keys());
  const first = `${describe(records[index])} does not conform to the SDK: ${failures.get(index)}\n` +
    `  message: ${JSON.stringify(records[index].message)}` +
    (failures.size > 1 ? `\n  (${failures.size - 1} further message shape(s) do not conform either; see ${workDir}/wire.ts)` : '');
  return { records, first };
}

let result;
try {
  result = findings();
} catch (error) {
  console.error(`the SDK check could not run: ${error.message}`);
  process.exit(1);
}
if (expectedFailure !== undefined) {
  if (result.first && result.first.includes(expectedFailure)) {
    console.log(`refused as expected: ${result.first}`);
    process.exit(0);
  }
  console.error(`expected a failure naming "${expectedFailure}", got: ${result.first ?? 'every message conforms'}`);
  process.exit(1);
}
if (result.first) {
  console.error(result.first);
  process.exit(1);
}
console.log(`${result.records.length} message shapes conform to the SDK`);
