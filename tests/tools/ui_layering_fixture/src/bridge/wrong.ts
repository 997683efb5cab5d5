// The one import from above in this small tree, written over several lines as a long import
// is: the check must name it.
import { lowerRule } from './ok'
import {
  draft,
} from '../chat/logic'

export const mixed = () => lowerRule() + draft()
