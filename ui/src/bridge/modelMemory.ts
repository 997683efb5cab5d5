// Loading a local model into the server's memory ahead of use.
import { invoke } from './shell'

export const modelMemory = {
  warmModel: (modelName: string) => invoke('warm_model', { modelName }),
}
