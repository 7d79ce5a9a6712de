import { describe, expect, it } from 'vitest';
import { confirmPhraseTyped, passphraseChangeError } from './dataControls';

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
