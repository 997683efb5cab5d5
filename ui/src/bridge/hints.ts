// Shown in place of a view's content when the page runs outside the desktop shell.
export const HINTS = {
  engine: 'Open the desktop app to configure the engineering engine.',
  localAccess: 'Open the desktop app to change local access.',
  applicationAccess: 'Open the desktop app to manage application access.',
  ollama: 'Open the desktop app to use Ollama',
} as const
