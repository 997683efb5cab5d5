// Commands of the chat view. A streaming command's channel is closed once the command
// has answered: a message that arrives later (a stopped job winding down) is ignored.
import { channel, invoke, type ShellChannel } from './shell'
import { imageBridge, type GenerateRequest, type ImagePayload } from './image'
import type { SessionEntry } from './frame'

async function streaming<T, R>(handler: (message: T) => void, run: (ch: ShellChannel<T>) => Promise<R>): Promise<R> {
  let open = true
  const ch = channel<T>((message) => {
    if (open) handler(message)
  })
  try {
    return await run(ch)
  } finally {
    open = false
  }
}

export const chatApi = {
  runTask: (modelName: string, task: string, workspacePath: string, onProgress: (message: unknown) => void) =>
    streaming(onProgress, (ch) =>
      invoke<Record<string, unknown> | null>('run_task', { modelName, task, workspacePath, onProgress: ch }),
    ),
  webChat: (modelName: string, task: string, onText: (piece: unknown) => void) =>
    streaming(onText, (ch) => invoke<unknown>('web_chat_task', { modelName, task, onText: ch })),
  planObjective: (modelName: string, request: string, workspacePath: string, onProgress: (message: unknown) => void) =>
    streaming(onProgress, (ch) =>
      invoke<Record<string, unknown> | null>('plan_engineering_objective', { modelName, request, workspacePath, onProgress: ch }),
    ),
  stopTask: () => invoke<unknown>('stop_task'),
  /** The text as the backend's redaction leaves it: what of an earlier answer may go on to a model. */
  redactText: (text: string) => invoke<string>('redact_text', { text }),
  saveSession: (workspacePath: string, modelName: string, task: string, answer: string, projectId: string | null) =>
    invoke<SessionEntry>('save_session', { workspacePath, modelName, task, answer, projectId }),
  updateSessionAnswer: (id: string, answer: string) => invoke<unknown>('update_session_answer', { id, answer }),
  describeImages: (task: string, images: ImagePayload[]) => imageBridge.describeImages(task, images, null),
  visionChat: (task: string, images: ImagePayload[], onText: (piece: unknown) => void) =>
    streaming(onText, (ch) => imageBridge.visionChat(task, images, ch as ShellChannel<string>, null)),
  generateImage: (req: GenerateRequest, onProgress: (message: unknown) => void) =>
    streaming(onProgress, (ch) => imageBridge.generateImage(req, ch)),
  cancelImageJob: () => imageBridge.cancelImageJob(),
  loadImageFile: (path: string) => imageBridge.loadImageFile(path),
  captureScreen: () => imageBridge.captureScreen(),
}
