import { LANGUAGES, LANGUAGE_NAMES, translate } from '../../common/i18n'
import { Field, SettingRow, StoredNumberField, Switch } from './controls'
import { VercelSettings, WebSearchSettings } from './ServiceCredentials'
import { flag, numberOf, textOf, type PanelFrame } from './frame'
import { panelText, type PanelKey } from './texts'

const SWITCHES: { field: string; label: PanelKey; hint: PanelKey }[] = [
  { field: 'autonomousApprovedActions', label: 'autonomousApprovedActions', hint: 'autonomousApprovedActionsHint' },
  { field: 'autoReview', label: 'autoReview', hint: 'autoReviewHint' },
  { field: 'autoFixFindings', label: 'autoFixFindings', hint: 'autoFixFindingsHint' },
  { field: 'autoModelRouting', label: 'autoModelRouting', hint: 'autoModelRoutingHint' },
  { field: 'internetTools', label: 'internetTools', hint: 'internetToolsHint' },
  { field: 'autoCheckpoint', label: 'autoCheckpoint', hint: 'autoCheckpointHint' },
]

const RETRIES = [
  { field: 'workerRetries', label: 'Fast retries', max: 5 },
  { field: 'seniorRetries', label: 'Senior retries', max: 5 },
  { field: 'deepRetries', label: 'Deep retries', max: 3 },
]

export const EXTERNAL_PROVIDERS_QUESTION =
  'Allow remote AI endpoints? Source code in prompts would be sent to that provider.'

/** How the autonomous engine works. */
export function AgentSettings({ frame, workspacePath = '' }: { frame: PanelFrame; workspacePath?: string }) {
  const { language, settings, settingsLoads, update, busy } = frame
  const p = (key: PanelKey) => panelText(language, key)
  const words: [string, string] = [p('on'), p('off')]
  const numberField = (field: string, label: string, min: number, max: number, step?: number) => (
    <StoredNumberField
      label={label}
      value={numberOf(settings, field)}
      loads={settingsLoads}
      min={min}
      max={max}
      step={step}
      onValue={(n) => void update({ [field]: n })}
    />
  )

  const setExternalProviders = (next: boolean) => {
    if (next && !window.confirm(EXTERNAL_PROVIDERS_QUESTION)) return
    void update({ externalAiProviders: next })
  }

  return (
    <div className="es-section" aria-label={translate(language, 'agent')}>
      <header className="es-head">
        <h2>{translate(language, 'agent')}</h2>
        <p className="muted">{p('agentIntro')}</p>
      </header>

      <div className="es-card">
        {SWITCHES.map(({ field, label, hint }) => (
          <SettingRow key={field} title={p(label)} hint={p(hint)}>
            <Switch
              label={p(label)}
              checked={flag(settings, field)}
              words={words}
              onChange={(next) => void update({ [field]: next })}
            />
          </SettingRow>
        ))}
      </div>

      <div className="es-card">
        <SettingRow title={translate(language, 'language')} hint={translate(language, 'languageHint')}>
          <select
            aria-label={translate(language, 'language')}
            value={textOf(settings, 'interfaceLanguage')}
            onChange={(e) => void update({ interfaceLanguage: e.target.value })}
          >
            {LANGUAGES.map((code) => (
              <option key={code} value={code}>
                {LANGUAGE_NAMES[code]}
              </option>
            ))}
          </select>
        </SettingRow>
        <SettingRow title={p('contextBudget')}>{numberField('contextBudgetTokens', p('contextBudget'), 2048, 262144, 1024)}</SettingRow>
        <SettingRow title={p('defaultProfile')}>
          <select
            aria-label={p('defaultProfile')}
            value={textOf(settings, 'defaultProfile')}
            onChange={(e) => void update({ defaultProfile: e.target.value })}
          >
            <option value="fast">{p('defaultProfileFast')}</option>
            <option value="deep">{p('defaultProfileDeep')}</option>
          </select>
        </SettingRow>
        <SettingRow
          title="Retry budget"
          hint="Fast worker / senior / deep attempts per task before it stops and asks for help."
        >
          <div className="es-retries">
            {RETRIES.map(({ field, label, max }) => (
              <Field key={field} label={label}>
                {numberField(field, label, 0, max)}
              </Field>
            ))}
          </div>
        </SettingRow>
        <SettingRow title="Command timeout (seconds)">
          {numberField('commandTimeoutSecs', 'Command timeout (seconds)', 10, 3600)}
        </SettingRow>
      </div>

      <WebSearchSettings language={language} disabled={busy} />
      <VercelSettings disabled={busy} workspacePath={workspacePath} />

      <h3 className="es-subhead">Privacy</h3>
      <div className="es-card">
        <SettingRow
          title="External AI providers"
          hint="Off by default. When off, only local (loopback) model servers can be used and no source code leaves this machine for inference."
        >
          <Switch
            label="External AI providers"
            checked={flag(settings, 'externalAiProviders')}
            words={words}
            onChange={setExternalProviders}
          />
        </SettingRow>
        <SettingRow
          title="Telemetry"
          hint="Brindlecot Vuzi sends no analytics. Network activity is limited to your tasks, configured integrations and update checks."
        >
          <span className="es-badge">Off</span>
        </SettingRow>
      </div>
    </div>
  )
}
