import { describe, expect, it } from 'vitest';
import { Chunker, nextChunk, speakableText } from './speechText';

function manualHost() {
  const timers = new Map<number, () => void>();
  let id = 0;
  return {
    host: {
      setTimeout: (f: () => void) => (timers.set(++id, f), id),
      clearTimeout: (h: unknown) => void timers.delete(h as number)
    },
    fire() {
      const fs = [...timers.values()];
      timers.clear();
      fs.forEach((f) => f());
    },
    pending: () => timers.size
  };
}

describe('speakable text', () => {
  it.each([
    ['Your **APOE** result [1] is *common* [12].', 'Your APOE result  is common .'],
    ['Run `tool_x` now', 'Run  now'],
    ['## Heading\nSee [SNPedia](https://www.snpedia.com/index.php/Rs429358) for more', 'Heading\nSee SNPedia for more'],
    ['  [3]  ', '']
  ])('%j', (input, spoken) => {
    expect(speakableText(input)).toBe(spoken);
  });
});

describe('chunks', () => {
  it.each([
    ['a sentence', 'It is common. More', false, 'It is common.'],
    ['closing marks belong to it', 'He said "stop." Then', false, 'He said "stop."'],
    ['a short first sentence waits', 'Hi. and then some', false, null],
    ['8 characters once one was spoken', 'Yes it. Next', true, null],
    ['no white space after the mark yet', 'It is 3.5', false, null],
    ['a clause of 15 characters or more', 'Your genotype is CT, which means more', false, 'Your genotype is CT,'],
    ['eight whole words', 'one two three four five six seven eight nine', false, 'one two three four five six seven eight']
  ])('%s', (_, buffer, spoke, chunk) => {
    expect(nextChunk(buffer, spoke)?.chunk ?? null).toBe(chunk);
  });

  it('speaks the first of two short sentences at once and the second after 400 ms or at the end', () => {
    const spoken: string[] = [];
    const t = manualHost();
    const chunker = new Chunker((c) => spoken.push(c), t.host);
    chunker.push('APOE is common. It is fine.');
    expect(spoken).toEqual(['APOE is common.']);
    t.fire();
    expect(spoken).toEqual(['APOE is common.', ' It is fine.']);

    const again: string[] = [];
    const u = manualHost();
    const second = new Chunker((c) => again.push(c), u.host);
    second.push('APOE is common. It is fine.');
    second.done();
    expect(again).toEqual(['APOE is common.', ' It is fine.']);
    expect(u.pending()).toBe(0);
  });

  it('a new fragment postpones the flush; a reset forgets the buffer', () => {
    const spoken: string[] = [];
    const t = manualHost();
    const chunker = new Chunker((c) => spoken.push(c), t.host);
    chunker.push('Coffee and');
    chunker.push(' your genes');
    expect(t.pending()).toBe(1);
    chunker.reset();
    expect(t.pending()).toBe(0);
    chunker.done();
    expect(spoken).toEqual([]);
  });
});
