import { describe, expect, it } from 'vitest';
import { entryFromHash, fieldsOf } from './loginModes';

describe('the sign-in screen', () => {
  it.each([
    ['', { mode: 'login', awaitSignIn: false }],
    ['#access_token=a&refresh_token=b&type=signup', { mode: 'login', awaitSignIn: true }],
    ['#access_token=a&refresh_token=b&type=magiclink', { mode: 'login', awaitSignIn: true }],
    // a recovery link carries a session too, but opens the form for the new password and stays
    ['#access_token=a&expires_in=3600&refresh_token=b&token_type=bearer&type=recovery', { mode: 'update', awaitSignIn: false }],
    ['#error=access_denied&error_code=otp_expired', { mode: 'login', awaitSignIn: false }]
  ])('opened with %j', (hash, entry) => {
    expect(entryFromHash(hash)).toEqual(entry);
  });

  it.each([
    ['login', { email: true, password: true, confirm: false, forgotLink: true }],
    ['signup', { email: true, password: true, confirm: false, forgotLink: false }],
    ['forgot', { email: true, password: false, confirm: false, forgotLink: false }],
    ['update', { email: false, password: true, confirm: true, forgotLink: false }]
  ] as const)('%s shows %j', (mode, fields) => {
    expect(fieldsOf(mode)).toEqual(fields);
  });
});
