// Globals the page sees: the desktop shell's bridge (absent in an ordinary browser).
declare global {
  interface KestoBridge {
    invoke(command: string, args?: unknown): Promise<unknown>;
  }
  interface Window {
    __KESTO__?: Partial<KestoBridge>;
  }
  namespace App {
    interface Error {
      message: string;
    }
  }
}

export {};
