// A view that throws while rendering (a record of a shape it did not expect) shows what broke in
// its own place; without this React would unmount the whole window and leave the operator a blank
// page. The rest of the window (sidebar, failures, other views) keeps working.
import { Component, type ReactNode } from 'react';

interface Props {
  what: string;
  children: ReactNode;
}

export class ViewBoundary extends Component<Props, { error: string | undefined }> {
  state: { error: string | undefined } = { error: undefined };

  static getDerivedStateFromError(error: unknown): { error: string } {
    return { error: error instanceof Error ? error.message : String(error) };
  }

  render(): ReactNode {
    if (this.state.error === undefined) return this.props.children;
    return (
      <section className="view-failed" role="alert">
        <p className="failure">
          <span>
            {this.props.what} could not be shown: {this.state.error}
          </span>
          <button type="button" className="link" onClick={() => this.setState({ error: undefined })}>
            Try again
          </button>
        </p>
      </section>
    );
  }
}
