export const lowerRule = () => 'bridge'
