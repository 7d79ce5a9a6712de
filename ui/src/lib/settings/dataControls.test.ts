import { describe, expect, it } from 'vitest';
import { changeRefusal, confirmPhraseTyped, passphraseChangeError } from './dataControls';

describe('the passphrase change form', () => {
  it.each([
    [{ current: '', next: 'new passphrase', confirm: 'new passphrase' }, 'Enter your current passphrase.'],
    [{ current: 'old passphrase', next: 'seven77', confirm: 'seven77' }, 'Passphrase must be at least 8 characters.'],
    // characters, not UTF-16 units: four emoji are four characters
    [{ current: 'old passphrase', next: '🧬🧬🧬🧬', confirm: '🧬🧬🧬🧬' }, 'Passphrase must be at least 8 characters.'],
    [{ current: 'old passphrase', next: 'new passphrase', confirm: 'new passphrase!' }, 'Passphrases do not match.'],
    [{ current: 'same passphrase', next: 'same passphrase', confirm: 'same passphrase' }, 'The new passphrase is the same as the current one.'],
    [{ current: 'old passphrase', next: 'eight888', confirm: 'eight888' }, null],
    [{ current: 'x', next: '🧬🧬🧬🧬🧬🧬🧬🧬', confirm: '🧬🧬🧬🧬🧬🧬🧬🧬' }, null]
  ])('%j → %j', (form, want) => {
    expect(passphraseChangeError(form)).toBe(want);
  });

  it.each([
    [Response.json({ detail: 'wrong passphrase' }, { status: 401 }), 'wrong passphrase'],
    [Response.json({ detail: 'encryption not enabled' }, { status: 409 }), 'encryption not enabled'],
    [new Response('Internal Server Error', { status: 500 }), 'could not change the passphrase (500)']
  ])('a refusal reads %#', async (response, want) => {
    expect(await changeRefusal(response)).toBe(want);
  });
});

describe('the delete confirmation', () => {
  it.each([
    ['delete all my data', true],
    ['  delete all my data ', true],
    ['Delete all my data', false],
    ['delete all my', false],
    ['delete all my data please', false],
    ['', false]
  ])('%j → %s', (typed, want) => {
    expect(confirmPhraseTyped(typed)).toBe(want);
  });
});
