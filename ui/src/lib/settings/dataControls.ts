// The user's control of the data on this computer: change the passphrase, delete everything.

import { detailOf } from '../api/client';
import { DELETE_CONFIRM_PHRASE } from '../api/types';

export const MIN_PASSPHRASE = 8;
export const PASSPHRASE_CHANGED = '✓ passphrase changed';

export interface PassphraseChange {
  current: string;
  next: string;
  confirm: string;
}

/** What is wrong with the form before anything is sent, or null. Lengths count characters. */
export function passphraseChangeError(form: PassphraseChange): string | null {
  if (form.current === '') return 'Enter your current passphrase.';
  if ([...form.next].length < MIN_PASSPHRASE) return 'Passphrase must be at least 8 characters.';
  if (form.next !== form.confirm) return 'Passphrases do not match.';
  if (form.next === form.current) return 'The new passphrase is the same as the current one.';
  return null;
}

/** The error text of a refused change: the backend's own words ("wrong passphrase"), or a general one. */
export async function changeRefusal(response: Response): Promise<string> {
  return (await detailOf(response)) ?? `could not change the passphrase (${response.status})`;
}

/** True when the confirmation typed is the phrase (blanks around it do not count). */
export function confirmPhraseTyped(typed: string): boolean {
  return typed.trim() === DELETE_CONFIRM_PHRASE;
}

/** What "delete all my data" removes, in the words the confirmation uses. */
export const DELETED_ITEMS = [
  'the imported genome and every marker read from it',
  'the cached knowledge: SNPedia, ClinVar and PubMed answers kept on this computer',
  'the passphrase and the keys that encrypt your data',
  'the downloaded reference gene table'
] as const;
