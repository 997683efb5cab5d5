// The image card's job: one generation at a time, its progress, result or failure.
import { useState } from 'react'
import { chatApi } from '../bridge/chat'
import { errorText } from '../bridge/shell'
import { generatedImageOf, generationProgressOf, imageFailureText, imageResultText, type GeneratedImage, type GenerationProgress } from './logic'

export type ImageJob =
  | { kind: 'running'; request: string; progress: GenerationProgress | null }
  | { kind: 'done'; image: GeneratedImage }
  | { kind: 'failed'; request: string; error: string }

export interface ImageRequest {
  request: string
  exact?: boolean
  aspect?: string | null
  seed?: number | null
}

export function useImageJob(selectedModel: string) {
  const [imageJob, setImageJob] = useState<ImageJob | null>(null)

  /** Runs one generation and answers the line the conversation shows for it. */
  const runImageJob = async (req: ImageRequest) => {
    setImageJob({ kind: 'running', request: req.request, progress: null })
    try {
      const raw = await chatApi.generateImage(
        {
          request: req.request,
          modelName: req.exact ? null : selectedModel,
          exact: req.exact ?? false,
          aspect: req.aspect ?? null,
          seed: req.seed ?? null,
        },
        (m) => {
          const progress = generationProgressOf(m)
          if (progress) setImageJob((job) => (job?.kind === 'running' ? { ...job, progress } : job))
        },
      )
      const image = generatedImageOf(raw)
      if (!image) throw new Error('Invalid generated image')
      setImageJob({ kind: 'done', image })
      return imageResultText(image)
    } catch (error) {
      const text = errorText(error)
      setImageJob({ kind: 'failed', request: req.request, error: text })
      return imageFailureText(text)
    }
  }

  return { imageJob, setImageJob, runImageJob }
}
