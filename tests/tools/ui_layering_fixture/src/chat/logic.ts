import { lowerRule } from '../bridge/ok'

export const draft = () => lowerRule()
