// Loading a local model into the server's memory and evicting it.
import { invoke } from './shell'

export const modelMemory = {
  warmModel: (modelName: string) => invoke('warm_model', { modelName }),
  unloadModel: (model: string) => invoke('unload_model', { model }),
}
