import { Component, type ErrorInfo, type ReactNode } from 'react';
import { clientLogStore } from '../stores/live';

interface Props {
  /** The boundary starts afresh whenever this changes (the path). */
  resetKey: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
  component: string;
  resetKey: string;
}

/** The first non-empty line of a component stack. */
export function firstStackLine(stack: string | null | undefined): string {
  return (stack ?? '').split('\n').map((line) => line.trim()).find((line) => line !== '') ?? '';
}

/** A render failure in the current view replaces the main region only. */
export class ViewErrorBoundary extends Component<Props, State> {
  override state: State = { error: null, component: '', resetKey: this.props.resetKey };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    if (props.resetKey !== state.resetKey) return { error: null, component: '', resetKey: props.resetKey };
    return null;
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    const stack = info.componentStack ?? '';
    this.setState({ component: firstStackLine(stack) });
    console.error('App error:', error, stack);
    clientLogStore
      .getState()
      .renderFailure({ message: error.message, stack: error.stack ?? '', component: stack === '' ? 'unknown' : stack.slice(0, 400) })
      .catch(() => {});
  }

  override render() {
    const { error, component } = this.state;
    if (!error) return this.props.children;
    const details = `${error.message}\n${component}`;
    return (
      <div className="qir-page-scroll" role="alert">
        <h2 className="mb-2 text-lg font-semibold text-qir-text">Something went wrong on this page.</h2>
        <p className="mb-4 font-mono text-xs text-qir-text-muted">
          {error.message} — {component}
        </p>
        <div className="flex gap-2">
          <button type="button" className="qir-secondary-button" onClick={() => this.setState({ error: null, component: '' })}>
            Try Again
          </button>
          <button type="button" className="qir-secondary-button" onClick={() => void navigator.clipboard?.writeText(details).catch(() => {})}>
            Copy details
          </button>
        </div>
      </div>
    );
  }
}
