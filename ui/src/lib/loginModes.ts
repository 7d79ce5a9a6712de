// The sign-in screen's modes and their words.

export type LoginMode = 'login' | 'signup' | 'forgot' | 'update';

export const HEADINGS: Record<LoginMode, string> = {
  login: 'Sign in',
  signup: 'Create account',
  forgot: 'Reset password',
  update: 'Set new password'
};

export const SUBMIT_LABELS: Record<LoginMode, string> = {
  login: 'Sign in',
  signup: 'Create account',
  forgot: 'Send reset link',
  update: 'Set new password'
};

export const NOTICES = {
  signup: 'Check your email for a confirmation link.',
  forgot: 'Password reset link sent — check your email.',
  update: 'Password updated. Signing you in…'
} as const;

export const MISMATCH = 'Passwords do not match.';
/** After a new password is set, the screen leaves this much later. */
export const UPDATE_LEAVE_MS = 1500;

export interface Entry {
  mode: LoginMode;
  /** A sign-in link is being taken over: wait for the session, then leave for "/". */
  awaitSignIn: boolean;
}

/**
 * The mode the screen opens in from the address's fragment. A recovery link also carries a session,
 * but it opens the form for the new password and stays there: leaving for "/" as soon as that session
 * arrives would leave the user no way to set it.
 */
export function entryFromHash(hash: string): Entry {
  if (hash.includes('type=recovery')) return { mode: 'update', awaitSignIn: false };
  return { mode: 'login', awaitSignIn: hash.includes('access_token') };
}

export function fieldsOf(mode: LoginMode): { email: boolean; password: boolean; confirm: boolean; forgotLink: boolean } {
  return {
    email: mode !== 'update',
    password: mode !== 'forgot',
    confirm: mode === 'update',
    forgotLink: mode === 'login'
  };
}
