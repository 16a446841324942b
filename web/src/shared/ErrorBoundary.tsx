import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** Drawn instead of the children after a render error; null draws nothing. */
  fallback: ReactNode;
  /** A change of this value clears a caught failure and renders the children again. */
  resetKey?: unknown;
  children: ReactNode;
}

interface State {
  failed: boolean;
}

/** Keeps a page usable when something below it throws while rendering. */
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("page render failed", error, info.componentStack);
  }

  override componentDidUpdate(previous: Props): void {
    if (this.state.failed && previous.resetKey !== this.props.resetKey) this.setState({ failed: false });
  }

  override render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
