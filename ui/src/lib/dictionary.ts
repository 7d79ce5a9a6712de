// Texts that a hosted build may override from the identity service's "content" table. Any key
// without an override, and every key in the desktop build, shows its default.

import { derived, writable } from 'svelte/store';
import { identity, type IdentityClient } from './identity';

export const DEFAULT_TEXTS = {
  // The import is one step (a passphrase, when asked, belongs to it), so the kicker names it rather
  // than counting steps; the privacy line promises what Settings really offers (a confirmed delete).
  'upload.step': 'import your raw data',
  'upload.title': 'Bring your genome.',
  'upload.subtitle': 'Your file is processed privately — never sent to an outside service.',
  'upload.findit.label': 'where to find it',
  'upload.privacy.label': 'your data, your control',
  'upload.privacy.body':
    'Your results are kept private, and you can delete everything at any time from Settings.',
  'landing.feature.privacy.label': 'Privacy-first',
  'landing.feature.privacy.body':
    'Your genome is encrypted on your device. It never leaves. Not even to us.',
  'landing.feature.ai.label': 'AI-powered',
  'landing.feature.ai.body':
    'Every answer is backed by real research — SNPedia, PubMed, and ClinVar — so you can check the source.',
  'landing.feature.forever.label': 'Local-first',
  'landing.feature.forever.body':
    'A bundled AI runs right on your machine, so your DNA is analyzed on-device — never processed in the cloud. No cloud dependency.',
  'landing.footer.legal': 'educational use only · not medical advice · cite consensus guidelines',
  'onboarding.title.unlock': 'Unlock your genome',
  'onboarding.subtitle.unlock': 'Enter your passphrase to continue.',
  'onboarding.note.line1':
    'Your passphrase is protected on your device with strong, one-way encryption.',
  'onboarding.note.line2': 'It is never sent anywhere or stored in a readable form.',
  'chat.noprovider':
    'AI isn’t connected yet — add your key in Settings to start asking questions.'
} as const;

export type TextKey = keyof typeof DEFAULT_TEXTS;

const overrides = writable<Record<string, string>>({});

/** The text lookup; `$texts('upload.title')` in a component. */
export const texts = derived(overrides, ($overrides) => (key: TextKey): string =>
  $overrides[key] ?? DEFAULT_TEXTS[key]
);

let loading: Promise<void> | null = null;

/** Loads the overrides once per page load (hosted builds only); failures keep the defaults. */
export function loadTextOverrides(client: IdentityClient = identity): Promise<void> {
  if (!client.configured) return Promise.resolve();
  loading ??= client.loadContent().then((rows) => overrides.set(rows));
  return loading;
}
