// The main command bridge: one function per backend command the views use.
import { channel, invoke, type ShellChannel } from './shell'
import * as v from './validate'

type Json = unknown
type Handler<T> = (value: T) => void

/** A finding sends `line` 0 or absent as null. */
function findingArg(finding: Record<string, unknown>): Record<string, unknown> {
  const line = finding.line
  return { ...finding, line: line === undefined || line === 0 ? null : line }
}

function browserLanguage(): string | null {
  return typeof navigator !== 'undefined' && navigator.language ? navigator.language : null
}

/** A progress channel whose messages are checked; a bad message is dropped, the download goes on. */
function progressChannel(onProgress: Handler<v.DownloadProgress>): ShellChannel {
  return channel((message: unknown) => {
    let progress: v.DownloadProgress
    try {
      progress = v.checkDownloadProgress(message)
    } catch (error) {
      console.warn(String(error))
      return
    }
    onProgress(progress)
  })
}

const call = <T = Json>(name: string, args: Record<string, unknown> = {}) => invoke<T>(name, args)
const checked = async <T>(name: string, args: Record<string, unknown>, check: (x: unknown) => T) =>
  check(await invoke(name, args))

export const api = {
  memoryReport: () => call('memory_report'),
  roleStatus: () => checked('role_status', {}, v.checkRoleStatus),
  becomeOwner: () => checked('become_owner_node', {}, v.checkRoleStatus),
  teamEnrollment: () => call<string>('create_team_enrollment'),
  enrollmentFingerprint: (enrollment: string) => call<string>('team_enrollment_fingerprint', { enrollment }),
  joinTeam: (enrollment: string) => checked('join_team_node', { enrollment }, v.checkRoleStatus),
  clearRole: () => call('clear_node_role'),
  objectiveWorktree: (objectiveId: string) => call('objective_worktree', { objectiveId }),
  isolateObjective: (objectiveId: string) => call('isolate_objective', { objectiveId }),
  integrateObjective: (objectiveId: string) => call('integrate_objective', { objectiveId }),
  discardObjectiveWorktree: (objectiveId: string) => call('discard_objective_worktree', { objectiveId }),
  fixFinding: (objectiveId: string, finding: Record<string, unknown>) =>
    call('fix_finding', { objectiveId, finding: findingArg(finding) }),
  explainFinding: (finding: Record<string, unknown>, diff: string, onText: Handler<string>) =>
    call('explain_finding', {
      finding: findingArg(finding),
      diff,
      language: browserLanguage(),
      onText: channel<string>(onText),
    }),
  macPermissions: () => checked('mac_permissions_status', {}, v.checkPermissions),
  openPermissionSettings: (id: string) => call('open_permission_settings', { id }),
  networkActivity: () => checked('network_activity', { limit: 200 }, v.checkNetworkActivity),
  settings: () => call<Record<string, unknown>>('get_engine_settings'),
  braveKeyStatus: () => checked('brave_key_status', {}, v.checkBraveKeyStatus),
  braveKeySet: (key: string) => checked('brave_key_set', { key }, v.checkBraveKeyStatus),
  braveKeyTest: () => checked('brave_key_test', {}, v.checkBraveKeyTest),
  braveKeyDelete: () => call('brave_key_delete'),
  vercelTokenStatus: () => checked('vercel_token_status', {}, v.checkVercelTokenStatus),
  vercelTokenSet: (token: string) => checked('vercel_token_set', { token }, v.checkVercelTokenStatus),
  vercelTokenTest: () => checked('vercel_token_test', {}, v.checkVercelTokenTest),
  vercelTokenDelete: () => call('vercel_token_delete'),
  vercelPreparePreview: (workspacePath: string) =>
    checked('vercel_prepare_preview', { workspacePath }, v.checkDeploymentPlan),
  vercelDeployPreview: (planId: string) => call('vercel_deploy_preview', { planId }),
  vercelDiscardPreview: (planId: string) => call('vercel_discard_preview', { planId }),
  testModel: (modelName: string) => checked('test_model', { modelName }, v.checkModelTest),
  modelCatalog: () => checked('model_catalog', {}, v.checkCatalogue),
  localModels: () => checked('list_models', {}, v.checkInstalledModels),
  modelUpdates: () => call('check_model_updates'),
  providerStatus: () => checked('provider_status', {}, v.checkLocalServerStatus),
  pullModel: (modelName: string, onProgress: Handler<v.DownloadProgress>) =>
    call('pull_model', { modelName, onProgress: progressChannel(onProgress) }),
  updateModel: (modelName: string, onProgress: Handler<v.DownloadProgress>) =>
    call('update_model', { modelName, onProgress: progressChannel(onProgress) }),
  cancelModelDownload: () => call('cancel_model_download'),
  webSearchStatus: () => checked('web_search_status', {}, v.checkWebSearchStatus),
  openExternalUrl: (url: string) => call('open_external_url', { url }),
  setWindowTheme: (theme: 'dark' | 'light') => call('set_window_theme', { theme }),
  saveSettings: (next: Record<string, unknown>) => call('save_engine_settings', { next }),
  profiles: () => call('list_model_profiles'),
  saveProfile: (profile: Record<string, unknown>) => call('save_model_profile', { profile }),
  autoConfigureProfiles: () => call('auto_configure_profiles'),
  syncAutoModelRouting: () => call('sync_auto_model_routing'),
  resources: () => call('system_resources'),
  prompts: () => call('list_prompts'),
  analyzeProject: (workspacePath: string) => call('analyze_project', { workspacePath }),
  brain: (workspacePath: string) => call('get_project_brain', { workspacePath }),
  memory: (workspacePath: string, kind?: string | null) =>
    call('list_project_memory', { workspacePath, kind: kind ?? null }),
  addMemory: (workspacePath: string, kind: string, title: string, body: string) =>
    call('add_project_memory', { workspacePath, kind, title, body }),
  // With the workspace, the backend deletes only that workspace's notes.
  deleteMemory: (id: string, workspacePath?: string) =>
    call('delete_project_memory', workspacePath === undefined ? { id } : { id, workspacePath }),
  clearMemory: (workspacePath: string, confirmation: string) =>
    call('clear_project_memory', { workspacePath, confirmation }),
  compactMemory: (workspacePath: string) => call('compact_project_memory', { workspacePath }),
  resume: (workspacePath: string) => call('project_resume', { workspacePath }),
  gitInfo: (workspacePath: string) => call('workspace_git_info', { workspacePath }),
  runObjective: (objectiveId: string, onEvent: ShellChannel) =>
    call('run_objective', { objectiveId, maxSteps: 80, onEvent }),
  stopObjective: () => call('stop_objective'),
  stopWorktreeCommand: (objectiveId: string) => call('stop_objective', { worktreeOf: objectiveId }),
  pending: (objectiveId: string) => call('list_pending_actions', { objectiveId }),
  decide: (id: string, approve: boolean, scope: string, confirmation?: string | null) =>
    call('decide_pending_action', { id, approve, scope, confirmation: confirmation ?? null }),
  progress: (objectiveId: string) => call('objective_progress', { objectiveId }),
  events: (objectiveId: string, limit = 200) => call('list_engineering_events', { objectiveId, limit }),
  reopenTask: (taskId: string) => call('reopen_engineering_task', { taskId }),
  cancelTask: (taskId: string) => call('cancel_engineering_task', { taskId }),
  changesets: (workspacePath: string) => call('list_changesets', { workspacePath }),
  changesetDiff: (changesetId: string) => call('changeset_diff', { changesetId }),
  rollback: (changesetId: string) => call('rollback_changeset', { changesetId }),
  checkpoints: (workspacePath: string) => call('list_checkpoints', { workspacePath }),
  createCheckpoint: (workspacePath: string, label: string) => call('create_checkpoint', { workspacePath, label }),
  restoreCheckpoint: (checkpointId: string) => call('restore_checkpoint', { checkpointId, confirmed: true }),
  discardCheckpoint: (checkpointId: string) => call('discard_checkpoint', { checkpointId, confirmed: true }),
  grants: () => call('list_grants'),
  revokeGrant: (id: string) => call('revoke_grant', { id }),
  revokeAllGrants: () => call('revoke_all_grants'),
  startDevServer: (workspacePath: string) => call('start_dev_server', { workspacePath }),
  processes: () => call('list_processes'),
  stopProcess: (id: string) => call('stop_process', { id }),
  browserSmoke: (url: string, expectText: string[]) => call('browser_smoke', { url, expectText }),
  runBenchmark: (role: string) => call('run_benchmark', { role }),
  benchmarkStats: () => call('benchmark_stats'),
  learningRecords: () => call('list_learning_records'),
  candidates: () => call('list_rule_candidates'),
  ownerRules: () => call('list_owner_rules'),
  proposeCandidate: (kind: string, name: string, body: string) =>
    call('propose_rule_candidate', { kind, name, body, sourceRecord: null }),
  benchmarkCandidate: (candidateId: string) => call('benchmark_candidate', { candidateId }),
  promoteCandidate: (candidateId: string, ownerApproved: boolean) =>
    call('promote_rule_candidate', { candidateId, ownerApproved }),
  rollbackImprovement: () => call('rollback_last_improvement'),
  createSigningKey: () => call('create_owner_signing_key'),
  ownerPublicKey: () => call('owner_public_key'),
  trustKey: (publicKey: string, label: string) => call('trust_owner_key', { publicKey, label }),
  trustedKeys: () => call('list_trusted_keys'),
  revokeKey: (keyId: string) => call('revoke_trusted_key', { keyId }),
  buildPackage: (version: string, notes: string, includeProfiles: boolean, outputPath: string) =>
    call('build_update_package', { version, notes, includeProfiles, appBundle: null, outputPath }),
  verifyPackage: (path: string) => call('verify_update_package', { path }),
  installPackage: (path: string, allowDowngrade = false) => call('install_update_package', { path, allowDowngrade }),
  checkOnline: () => call('check_online_update'),
  checkAppUpdate: () => call('check_app_update'),
  installAppUpdate: (expectedVersion: string) => call('install_app_update', { expectedVersion }),
  rollbackUpdate: () => call('rollback_last_update'),
}

export type Api = typeof api
