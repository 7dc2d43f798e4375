// The command bridge the window's shell installs as `window.kestrovin`: `invoke` answers a promise per
// command, `channel` makes a channel whose messages the host sends (the live stream's events).

export interface ChannelReference {
  readonly $channel: number;
  close(): void;
}

export interface Bridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): ChannelReference;
}

export function findBridge(): Bridge | undefined {
  return (globalThis as unknown as { kestrovin?: Bridge }).kestrovin;
}

// What a failed command says to the operator: an error record's `message` (with its code when the
// message alone would not say which refusal it is), or the plain text the bridge rejected with.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error !== null && typeof error === 'object') {
    const record = error as { message?: unknown };
    if (typeof record.message === 'string') return record.message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// A client reference for one message: random, so that two windows or two reloads never reuse one.
export function freshClientRef(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return 'ui-' + Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
