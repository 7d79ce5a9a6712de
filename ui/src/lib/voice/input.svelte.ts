// Voice input: the microphone button's two paths. Streaming: the capture module's 16 kHz frames go
// through voice activity detection, and the growing utterance is sent as WAV over the voice socket,
// which answers partial and final transcripts. Fallback: the whole utterance is recorded by the
// platform's recorder and transcribed in one request.

import { api, messageOf } from '$lib/api/client';
import type { VoiceCapabilities } from '$lib/api/types';
import { identity } from '$lib/identity';
import { DEFAULT_SILENCE_MS, VoiceActivity } from './vad';
import { concatFrames, encodeWav } from './wav';

export type VoiceState = 'idle' | 'recording' | 'transcribing';

export const WORKLET_URL = '/voice-worklet.js';
export const WORKLET_NAME = 'downsampler-16k';
export const OPEN_TIMEOUT_MS = 2000;
export const DEFAULT_CADENCE_MS = 700;
export const RECORDING_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus', 'audio/mp4'];

/** The file name extension that goes with a recording's content type. */
export function recordingExtension(type: string): string {
  const t = type.toLowerCase();
  if (t.includes('mp4') || t.includes('m4a') || t.includes('aac')) return 'm4a';
  if (t.includes('ogg')) return 'ogg';
  if (t.includes('wav')) return 'wav';
  return 'webm';
}

/** What the controls tell the chat screen. */
export interface VoiceInputEvents {
  started(): void;
  partial(committed: string, interim: string): void;
  final(text: string): void;
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export class VoiceInput {
  state = $state<VoiceState>('idle');
  error = $state('');
  #events: VoiceInputEvents;
  #capabilities: VoiceCapabilities | null = null;

  // streaming path
  #media: MediaStream | null = null;
  #context: AudioContext | null = null;
  #source: MediaStreamAudioSourceNode | null = null;
  #node: AudioWorkletNode | null = null;
  #mute: GainNode | null = null;
  #socket: WebSocket | null = null;
  #vad: VoiceActivity | null = null;
  #timer: ReturnType<typeof setInterval> | undefined;
  #sentSamples = 0;
  #ending = false;

  // fallback path
  #recorder: MediaRecorder | null = null;

  constructor(events: VoiceInputEvents) {
    this.#events = events;
  }

  /** The microphone button. */
  async press(): Promise<void> {
    this.error = '';
    if (this.state === 'recording') {
      if (this.#recorder) this.#recorder.stop();
      else this.#endUtterance();
      return;
    }
    if (this.state === 'transcribing') return;
    this.#events.started();
    if (!this.#capabilities) {
      try {
        this.#capabilities = await api.voiceCapabilities();
      } catch {
        this.#capabilities = null; // asked again on the next press
      }
    }
    if (this.#capabilities?.streaming && typeof AudioWorkletNode !== 'undefined' && typeof navigator.mediaDevices?.getUserMedia === 'function') {
      if (await this.#startStreaming(this.#capabilities)) return;
      this.error = '';
    }
    await this.#startRecorder();
  }

  /** The screen is going away. */
  close(): void {
    if (this.#recorder) {
      this.#recorder.onstop = null;
      if (this.#recorder.state !== 'inactive') this.#recorder.stop();
      this.#recorder = null;
    }
    this.#stopMedia();
    this.#teardown();
    this.state = 'idle';
  }

  // --- streaming path ------------------------------------------------------------------------------

  async #startStreaming(caps: VoiceCapabilities): Promise<boolean> {
    try {
      this.#media = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true }
      });
      this.#context = new AudioContext({ sampleRate: 16000 });
      await this.#context.audioWorklet.addModule(WORKLET_URL);
      this.#source = this.#context.createMediaStreamSource(this.#media);
      this.#node = new AudioWorkletNode(this.#context, WORKLET_NAME);
      this.#source.connect(this.#node);
      // The processor only posts frames. Some engines run only nodes that lead to the output, so
      // it gets a silent path there: nothing of the microphone is heard.
      this.#mute = this.#context.createGain();
      this.#mute.gain.value = 0;
      this.#node.connect(this.#mute).connect(this.#context.destination);
      await this.#openSocket();
    } catch {
      this.#teardown();
      return false;
    }
    const silence = caps.vad_silence_ms > 0 ? caps.vad_silence_ms : DEFAULT_SILENCE_MS;
    const cadence = caps.commit_cadence_ms > 0 ? caps.commit_cadence_ms : DEFAULT_CADENCE_MS;
    this.#vad = new VoiceActivity(silence, () => this.#endUtterance());
    this.#node!.port.onmessage = (event: MessageEvent<{ frame: Float32Array; rms: number }>) => {
      if (this.#vad && !this.#ending) this.#vad.push(event.data.frame, event.data.rms);
    };
    this.#timer = setInterval(() => this.#sendWindow(), cadence);
    this.state = 'recording';
    return true;
  }

  async #openSocket(): Promise<void> {
    const socket = await api.openVoiceSocket();
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    await new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('voice socket did not open')), OPEN_TIMEOUT_MS);
      socket.onopen = () => {
        clearTimeout(timer);
        resolve();
      };
      socket.onerror = socket.onclose = () => {
        clearTimeout(timer);
        reject(new Error('voice socket failed'));
      };
    });
    socket.send(JSON.stringify({ token: identity.session()?.access_token ?? null }));
    socket.onerror = null;
    socket.onmessage = (event) => this.#onMessage(event.data);
    socket.onclose = (event) => this.#onClose(event.code);
  }

  #socketOpen(): boolean {
    return this.#socket !== null && this.#socket.readyState === WebSocket.OPEN;
  }

  #sendWindow(): void {
    const vad = this.#vad;
    if (!vad || !this.#socketOpen() || !vad.speaking || vad.samples <= this.#sentSamples) return;
    this.#socket!.send(encodeWav(concatFrames(vad.utterance)));
    this.#sentSamples = vad.samples;
  }

  #endUtterance(): void {
    if (this.#ending) return;
    this.#ending = true;
    clearInterval(this.#timer);
    const vad = this.#vad;
    if (this.#socketOpen() && vad && vad.samples > 0) {
      this.#socket!.send(encodeWav(concatFrames(vad.utterance)));
      this.#socket!.send(JSON.stringify({ type: 'finalize' }));
      // The microphone is no longer needed while the final transcript is made.
      this.#stopMedia();
      this.state = 'transcribing';
      return;
    }
    this.#teardown();
    this.state = 'idle';
  }

  #onMessage(data: unknown): void {
    if (typeof data !== 'string') return;
    let message: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(data);
      if (!parsed || typeof parsed !== 'object') return;
      message = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    if (message.error === 'stt_unreachable') return;
    if (message.final === true) {
      this.#events.final(str(message.committed).trim());
      this.#teardown();
      this.state = 'idle';
      return;
    }
    this.#events.partial(str(message.committed).trim(), str(message.interim).trim());
  }

  #onClose(code: number): void {
    if (code === 4401) this.error = 'voice auth failed';
    else if (this.state === 'recording' && !this.#ending) this.error = 'voice stream dropped';
    this.#teardown();
    this.state = 'idle';
  }

  #stopMedia(): void {
    this.#media?.getTracks().forEach((t) => t.stop());
    this.#media = null;
  }

  #teardown(): void {
    clearInterval(this.#timer);
    this.#timer = undefined;
    if (this.#node) {
      this.#node.port.onmessage = null;
      this.#node.disconnect();
    }
    this.#source?.disconnect();
    this.#mute?.disconnect();
    this.#mute = null;
    this.#node = null;
    this.#source = null;
    if (this.#socket) {
      const socket = this.#socket;
      socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
      if (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING) socket.close();
    }
    this.#socket = null;
    void this.#context?.close().catch(() => undefined);
    this.#context = null;
    this.#stopMedia();
    this.#vad?.clear();
    this.#vad = null;
    this.#sentSamples = 0;
    this.#ending = false;
  }

  // --- fallback path -------------------------------------------------------------------------------

  async #startRecorder(): Promise<void> {
    let media: MediaStream;
    try {
      media = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      this.error = (e instanceof Error && e.message) || 'microphone access denied';
      this.state = 'idle';
      return;
    }
    try {
      const type = RECORDING_TYPES.find((t) => MediaRecorder.isTypeSupported(t)) ?? '';
      const recorder = new MediaRecorder(media, type ? { mimeType: type } : undefined);
      const pieces: Blob[] = [];
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) pieces.push(event.data);
      };
      recorder.onstop = () => {
        media.getTracks().forEach((t) => t.stop());
        this.#recorder = null;
        void this.#transcribe(new Blob(pieces, { type: type || 'audio/webm' }), type || 'audio/webm');
      };
      this.#recorder = recorder;
      this.#media = media;
      recorder.start();
      this.state = 'recording';
    } catch (e) {
      media.getTracks().forEach((t) => t.stop());
      this.#recorder = null;
      this.error = messageOf(e) || 'transcription failed';
      this.state = 'idle';
    }
  }

  async #transcribe(recording: Blob, type: string): Promise<void> {
    this.#media = null;
    this.state = 'transcribing';
    try {
      const body: { text?: unknown } = await api.transcribe(recording, `recording.${recordingExtension(type)}`);
      this.#events.final(str(body.text).trim());
    } catch (e) {
      this.error = (e instanceof Error && e.message) || 'transcription failed';
    } finally {
      this.state = 'idle';
    }
  }
}
