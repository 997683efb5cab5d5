import { Component, type ReactNode } from 'react'

/** A part of the window that throws while drawing leaves a sentence and a way back, not a blank window. */
export class AppBoundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null }
  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error.message : String(error) }
  }
  render() {
    if (this.state.error === null) return this.props.children
    return (
      <div className="app-failed" role="alert">
        <p>The window could not be drawn: {this.state.error}</p>
        <button type="button" onClick={() => location.reload()}>
          Reload
        </button>
      </div>
    )
  }
}
