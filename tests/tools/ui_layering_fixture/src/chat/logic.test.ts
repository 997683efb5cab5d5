// Test files may import from any layer: this one must not be reported.
import { lowerRule } from '../bridge/ok'
import { draft } from './logic'
import { mixed } from '../bridge/wrong'

export const all = [lowerRule, draft, mixed]
