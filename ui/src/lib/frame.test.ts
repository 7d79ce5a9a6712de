import { describe, expect, it } from 'vitest';
import { frameOf } from './frame';

describe('the frame of a screen', () => {
  it.each([
    ['/', 'strip'],
    ['/upload', 'strip'],
    ['/onboarding', 'strip'],
    ['/dashboard', 'full'],
    ['/chat', 'full'],
    ['/settings', 'full'],
    ['/genes', 'full'],
    ['/genes/[gene]', 'full'],
    ['/tags/[tag]', 'full'],
    ['/domains/[domain]', 'full'],
    ['/variants/[rsid]', 'full'],
    ['/login', 'none'],
    ['/terms', 'none'],
    ['/demo', 'none'],
    ['/chatter', 'none'],
    [null, 'full']
  ] as const)('%s → %s', (route, frame) => {
    expect(frameOf(route)).toBe(frame);
  });
});
