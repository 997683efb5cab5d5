import { useEffect, useState, type ReactNode } from 'react'

/** An on/off switch that shows its state as a word. */
export function Switch({
  label,
  checked,
  onChange,
  words,
  disabled,
}: {
  label: string
  checked: boolean
  onChange: (next: boolean) => void
  words: [on: string, off: string]
  disabled?: boolean
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      className={`es-switch${checked ? ' on' : ''}`}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="es-switch-track" aria-hidden="true">
        <span className="es-switch-thumb" />
      </span>
      <span className="es-switch-word">{checked ? words[0] : words[1]}</span>
    </button>
  )
}

/**
 * A labelled row: title and hint on the left, the control on the right. `details` stands under
 * the title as it is given, for rows whose hints are several or styled apart.
 */
export function SettingRow({
  className,
  title,
  hint,
  details,
  children,
}: {
  className?: string
  title: ReactNode
  hint?: ReactNode
  details?: ReactNode
  children?: ReactNode
}) {
  return (
    <div className={className ? `es-row ${className}` : 'es-row'}>
      <div className="es-row-text">
        <div className="es-row-title">{title}</div>
        {hint && <p className="es-row-hint">{hint}</p>}
        {details}
      </div>
      {children && <div className="es-row-control">{children}</div>}
    </div>
  )
}

/** A labelled field of a form: the label above its input or select. */
export function Field({ className, label, children }: { className?: string; label: ReactNode; children: ReactNode }) {
  return (
    <label className={className ? `es-field ${className}` : 'es-field'}>
      <span>{label}</span>
      {children}
    </label>
  )
}

/**
 * A number field bound to a stored value: every keystroke is handed on as a
 * number, and what was typed stays visible until the next load shows the
 * stored value again.
 */
export function StoredNumberField({
  label,
  value,
  loads,
  min,
  max,
  step,
  onValue,
}: {
  label: string
  value: number
  loads: number
  min?: number
  max?: number
  step?: number
  onValue: (n: number) => void
}) {
  const [typed, setTyped] = useState<string | null>(null)
  useEffect(() => setTyped(null), [loads, value])
  return (
    <input
      type="number"
      aria-label={label}
      min={min}
      max={max}
      step={step}
      value={typed ?? String(value)}
      onChange={(e) => {
        setTyped(e.target.value)
        onValue(Number(e.target.value))
      }}
    />
  )
}
