// Stand-ins for the two local speech services the sidecar relays to, speaking their HTTP
// protocols: a Whisper speech-recognition web service (POST /asr, multipart field "audio_file",
// answer {"text", "segments", "language"}) and a Kokoro speech server (POST /v1/audio/speech with
// {"model", "input", "voice", "response_format"}, answer WAV audio, chunked). Both record what they
// received and are scripted per request. Also the WAV helpers the voice tests share.

import http from 'node:http';
import net from 'node:net';

// --- WAV ----------------------------------------------------------------------------------------------

export interface WavInfo {
  riff: string;
  wave: string;
  format: number;
  channels: number;
  sampleRate: number;
  byteRate: number;
  blockAlign: number;
  bitsPerSample: number;
  dataBytes: number;
  riffSize: number;
}

/** The canonical 44-byte header's fields. */
export function wavInfo(bytes: Buffer): WavInfo {
  return {
    riff: bytes.toString('ascii', 0, 4),
    wave: bytes.toString('ascii', 8, 16),
    format: bytes.readUInt16LE(20),
    channels: bytes.readUInt16LE(22),
    sampleRate: bytes.readUInt32LE(24),
    byteRate: bytes.readUInt32LE(28),
    blockAlign: bytes.readUInt16LE(32),
    bitsPerSample: bytes.readUInt16LE(34),
    dataBytes: bytes.readUInt32LE(40),
    riffSize: bytes.readUInt32LE(4)
  };
}

/** A mono 16-bit PCM WAV file of the samples (−1…1) at `rate`. */
export function pcmWav(samples: Float32Array, rate: number): Buffer {
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write('WAVEfmt ', 8, 'ascii');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'ascii');
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((s, i) => out.writeInt16LE(Math.round(Math.max(-1, Math.min(1, s)) * 32767), 44 + i * 2));
  return out;
}

/** `seconds` of a tone (amplitude 0 gives silence). */
export function tone(seconds: number, rate: number, amplitude = 0.3, hz = 220): Float32Array {
  const n = Math.round(seconds * rate);
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) out[i] = amplitude * Math.sin((2 * Math.PI * hz * i) / rate);
  return out;
}

export function joinSamples(...parts: Float32Array[]): Float32Array {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** The samples of a mono 16-bit PCM WAV file (any header length: the "data" chunk is looked up). */
export function wavSamples(bytes: Buffer): { rate: number; samples: Float32Array } {
  let at = 12;
  let rate = 0;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') rate = bytes.readUInt32LE(at + 12);
    if (id === 'data') {
      const count = Math.floor(Math.min(size, bytes.length - at - 8) / 2);
      const samples = new Float32Array(count);
      for (let i = 0; i < count; i++) samples[i] = bytes.readInt16LE(at + 8 + i * 2) / 32768;
      return { rate, samples };
    }
    at += 8 + size + (size % 2);
  }
  throw new Error('no data chunk');
}

// --- multipart ------------------------------------------------------------------------------------------

export interface FilePart {
  name: string;
  filename: string;
  contentType: string;
  data: Buffer;
}

export function multipartFiles(contentType: string, body: Buffer): FilePart[] {
  const m = /boundary="?([^";]+)"?/.exec(contentType);
  if (!m) return [];
  const delimiter = Buffer.from(`--${m[1]}`);
  const parts: FilePart[] = [];
  let at = body.indexOf(delimiter);
  while (at >= 0) {
    at += delimiter.length;
    if (body.subarray(at, at + 2).toString() === '--') break;
    const headEnd = body.indexOf('\r\n\r\n', at);
    if (headEnd < 0) break;
    const head = body.subarray(at + 2, headEnd).toString('utf8');
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headEnd + 4);
    if (next < 0) break;
    parts.push({
      name: /name="([^"]*)"/.exec(head)?.[1] ?? '',
      filename: /filename="([^"]*)"/.exec(head)?.[1] ?? '',
      contentType: /content-type:\s*([^\r\n]+)/i.exec(head)?.[1] ?? '',
      data: body.subarray(headEnd + 4, next)
    });
    at = next + 2;
  }
  return parts;
}

// --- servers --------------------------------------------------------------------------------------------

async function listen(server: http.Server): Promise<{ url: string; close: () => Promise<void> }> {
  const sockets = new Set<net.Socket>();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${(server.address() as { port: number }).port}`,
    close: () =>
      new Promise((r) => {
        for (const s of sockets) s.destroy();
        server.close(() => r());
      })
  };
}

async function bodyOf(req: http.IncomingMessage): Promise<Buffer> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  return Buffer.concat(chunks);
}

export interface AsrUpload extends FilePart {
  query: Record<string, string>;
}

export interface SpeechToText {
  url: string;
  uploads: AsrUpload[];
  /** The transcript for each upload (its index among all uploads, and the upload). */
  answer: (index: number, upload: AsrUpload) => { status?: number; text?: string };
  close(): Promise<void>;
}

export async function startSpeechToText(): Promise<SpeechToText> {
  const stt: Partial<SpeechToText> = { uploads: [], answer: () => ({ text: '' }) };
  const server = http.createServer(async (req, res) => {
    const body = await bodyOf(req);
    const url = new URL(req.url ?? '/', 'http://standin');
    if (req.method !== 'POST' || url.pathname !== '/asr') {
      res.writeHead(404).end();
      return;
    }
    const file = multipartFiles(req.headers['content-type'] ?? '', body).find((p) => p.name === 'audio_file');
    if (!file) {
      res.writeHead(422, { 'Content-Type': 'application/json' }).end('{"detail":"audio_file required"}');
      return;
    }
    const upload = { ...file, query: Object.fromEntries(url.searchParams) };
    stt.uploads!.push(upload);
    const answer = stt.answer!(stt.uploads!.length - 1, upload);
    if (answer.status && answer.status !== 200) {
      res.writeHead(answer.status, { 'Content-Type': 'application/json' }).end('{"detail":"failed"}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ text: ` ${answer.text ?? ''}`, segments: [], language: 'en' }));
  });
  const { url, close } = await listen(server);
  return Object.assign(stt, { url, close }) as SpeechToText;
}

export interface SpeechRequest {
  model: string;
  input: string;
  voice: string;
  response_format: string;
}

export interface TextToSpeech {
  url: string;
  requests: SpeechRequest[];
  /** Requests whose answer the reader left before its end. */
  leftEarly: SpeechRequest[];
  /** The audio for a request: seconds of sound, and an optional hold before the rest of the body. */
  answer: (request: SpeechRequest, index: number) => { seconds: number; hold?: Promise<unknown> };
  close(): Promise<void>;
}

export const TTS_RATE = 24000;

export async function startTextToSpeech(): Promise<TextToSpeech> {
  const tts: Partial<TextToSpeech> = { requests: [], leftEarly: [], answer: () => ({ seconds: 0.2 }) };
  const server = http.createServer(async (req, res) => {
    const raw = await bodyOf(req);
    if (req.method !== 'POST' || req.url !== '/v1/audio/speech') {
      res.writeHead(404).end();
      return;
    }
    const request = JSON.parse(raw.toString('utf8')) as SpeechRequest;
    tts.requests!.push(request);
    const { seconds, hold } = tts.answer!(request, tts.requests!.length - 1);
    const wav = pcmWav(tone(seconds, TTS_RATE, 0.2, 330), TTS_RATE);
    let finished = false;
    res.on('close', () => {
      if (!finished) tts.leftEarly!.push(request);
    });
    // Audio comes out as it is made: the header and a first piece at once, the rest later.
    res.writeHead(200, { 'Content-Type': 'audio/wav' });
    res.write(wav.subarray(0, 44 + 2 * 480));
    if (hold) await hold;
    if (res.destroyed) return;
    res.end(wav.subarray(44 + 2 * 480), () => (finished = true));
  });
  const { url, close } = await listen(server);
  return Object.assign(tts, { url, close }) as TextToSpeech;
}
