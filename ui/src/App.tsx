import { Suspense, lazy, useCallback, useEffect, useState, type FormEvent } from 'react'
import { api } from './bridge/api'
import { HINTS } from './bridge/hints'
import { errorText, isDesktopShell } from './bridge/shell'
import { LANGUAGE_EVENT, applyLanguage, isLanguage, translate, type Language, type TextKey } from './i18n'
import { changeInterfaceLanguage } from './languageChange'
import { detectLanguageSwitch } from './languageSwitch'

const TerminalPanel = lazy(() => import('./panels/TerminalPanel').then((m) => ({ default: m.TerminalPanel })))
const BrowserPanel = lazy(() => import('./panels/BrowserPanel').then((m) => ({ default: m.BrowserPanel })))
const EngineSettingsPanel = lazy(() =>
  import('./panels/EngineSettingsPanel').then((m) => ({ default: m.EngineSettingsPanel })),
)

interface Entry {
  who: 'you' | 'app'
  text: string
}

const NAV: TextKey[] = ['agent', 'models', 'permissions', 'memory', 'processes', 'learning', 'updates']

export default function App() {
  const inShell = isDesktopShell()
  const [language, setLanguage] = useState<Language>('en')
  const [serverUp, setServerUp] = useState<boolean | null>(null)
  const [draft, setDraft] = useState('')
  const [entries, setEntries] = useState<Entry[]>([])
  const [activity, setActivity] = useState<string[]>([])
  const [showTerminal, setShowTerminal] = useState(false)
  const [showBrowser, setShowBrowser] = useState(false)
  const [showSettings, setShowSettings] = useState(false)
  const t = useCallback((key: TextKey) => translate(language, key), [language])

  useEffect(() => applyLanguage(language), [language])

  useEffect(() => {
    if (!inShell) return
    api
      .settings()
      .then((s) => {
        if (isLanguage(s?.interfaceLanguage)) setLanguage(s.interfaceLanguage)
      })
      .catch(() => {})
    api
      .providerStatus()
      .then((s) => setServerUp(s.available))
      .catch(() => setServerUp(false))
  }, [inShell])

  useEffect(() => {
    const onLanguage = (e: Event) => {
      const code = (e as CustomEvent).detail
      if (isLanguage(code)) setLanguage(code)
    }
    window.addEventListener(LANGUAGE_EVENT, onLanguage)
    return () => window.removeEventListener(LANGUAGE_EVENT, onLanguage)
  }, [])

  const send = async (event: FormEvent) => {
    event.preventDefault()
    const text = draft.trim()
    if (!text) return
    const target = inShell ? detectLanguageSwitch(text) : null
    if (target) {
      const outcome = await changeInterfaceLanguage(target)
      if (outcome.kind === 'declined') return
      if (outcome.kind === 'changed') {
        setDraft('')
        setActivity([`${outcome.activity.label}: ${outcome.activity.detail}`])
      } else {
        setActivity([outcome.answer])
      }
      setEntries((list) => [...list, { who: 'app', text: outcome.answer }])
      return
    }
    setDraft('')
    setEntries((list) => [...list, { who: 'you', text }])
  }

  const status = inShell && serverUp ? t('ready') : t('offline')

  return (
    <div className="app-frame">
      <aside className="sidebar">
        <div className="brand">
          <img className="brand-mark" src="/branding/brindlecot-mark.png" alt="" width={28} height={28} />
          <img className="wordmark" src="/branding/brindlecot-wordmark.png" alt="Brindlecot Vuzi" height={22} />
        </div>
        <button type="button" className="primary new-task" onClick={() => setEntries([])}>
          <svg className="icon" viewBox="0 0 24 24" aria-hidden="true">
            <path d="M12 5v14M5 12h14" />
          </svg>
          {t('newTask')}
        </button>
        <nav className="sidebar-section">
          <h2>{t('projects')}</h2>
          <p className="muted small">{t('noSavedTasks')}</p>
          <h2>{t('allConversations')}</h2>
        </nav>
        <nav className="sidebar-nav">
          {NAV.map((key) => (
            <span key={key} className="nav-item">
              {t(key)}
            </span>
          ))}
        </nav>
        <button type="button" className="ghost settings-button" onClick={() => setShowSettings((v) => !v)}>
          <svg className="icon" viewBox="0 0 24 24" aria-hidden="true">
            <circle cx="12" cy="12" r="3.2" />
            <path d="M12 2.8v2.6M12 18.6v2.6M21.2 12h-2.6M5.4 12H2.8M18.5 5.5l-1.8 1.8M7.3 16.7l-1.8 1.8M18.5 18.5l-1.8-1.8M7.3 7.3 5.5 5.5" />
          </svg>
          {t('settings')}
        </button>
      </aside>

      <div className="workspace">
        <header className="topbar">
          <span className={`status-dot ${inShell && serverUp ? 'up' : ''}`} aria-hidden="true" />
          <span className="status">{status}</span>
          <span className="muted">·</span>
          <span className="muted">{t('noWorkspace')}</span>
          <span className="spacer" />
          <button type="button" className={`chip ${showTerminal ? 'on' : ''}`} onClick={() => setShowTerminal((v) => !v)}>
            {t('terminal')}
          </button>
          <button type="button" className={`chip ${showBrowser ? 'on' : ''}`} onClick={() => setShowBrowser((v) => !v)}>
            {t('browser')}
          </button>
        </header>

        <div className="content">
          <main className="main">
            {showSettings ? (
              <Suspense fallback={<p className="muted">{t('loading')}</p>}>
                <EngineSettingsPanel />
              </Suspense>
            ) : entries.length === 0 ? (
              <div className="empty-state">
                <img className="empty-mark" src="/branding/brindlecot-mark.png" alt="" width={56} height={56} />
                <h1>{t('whatShouldWeBuild')}</h1>
                <p className="muted">{t('askOrWorkspace')}</p>
                {!inShell && <p className="hint">{HINTS.engine}</p>}
              </div>
            ) : (
              <ol className="conversation">
                {entries.map((entry, i) => (
                  <li key={i} className={entry.who}>
                    <span className="who">{entry.who === 'you' ? t('you') : 'Brindlecot'}</span>
                    <p>{entry.text}</p>
                  </li>
                ))}
              </ol>
            )}
            {activity.length > 0 && (
              <ul className="activity" role="alert">
                {activity.map((a, i) => (
                  <li key={i}>{a}</li>
                ))}
              </ul>
            )}
            <form className="composer" onSubmit={(e) => void send(e).catch((err) => setActivity([errorText(err)]))}>
              <textarea
                value={draft}
                rows={2}
                placeholder={t('askOrWorkspace')}
                onChange={(e) => setDraft(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && !e.shiftKey) {
                    e.preventDefault()
                    e.currentTarget.form?.requestSubmit()
                  }
                }}
              />
              <button type="submit" className="primary send" aria-label="Send" disabled={!draft.trim()}>
                <svg className="icon" viewBox="0 0 24 24" aria-hidden="true">
                  <path d="M12 19V5M6 11l6-6 6 6" />
                </svg>
              </button>
            </form>
          </main>
          {showBrowser && (
            <Suspense fallback={null}>
              <BrowserPanel />
            </Suspense>
          )}
        </div>
        {showTerminal && (
          <div className="terminal-dock">
            <Suspense fallback={null}>
              <TerminalPanel />
            </Suspense>
          </div>
        )}
      </div>
    </div>
  )
}
