'use strict';

const TRUE_WORDS = ['yes', 'on', 'true', '1'];
const FALSE_WORDS = ['no', 'off', 'false', '0'];

function toBool(text) {
  const word = String(text).trim().toLowerCase();
  if (TRUE_WORDS.includes(word)) return true;
  if (FALSE_WORDS.includes(word)) return false;
  throw new Error('not a yes/no word: ' + text);
}

module.exports = { toBool };
