// The documented rules of the OpenAI service that the SDK's types cannot express, each checked on
// one recorded message (its channel, its sender, the message and the connection's notes).
import fs from 'node:fs';
import path from 'node:path';

// Every model the SDK's comments give an announced shutdown date, from the installed SDK itself.
function shutdownModels(sdkPackage) {
  const models = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.d.ts')) {
        const comments = fs.readFileSync(full, 'utf8').match(/\/\*\*[\s\S]*?\*\//g) ?? [];
        for (const comment of comments) {
          if (!comment.includes('Announced shutdown')) continue;
          const text = comment.replace(/^\s*\/?\*+\/?/gm, ' ').replace(/\s+/g, ' ');
          for (const m of text.matchAll(/((?:"[^"]+"\s*,?\s*)+):\s*Announced shutdown date:\s*(\d{4}-\d{2}-\d{2})/g)) {
            for (const name of m[1].matchAll(/"([^"]+)"/g)) models.set(name[1], m[2]);
          }
        }
      }
    }
  };
  walk(path.join(sdkPackage, 'resources'));
  if (models.size === 0) throw new Error('no shutdown dates found in the SDK: its comments changed form');
  return models;
}

// Tests that configure a retired model on purpose, to show how the product treats such a setting.
const RETIRED_MODEL_TESTS = [/^engine_tests AIClientTest\.OnlyAReasoningModelIsToldItsReasoningEffort$/];

function modelsIn(value, out = []) {
  if (Array.isArray(value)) value.forEach((v) => modelsIn(v, out));
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (k === 'model' && typeof v === 'string') out.push(v);
      else modelsIn(v, out);
    }
  }
  return out;
}

function allRules(shutdown) {
  return [
    {
      name: 'no model with an announced shutdown',
      check(record) {
        // Every model of /v1/audio/speech has an announced shutdown: the product speaks there only for
        // a speech model its settings name explicitly.
        if (record.from !== 'client' || record.channel === 'audio.speech') return undefined;
        if (RETIRED_MODEL_TESTS.some((test) => test.test(record.test ?? ''))) return undefined;
        for (const model of modelsIn(record.message)) {
          const date = shutdown.get(model);
          if (date) return `asks for the model "${model}", whose shutdown the SDK announces for ${date}`;
        }
        return undefined;
      },
    },
    {
      // Without it the service sends the bridge no source text at all.
      name: 'source transcription asked for in the bridge\'s sessions',
      check(record) {
        if (record.channel !== 'translation' || record.from !== 'client') return undefined;
        // The session's own tests open sessions with options of their choosing; every other
        // translation session is a bridge's.
        if (/^backend_tests RealtimeTranslationSession/.test(record.test ?? '')) return undefined;
        if (record.message?.type !== 'session.input_audio_buffer.append' || record.notes?.source_transcription !== false) {
          return undefined;
        }
        return 'sends audio before any "session.update" asked for audio.input.transcription.model';
      },
    },
    {
      // The service refuses a new voice (and model) once the session has produced audio.
      name: 'voice not changed after audio',
      check(record) {
        if (record.channel !== 'conversation' || record.from !== 'client') return undefined;
        if (record.message?.type !== 'session.update' || record.notes?.after_audio !== true) return undefined;
        const session = record.message.session ?? {};
        if (session.audio?.output?.voice !== undefined) return 'sets the voice after the session produced audio';
        if (session.model !== undefined) return 'sets the model after the session produced audio';
        return undefined;
      },
    },
  ];
}

// The rules, with the shutdown dates read from the installed SDK package.
export function documentedRules(sdkPackage) {
  return allRules(shutdownModels(sdkPackage));
}
