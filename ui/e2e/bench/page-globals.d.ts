// What the benchmark scripts put on the page's window: the desktop bridge they stand in for and
// the figures they collect while the page runs.
export {};

declare global {
  interface Window {
    __KESTO__: { invoke: (command: string, args?: unknown) => Promise<unknown> };
    __bench: { frames: number[]; longTasks: number[]; counting: boolean };
    __seen: Record<string, number>;
  }
}
