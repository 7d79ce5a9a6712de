// The voice settings: voice mode and read aloud (both off at every page load), the voice character
// and synthesis voice, the playback speed, and a short "activating" flag after switching on.
// Values are kept under "kesto.*" browser-storage keys.

import { writable, type Readable } from 'svelte/store';

export const VOICE_MODE_KEY = 'kesto.voiceMode';
export const TTS_ENABLED_KEY = 'kesto.ttsEnabled';
export const VOICE_CHARACTER_KEY = 'kesto.voiceCharacter';
export const TTS_VOICE_KEY = 'kesto.ttsVoice';
export const SPEED_KEY = 'kesto.speed';
export const ACTIVATING_MS = 1200;

export const VOICE_CHARACTERS = ['natural', 'vitruvian', 'robot', 'synth'] as const;
export type VoiceCharacter = (typeof VOICE_CHARACTERS)[number];

export interface VoiceSettings {
  voiceMode: boolean;
  ttsEnabled: boolean;
  voiceCharacter: VoiceCharacter;
  ttsVoice: string;
  speed: number;
  activating: boolean;
}

export const DEFAULT_VOICE_SETTINGS: VoiceSettings = {
  voiceMode: false,
  ttsEnabled: false,
  voiceCharacter: 'vitruvian',
  ttsVoice: 'af_nicole',
  speed: 1,
  activating: false
};

type Store = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export interface VoiceStore extends Readable<VoiceSettings> {
  setVoiceMode(on: boolean): void;
  toggle(): void;
  setTtsEnabled(on: boolean): void;
  toggleTts(): void;
  setVoiceCharacter(character: string): void;
  setTtsVoice(voice: string): void;
  setSpeed(speed: number): void;
  current(): VoiceSettings;
}

function isCharacter(value: unknown): value is VoiceCharacter {
  return typeof value === 'string' && (VOICE_CHARACTERS as readonly string[]).includes(value);
}

/** A speed from 0.5 to 2, rounded to 2 decimals; null otherwise. */
export function validSpeed(value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n) || n < 0.5 || n > 2) return null;
  return Math.round(n * 100) / 100;
}

export function createVoiceStore(storage: Store | undefined, setTimer = setTimeout, clearTimer = clearTimeout): VoiceStore {
  const read = (key: string): string | null => {
    try {
      return storage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  };
  const write = (key: string, value: string) => {
    try {
      storage?.setItem(key, value);
    } catch {
      // storage refused: the value lives for this page load
    }
  };
  // Voice mode and read aloud never carry over from an earlier page load.
  try {
    storage?.removeItem(VOICE_MODE_KEY);
    storage?.removeItem(TTS_ENABLED_KEY);
  } catch {
    // nothing stored, nothing to remove
  }
  const storedCharacter = read(VOICE_CHARACTER_KEY);
  const storedVoice = read(TTS_VOICE_KEY);
  let state: VoiceSettings = {
    ...DEFAULT_VOICE_SETTINGS,
    voiceCharacter: isCharacter(storedCharacter) ? storedCharacter : DEFAULT_VOICE_SETTINGS.voiceCharacter,
    ttsVoice: storedVoice && storedVoice.trim() !== '' ? storedVoice : DEFAULT_VOICE_SETTINGS.ttsVoice,
    speed: validSpeed(read(SPEED_KEY)) ?? DEFAULT_VOICE_SETTINGS.speed
  };
  const store = writable(state);
  let activatingTimer: ReturnType<typeof setTimeout> | undefined;

  const set = (patch: Partial<VoiceSettings>) => {
    state = { ...state, ...patch };
    store.set(state);
  };
  const activate = () => {
    clearTimer(activatingTimer);
    set({ activating: true });
    activatingTimer = setTimer(() => set({ activating: false }), ACTIVATING_MS);
  };

  const setVoiceMode = (on: boolean) => {
    write(VOICE_MODE_KEY, String(on));
    set({ voiceMode: on });
    if (on) activate();
  };
  const setTtsEnabled = (on: boolean) => {
    write(TTS_ENABLED_KEY, String(on));
    set({ ttsEnabled: on });
    if (on) activate();
  };

  return {
    subscribe: store.subscribe,
    current: () => state,
    setVoiceMode,
    toggle: () => setVoiceMode(!state.voiceMode),
    setTtsEnabled,
    toggleTts: () => setTtsEnabled(!state.ttsEnabled),
    setVoiceCharacter(character: string) {
      if (!isCharacter(character)) return;
      write(VOICE_CHARACTER_KEY, character);
      set({ voiceCharacter: character });
    },
    setTtsVoice(voice: string) {
      write(TTS_VOICE_KEY, voice);
      set({ ttsVoice: voice });
    },
    setSpeed(speed: number) {
      const valid = validSpeed(speed);
      if (valid === null) return;
      write(SPEED_KEY, String(valid));
      set({ speed: valid });
    }
  };
}

function pageStorage(): Store | undefined {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

/** The page's voice settings. */
export const voice: VoiceStore = createVoiceStore(pageStorage());
