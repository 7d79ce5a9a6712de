import { describe, expect, it } from 'vitest';
import { CLEARED_MESSAGE, SAVED_MESSAGE, saveBackendAddress } from './backendAddress';

function storage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { data, setItem: (k: string, v: string) => void data.set(k, v), removeItem: (k: string) => void data.delete(k) };
}

describe('saving the address of this computer', () => {
  it.each([
    ['http://100.101.102.103:8000', 'http://100.101.102.103:8000'],
    ['http://192.168.1.20:8000/', 'http://192.168.1.20:8000'],
    ['  http://192.168.1.20:8000/  ', 'http://192.168.1.20:8000']
  ])('%j is stored as %j', (typed, stored) => {
    const s = storage();
    expect(saveBackendAddress(s, typed)).toBe(SAVED_MESSAGE);
    expect(s.data.get('kesto.backendUrl')).toBe(stored);
  });

  it.each(['', '   ', '/'])('%j removes the stored address', (typed) => {
    const s = storage({ 'kesto.backendUrl': 'http://192.168.1.20:8000', other: 'kept' });
    expect(saveBackendAddress(s, typed)).toBe(CLEARED_MESSAGE);
    expect([...s.data.keys()]).toEqual(['other']);
  });
});
