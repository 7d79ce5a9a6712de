// The one passphrase rule of the screens, checked before anything is sent (the backend checks the
// same): at least 8 characters, counted as characters rather than UTF-16 units, and, where the form
// asks for it twice, the same both times. The wording is the backend's own.

export const MIN_PASSPHRASE = 8;
export const PASSPHRASE_TOO_SHORT = 'Passphrase must be at least 8 characters.';
export const PASSPHRASES_DIFFER = 'Passphrases do not match.';

/** What is wrong with a new passphrase (and its confirmation, when the form has one), or null. */
export function passphraseProblem(passphrase: string, confirmation?: string): string | null {
  if ([...passphrase].length < MIN_PASSPHRASE) return PASSPHRASE_TOO_SHORT;
  if (confirmation !== undefined && passphrase !== confirmation) return PASSPHRASES_DIFFER;
  return null;
}
