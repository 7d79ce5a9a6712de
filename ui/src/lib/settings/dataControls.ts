// The user's control of the data on this computer: change the passphrase, delete everything.

import { DELETE_CONFIRM_PHRASE } from '../api/types';
import { passphraseProblem } from '../passphrase';

export const PASSPHRASE_CHANGED = '✓ passphrase changed';

export interface PassphraseChange {
  current: string;
  next: string;
  confirm: string;
}

/** What is wrong with the form before anything is sent, or null. Lengths count characters. */
export function passphraseChangeError(form: PassphraseChange): string | null {
  if (form.current === '') return 'Enter your current passphrase.';
  const problem = passphraseProblem(form.next, form.confirm);
  if (problem) return problem;
  if (form.next === form.current) return 'The new passphrase is the same as the current one.';
  return null;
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
