// The interface page until the full interface lands: it shows whether the host started and lists
// the live events it receives. Every text from the host is shown as text, never as markup.

interface ChannelReference {
  readonly $channel: number;
  close(): void;
}

interface Bridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  channel(onmessage: (message: unknown) => void): ChannelReference;
}

interface BootFailure {
  kind: string;
  message: string;
}

const kMaxShownEvents = 50;

function bridge(): Bridge | undefined {
  return (window as unknown as { kestrovin?: Bridge }).kestrovin;
}

function showBootState(state: string, text: string): void {
  document.body.dataset.bootState = state;
  const status = document.getElementById('boot-state');
  if (status) status.textContent = text;
}

function showEvent(message: unknown): void {
  const list = document.getElementById('events');
  if (!list) return;
  const item = document.createElement('li');
  item.textContent = JSON.stringify(message);
  list.appendChild(item);
  while (list.childElementCount > kMaxShownEvents && list.firstElementChild) list.firstElementChild.remove();
}

async function start(): Promise<void> {
  const host = bridge();
  if (!host) {
    showBootState('unreachable', 'This page cannot reach the application.');
    return;
  }
  try {
    const failure = (await host.invoke('boot_failure')) as BootFailure | null;
    if (failure === null) showBootState('ready', 'Ready');
    else showBootState('failed', `Start-up failed (${failure.kind}): ${failure.message}`);
  } catch (error) {
    showBootState('unreachable', `The application did not answer: ${String(error)}`);
    return;
  }
  if (document.body.dataset.bootState !== 'ready') return;
  const channel = host.channel(showEvent);
  try {
    await host.invoke('live_subscribe', { channel });
  } catch (error) {
    showEvent({ error: String(error) });
  }
}

document.addEventListener('DOMContentLoaded', () => {
  void start();
});
