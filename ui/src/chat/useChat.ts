// The chat view's state and its send, stop and attach actions. App calls this hook and
// hands in what the frame owns (model, workspace, project, the settings dialog, plans). The
// concerns live beside it: the streamed answer (useAnswer), attachments (useAttachments), the
// image card (useImageJob), one turn against the backend (turn) and the board (usePlanBoard).
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import { flushSync } from 'react-dom'
import { chatApi } from '../bridge/chat'
import type { Objective, SessionEntry } from '../bridge/frame'
import { errorText } from '../bridge/shell'
import { changeInterfaceLanguage } from '../common/languageChange'
import {
  STOP_SENTENCE,
  answeringRequest,
  failureEntry,
  followUpRequest,
  joinTranscript,
  languageChangeRequest,
  openingEntry,
  readQuestionMarker,
  splitTranscript,
  turnTitle,
  withQuestionMarker,
  type ActivityEntry,
  type GeneratedImage,
  type ImageInput,
  type Mode,
  type Turn,
  type UserQuestion,
} from './logic'
import { waitingCommands } from './proposals/commands'
import { useProposalFlow, type FlowHost } from './proposals/flow'
import type { ShownPlan } from './records'
import { askBackend, readyRequest, saveTranscript, type TurnRoute, type TurnScreen } from './turn'
import { useAnswer } from './useAnswer'
import { useAttachments } from './useAttachments'
import { useImageJob, type ImageRequest } from './useImageJob'
import { usePlanBoard } from './usePlanBoard'

export type { ShownPlan } from './records'
export type { AnswerStore } from './useAnswer'
export type { ImageJob } from './useImageJob'

export interface ChatHost {
  inShell: boolean
  selectedModel: string
  workspace: string
  projectId: string | null
  providerAvailable: boolean
  webProvider: string
  openSettings(section: 'general'): void
  setDetailsOpen(open: boolean): void
  /** The engineering plan on show, if any. */
  plan: ShownPlan | null
  setPlan: Dispatch<SetStateAction<ShownPlan | null>>
  /** The workspace field; a planned task runs in its objective's folder. */
  setWorkspace(path: string): void
  mayChangeWorkspace?(path: string): Promise<boolean>
  installedModels: string[]
  setObjectives: Dispatch<SetStateAction<Objective[]>>
  setSessions: Dispatch<SetStateAction<SessionEntry[]>>
  /** The index summary after an applied edit refreshed the project index. */
  indexRefreshed?(summary: unknown): void
}

export function useChat(host: ChatHost) {
  const [savedId, setSavedId] = useState<string | null>(null)
  const [previousTurns, setPreviousTurns] = useState<Turn[]>([])
  const [currentTask, setCurrentTask] = useState('')
  const { answerRef, hasAnswer, answerStore, setAnswerNow, appendAnswer } = useAnswer()
  const [activity, setActivity] = useState<ActivityEntry[]>([])
  const [question, setQuestion] = useState<UserQuestion | null>(null)
  const [imagesSent, setImagesSent] = useState<ImageInput[]>([])
  const [busy, setBusyState] = useState(false)
  const busyRef = useRef(false)
  // Set while earlier answers are redacted before a follow-up; a second send meanwhile is ignored.
  const preparingRef = useRef(false)
  const [stopping, setStopping] = useState(false)
  const [mode, setMode] = useState<Mode>(null)
  const [draft, setDraft] = useState('')
  const composerRef = useRef<HTMLTextAreaElement>(null)

  const setBusy = useCallback((value: boolean) => {
    busyRef.current = value
    setBusyState(value)
  }, [])
  const addActivity = useCallback((entry: ActivityEntry) => setActivity((list) => [...list, entry]), [])

  const attachments = useAttachments(addActivity, composerRef)
  const { attachedRef, setAttached, setAttachMenu } = attachments
  const { imageJob, setImageJob, runImageJob } = useImageJob(host.selectedModel)

  // The board's planned task, held here because the proposal flow reads it too.
  const [plannedTaskId, setPlannedTaskId] = useState<string | null>(null)
  const flowHost: FlowHost = {
    modelName: host.selectedModel,
    workspacePath: host.workspace.trim(),
    currentTask,
    previousTurns,
    savedConversationId: savedId,
    plannedTaskId,
    busy,
    setBusy,
    getAnswer: () => answerRef.current,
    updateAnswer: (next) => setAnswerNow(next(answerRef.current)),
    addActivity,
    indexRefreshed: host.indexRefreshed,
    sessionSaved: (id, answer) => host.setSessions((list) => list.map((s) => (s.id === id ? { ...s, answer } : s))),
  }
  const flow = useProposalFlow(flowHost)
  const locked = busy || flow.locked
  // A page loaded again after its web process ended shows the command card that still waits.
  const { showWaiting } = flow
  useEffect(() => {
    waitingCommands().then(
      (list) => {
        if (Array.isArray(list) && list.length > 0) showWaiting(list[list.length - 1])
      },
      () => {},
    )
  }, [showWaiting])

  const board = usePlanBoard(host, [plannedTaskId, setPlannedTaskId], {
    isBusy: () => busyRef.current,
    setBusy,
    setStopping,
    flow,
    setActivity,
    addActivity,
    setAnswer: setAnswerNow,
    appendAnswer,
    setRequest: setCurrentTask,
    showSavedPlan: (objective) => {
      setSavedId(null)
      setPreviousTurns([])
      setImagesSent([])
      setImageJob(null)
      setQuestion(null)
      setCurrentTask(objective.request)
      flow.resetForTurn()
      setAnswerNow('Saved engineering plan')
      setActivity([])
    },
  })

  /** The image card's own jobs: one at a time, holding the busy flag. */
  const cardImageJob = async (req: ImageRequest) => {
    if (busyRef.current) return
    setBusy(true)
    try {
      await runImageJob(req)
    } finally {
      setBusy(false)
      setStopping(false)
    }
  }

  /** A message asking for another interface language changes it instead of starting a turn. */
  const changeLanguage = async (code: Parameters<typeof changeInterfaceLanguage>[0]) => {
    const outcome = await changeInterfaceLanguage(code)
    if (outcome.kind === 'declined') return
    if (outcome.kind === 'changed') {
      setDraft('')
      setActivity([outcome.activity])
    }
    setAnswerNow(outcome.answer)
  }

  /**
   * Clears the screen for a new turn, keeping the earlier turns of a follow-up. In one render:
   * the answer leaves its store in the same frame as it joins the past turns, or the view
   * would draw a frame without it.
   */
  const startTurn = (turns: Turn[], title: string, images: ImageInput[], followUp: boolean) =>
    flushSync(() => {
      setDraft('')
      setAttached([])
      setAttachMenu(false)
      setPreviousTurns(turns)
      setCurrentTask(title)
      setImagesSent(images)
      setImageJob(null)
      setAnswerNow('')
      setQuestion(null)
      flow.resetForTurn()
      host.setPlan(null)
      setPlannedTaskId(null)
      if (!followUp) setSavedId(null)
      setBusy(true)
      host.setDetailsOpen(true)
      setStopping(false)
      setActivity([openingEntry(mode, images.length > 0, host.webProvider)])
    })

  const send = async () => {
    const text = draft.trim()
    const images = attachedRef.current
    if ((!text && images.length === 0) || busyRef.current || preparingRef.current || flow.locked) return
    if (mode === 'image' && !text) return

    const language = host.inShell && text ? languageChangeRequest(text) : null
    if (language) return changeLanguage(language.code)

    // Outside the desktop app nothing can answer: the message is only shown.
    if (!host.inShell) {
      setDraft('')
      setCurrentTask(turnTitle(text, images.length))
      return
    }

    const answering = question !== null && savedId !== null
    const followUp = mode !== 'plan' && savedId !== null && currentTask !== ''
    const before = { previousTurns, currentTask, answer: answerRef.current, question, imagesSent }
    // An approved command's output is shown whole, but earlier answers go on to the model only
    // as the backend's redaction leaves them; one that cannot be redacted is left out.
    let priorTurns = previousTurns
    let priorAnswer = answerRef.current
    if (answering || followUp) {
      preparingRef.current = true
      try {
        const redact = (t: string) => (t ? chatApi.redactText(t).then((r) => (typeof r === 'string' ? r : ''), () => '') : Promise.resolve(t))
        ;[priorTurns, priorAnswer] = await Promise.all([
          Promise.all(previousTurns.map(async (t) => ({ ...t, answer: await redact(t.answer) }))),
          redact(answerRef.current),
        ])
      } finally {
        preparingRef.current = false
      }
    }
    const request = answering
      ? answeringRequest({
          previousTurns: priorTurns,
          currentTask,
          currentAnswer: priorAnswer,
          activity,
          question: question!.question,
          text,
        })
      : followUp
        ? followUpRequest([...priorTurns, { task: currentTask, answer: priorAnswer }], text)
        : text

    if (!host.providerAvailable || !host.selectedModel) {
      host.openSettings('general')
      return
    }
    const workspace = host.workspace.trim()
    if (mode === 'plan' && !answering && !workspace) {
      host.openSettings('general')
      return
    }

    const turns = followUp ? [...previousTurns, { task: currentTask, answer: answerRef.current }] : []
    const title = turnTitle(text, images.length)
    startTurn(turns, title, images, followUp)

    const route: TurnRoute = { mode, answering, images, workspace }
    const screen: TurnScreen = {
      selectedModel: host.selectedModel,
      getAnswer: () => answerRef.current,
      setAnswer: setAnswerNow,
      appendAnswer,
      addActivity,
      runImageJob,
      showPlan: (plan) => {
        host.setPlan(plan)
        host.setObjectives((list) => [plan.objective, ...list.filter((o) => o.id !== plan.objective.id)])
      },
      takeResult: flow.takeResult,
      setQuestion,
    }
    try {
      const ready = await readyRequest(text, request, route, screen)
      const { final, pending } = await askBackend(text, ready, route, screen)
      setAnswerNow(final)

      let transcript = joinTranscript([...turns, { task: title, answer: final }])
      if (pending) transcript = withQuestionMarker(transcript, pending)
      try {
        const saved = { workspace, selectedModel: host.selectedModel, title, transcript, projectId: host.projectId }
        const newId = await saveTranscript({ ...saved, savedId: followUp ? savedId : null }, host.setSessions)
        if (newId !== null) setSavedId(newId)
      } catch (error) {
        addActivity({ label: 'History not saved', detail: errorText(error), tone: 'neutral' })
      }
    } catch (error) {
      const message = errorText(error)
      addActivity(failureEntry(message))
      if (followUp) {
        // A failed follow-up leaves the conversation as it was, the message back in the composer.
        flushSync(() => {
          setPreviousTurns(before.previousTurns)
          setCurrentTask(before.currentTask)
          setAnswerNow(before.answer)
        })
        setQuestion(before.question)
        setImagesSent(before.imagesSent)
        setDraft(text)
        setAttached(images)
      } else if (!message.includes(STOP_SENTENCE) && !answerRef.current) {
        setAnswerNow(`I couldn't complete that: ${message}`)
      } else {
        setAnswerNow(answerRef.current)
      }
    } finally {
      setBusy(false)
      setStopping(false)
    }
  }

  const stop = async () => {
    if (!busyRef.current || stopping) return
    setStopping(true)
    chatApi.cancelImageJob().catch(() => {})
    try {
      await chatApi.stopTask()
    } catch (error) {
      addActivity({ label: 'Could not stop', detail: errorText(error), tone: 'neutral' })
    }
  }

  // Conversations
  const clearConversation = () => {
    setSavedId(null)
    setPreviousTurns([])
    setImagesSent([])
    setImageJob(null)
    setCurrentTask('')
    setAnswerNow('')
    setQuestion(null)
    setActivity([])
    flow.resetForTurn()
    host.setPlan(null)
    setPlannedTaskId(null)
  }

  const openConversation = (s: SessionEntry) => {
    const { text, question: asked } = readQuestionMarker(s.answer ?? '')
    const turns = splitTranscript(s.task, text)
    const last = turns.pop()!
    setSavedId(s.id)
    setPreviousTurns(turns)
    setCurrentTask(last.task)
    setAnswerNow(last.answer)
    setAttached([])
    setImagesSent([])
    setImageJob(null)
    setActivity([])
    flow.resetForTurn()
    host.setPlan(null)
    setQuestion(asked)
  }

  const chooseAnswer = (choice: string | null) => {
    setDraft(choice ?? '')
    composerRef.current?.focus()
  }

  return {
    /** The workspace path the image card saves into; empty without one. */
    workspace: host.workspace.trim(),
    savedId,
    previousTurns,
    currentTask,
    hasAnswer,
    answerStore,
    activity,
    question,
    imageJob,
    attached: attachments.attached,
    imagesSent,
    busy,
    stopping,
    locked,
    mode,
    setMode,
    draft,
    setDraft,
    attachMenu: attachments.attachMenu,
    setAttachMenu,
    composerRef,
    flow,
    send,
    stop,
    attachFiles: attachments.attachFiles,
    attachFromDialog: attachments.attachFromDialog,
    captureScreen: attachments.captureScreen,
    removeImage: attachments.removeImage,
    clearConversation,
    openConversation,
    chooseAnswer,
    board,
    cancelImageJob: () => void chatApi.cancelImageJob().catch(() => {}),
    newVariation: (image: GeneratedImage) =>
      void cardImageJob({ request: image.prompt, exact: true, aspect: image.aspect || null }),
    tryImageAgain: (request: string) => void cardImageJob({ request }),
  }
}

export type Chat = ReturnType<typeof useChat>
