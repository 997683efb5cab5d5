import type { Objective, ProjectEntry, SessionEntry } from '../bridge/frame'
import type { TextKey } from '../common/i18n'
import { groupSessions } from './logic'

export interface SidebarProps {
  t: (key: TextKey) => string
  inShell: boolean
  blocked: boolean
  busy: boolean
  projects: ProjectEntry[]
  sessions: SessionEntry[]
  objectives: Objective[]
  selectedProject: string | null
  currentSession: string | null
  historyError: string
  onNewTask(): void
  onNewProject(): void
  onSelectProject(project: ProjectEntry | null): void
  onDeleteProject(project: ProjectEntry): void
  onOpenSession(session: SessionEntry): void
  onAssignSession(session: SessionEntry, projectId: string | null): void
  onDeleteSession(session: SessionEntry): void
  onClearAll(): void
  onOpenPlan(objective: Objective): void
  onDeletePlan(objective: Objective): void
  onSettings(): void
}

export function Sidebar(p: SidebarProps) {
  const { t } = p
  const { byProject, other } = groupSessions(p.sessions, p.projects)

  const row = (s: SessionEntry) => (
    <li key={s.id} className={`conversation-row ${s.id === p.currentSession ? 'current' : ''}`}>
      <button type="button" className="ghost row-open" title={s.task} disabled={p.blocked} onClick={() => p.onOpenSession(s)}>
        {s.task || '…'}
      </button>
      <select
        className="row-project"
        aria-label={`Project of ${s.task}`}
        value={s.projectId ?? ''}
        disabled={p.blocked || !p.inShell}
        onChange={(e) => p.onAssignSession(s, e.target.value || null)}
      >
        <option value="">No project</option>
        {p.projects.map((project) => (
          <option key={project.id} value={project.id}>
            {project.name}
          </option>
        ))}
      </select>
      <button
        type="button"
        className="ghost row-delete"
        title="Delete conversation"
        aria-label={`Delete conversation ${s.task}`}
        disabled={p.blocked || !p.inShell}
        onClick={() => p.onDeleteSession(s)}
      >
        ×
      </button>
    </li>
  )

  return (
    <aside className="sidebar">
      <div className="brand">
        <img className="wordmark" src="/branding/brindlecot-wordmark.png" alt="Brindlecot Vuzi" height={22} />
      </div>
      <button type="button" className="primary new-task" disabled={p.blocked} onClick={p.onNewTask}>
        {'+ '}
        {p.selectedProject ? t('newTaskInProject') : t('newTask')}
      </button>
      <nav className="sidebar-section" aria-label="Brindlecot navigation">
        <div className="section-head">
          <h2>{t('projects')}</h2>
          <button
            type="button"
            className="ghost icon-button"
            title={t('createProject')}
            aria-label={t('createProject')}
            disabled={!p.inShell || p.blocked}
            onClick={p.onNewProject}
          >
            +
          </button>
        </div>
        <button
          type="button"
          className={`ghost nav-row ${p.selectedProject === null ? 'selected' : ''}`}
          disabled={p.blocked}
          onClick={() => p.onSelectProject(null)}
        >
          {t('allConversations')}
        </button>
        <ul className="project-list">
          {p.projects.map((project) => (
            <li key={project.id} className="project">
              <div className={`project-row ${p.selectedProject === project.id ? 'selected' : ''}`}>
                <button
                  type="button"
                  className="ghost row-open"
                  title={project.workspacePath || project.name}
                  aria-pressed={p.selectedProject === project.id}
                  disabled={p.blocked}
                  onClick={() => p.onSelectProject(project)}
                >
                  {'▣ '}
                  {project.name}
                </button>
                <button
                  type="button"
                  className="ghost row-delete"
                  aria-label={`Delete project ${project.name}`}
                  title="Delete project; keep conversations"
                  disabled={p.blocked || !p.inShell}
                  onClick={() => p.onDeleteProject(project)}
                >
                  ×
                </button>
              </div>
              {(byProject.get(project.id) ?? []).length > 0 && (
                <ul className="conversation-list">{byProject.get(project.id)!.map(row)}</ul>
              )}
            </li>
          ))}
        </ul>

        {p.objectives.length > 0 && (
          <section className="plan-nav">
            <h2>{t('engineeringPlans')}</h2>
            <ul className="plan-list">
              {p.objectives.map((o) => (
                <li key={o.id} className="conversation-row plan-nav-row">
                  <button
                    type="button"
                    className="ghost row-open"
                    title={o.request}
                    disabled={!p.inShell || p.blocked}
                    onClick={() => p.onOpenPlan(o)}
                  >
                    {'◇ '}
                    {o.request}
                  </button>
                  <button
                    type="button"
                    className="ghost row-delete"
                    aria-label={`${t('delete')} ${t('plan')}: ${o.request}`}
                    title={t('delete')}
                    disabled={!p.inShell || p.blocked}
                    onClick={() => p.onDeletePlan(o)}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}

        <div className="section-head">
          <h2>{t('otherConversations')}</h2>
          <button
            type="button"
            className="ghost text-button"
            title={t('deleteAllConversations')}
            disabled={p.sessions.length === 0 || p.blocked || !p.inShell}
            onClick={p.onClearAll}
          >
            {t('clearAll')}
          </button>
        </div>
        {p.sessions.length === 0 ? (
          <p className="muted small">{t('noSavedTasks')}</p>
        ) : (
          <ul className="conversation-list other-conversations">{other.map(row)}</ul>
        )}
        {p.historyError && (
          <p className="history-error" role="alert">
            {p.historyError}
          </p>
        )}
      </nav>
      <button type="button" className="ghost settings-button" onClick={p.onSettings}>
        {t('settings')}
      </button>
    </aside>
  )
}
