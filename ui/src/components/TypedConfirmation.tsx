// The typed word a high-risk approval asks for, shared by the command cards in the chat and the
// approval cards of an objective run, so that both accept exactly the same word.

export const CONFIRM_WORD = 'CONFIRM'

/** Whether the typed text is the confirmation word, exactly. */
export const isConfirmed = (typed: string) => typed === CONFIRM_WORD

export function TypedConfirmation(p: { prompt: string; typed: string; onTyped(value: string): void }) {
  return (
    <label className="confirm-field">
      <span>{p.prompt}</span>
      <input
        type="text"
        aria-label="Type CONFIRM"
        autoComplete="off"
        spellCheck={false}
        value={p.typed}
        onChange={(e) => p.onTyped(e.target.value)}
      />
    </label>
  )
}
