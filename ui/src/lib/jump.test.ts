import { describe, expect, it } from 'vitest';
import { jumpTarget } from './jump';

describe('the navigation search', () => {
  it.each([
    ['rs429358', '/variants/rs429358'],
    [' RS429358 ', '/variants/rs429358'],
    ['i3000001', '/variants/i3000001'],
    ['apoe', '/genes/APOE'],
    ['HLA-DQA1', '/genes/HLA-DQA1'],
    ['C4orf33', '/genes/C4ORF33'],
    ['', null],
    ['   ', null],
    ['../settings', null],
    ['apoe e4', null]
  ])('%j opens %j', (text, target) => {
    expect(jumpTarget(text)).toBe(target);
  });
});
