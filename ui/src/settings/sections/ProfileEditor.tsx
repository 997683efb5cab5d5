import { Field, Switch } from './controls'
import {
  MODEL_PLACEHOLDERS,
  ROLE_DESCRIPTIONS,
  numberText,
  parseNumber,
  type ModelProfile,
  type Role,
} from './logic'
import { panelText, type PanelKey } from './texts'
import type { Language } from '../../common/i18n'

export type NumberKey = 'contextWindow' | 'temperature' | 'minComplexity'

/** A role's unsaved edits: the profile to send and the number fields as typed. */
export interface ProfileDraft {
  profile: ModelProfile
  texts: Record<NumberKey, string>
}

export const draftOf = (profile: ModelProfile): ProfileDraft => ({
  profile,
  texts: {
    contextWindow: numberText(profile.contextWindow),
    temperature: numberText(profile.temperature),
    minComplexity: numberText(profile.minComplexity),
  },
})

/** Applies a typed number: a blank temperature means none; other blanks send 0 for the backend to refuse. */
export function withNumber(draft: ProfileDraft, key: NumberKey, text: string): ProfileDraft {
  const n = parseNumber(text)
  const value = key === 'temperature' ? n : (n ?? 0)
  return { profile: { ...draft.profile, [key]: value }, texts: { ...draft.texts, [key]: text } }
}

export function ProfileEditor({
  role,
  shown,
  language,
  busy,
  onChange,
  onSave,
}: {
  role: Role
  shown: ProfileDraft
  language: Language
  busy: boolean
  onChange: (change: (draft: ProfileDraft) => ProfileDraft) => void
  onSave: () => void
}) {
  const p = (key: PanelKey) => panelText(language, key)
  const { profile, texts } = shown
  const set = (field: keyof ModelProfile, value: unknown) =>
    onChange((d) => ({ ...d, profile: { ...d.profile, [field]: value } }))
  const numberInput = (key: NumberKey, label: string, attrs: { min: number; max?: number; step?: number }) => (
    <Field label={label}>
      <input
        type="number"
        {...attrs}
        value={texts[key]}
        onChange={(e) => onChange((d) => withNumber(d, key, e.target.value))}
      />
    </Field>
  )

  return (
    <div className="es-profile" aria-label={`${role} profile`}>
      <div className="es-profile-head">
        <div>
          <div className="es-role">{role.toUpperCase()}</div>
          <p className="es-row-hint">{ROLE_DESCRIPTIONS[role]}</p>
        </div>
        <Switch
          label={`Enable ${role}`}
          checked={profile.enabled}
          words={['Enabled', 'Disabled']}
          onChange={(next) => set('enabled', next)}
        />
      </div>
      <div className="es-profile-fields">
        <Field label={p('provider')}>
          <select value={profile.providerId} onChange={(e) => set('providerId', e.target.value)}>
            <option value="ollama">Ollama (localhost)</option>
            <option value="openai-compatible">OpenAI-compatible (MLX, LM Studio, llama.cpp)</option>
          </select>
        </Field>
        <Field label={p('model')}>
          <input
            type="text"
            value={profile.model}
            placeholder={MODEL_PLACEHOLDERS[role]}
            spellCheck={false}
            onChange={(e) => set('model', e.target.value)}
          />
        </Field>
        {profile.providerId === 'openai-compatible' && (
          <Field className="wide" label="Base URL">
            <input
              type="text"
              value={profile.baseUrl}
              placeholder="http://127.0.0.1:8080"
              spellCheck={false}
              onChange={(e) => set('baseUrl', e.target.value)}
            />
          </Field>
        )}
        {numberInput('contextWindow', p('contextWindow'), { min: 1024 })}
        {numberInput('temperature', 'Temperature', { min: 0, max: 2, step: 0.05 })}
        {role === 'deep' && numberInput('minComplexity', p('minimumComplexity'), { min: 1, max: 5 })}
      </div>
      <div className="es-profile-actions">
        <button type="button" className="primary" disabled={busy || !profile.model.trim()} onClick={onSave}>
          {p('save')} {role}
        </button>
      </div>
    </div>
  )
}
