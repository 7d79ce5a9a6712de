import { describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { ACTIVATING_MS, createVoiceStore } from './voice';

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k)
  };
}

describe('voice settings', () => {
  it('starts with voice mode and read aloud off whatever was stored, and keeps the rest', () => {
    const storage = memory({
      'kesto.voiceMode': 'true',
      'kesto.ttsEnabled': 'true',
      'kesto.voiceCharacter': 'robot',
      'kesto.ttsVoice': 'bf_emma',
      'kesto.speed': '1.25'
    });
    const store = createVoiceStore(storage);
    expect(get(store)).toEqual({ voiceMode: false, ttsEnabled: false, voiceCharacter: 'robot', ttsVoice: 'bf_emma', speed: 1.25, activating: false });
    expect(storage.data.has('kesto.voiceMode')).toBe(false);
    expect(storage.data.has('kesto.ttsEnabled')).toBe(false);
  });

  it.each([
    [{ 'kesto.voiceCharacter': 'opera' }, 'voiceCharacter', 'vitruvian'],
    [{ 'kesto.speed': '3' }, 'speed', 1],
    [{ 'kesto.speed': 'fast' }, 'speed', 1],
    [{}, 'ttsVoice', 'af_nicole']
  ])('ignores or defaults %j', (stored, field, value) => {
    expect(get(createVoiceStore(memory(stored as Record<string, string>)))[field as 'speed']).toBe(value);
  });

  it('stores each change, rounds the speed and refuses what is out of range', () => {
    const storage = memory();
    const store = createVoiceStore(storage);
    store.setSpeed(1.234);
    store.setSpeed(2.5);
    store.setVoiceCharacter('synth');
    store.setVoiceCharacter('opera');
    store.toggle();
    store.toggleTts();
    expect(Object.fromEntries(storage.data)).toEqual({
      'kesto.speed': '1.23',
      'kesto.voiceCharacter': 'synth',
      'kesto.voiceMode': 'true',
      'kesto.ttsEnabled': 'true'
    });
  });

  it('is activating for 1,200 ms after switching on', () => {
    vi.useFakeTimers();
    try {
      const store = createVoiceStore(memory());
      store.setVoiceMode(true);
      expect(store.current().activating).toBe(true);
      vi.advanceTimersByTime(ACTIVATING_MS - 1);
      expect(store.current().activating).toBe(true);
      vi.advanceTimersByTime(1);
      expect(store.current().activating).toBe(false);
      store.setVoiceMode(false);
      expect(store.current().activating).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
