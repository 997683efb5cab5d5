'use strict';

const { check } = require('minirun');
const { toBool } = require('../lib/convert');

for (const word of ['yes', 'on', 'true', '1', ' YES ']) check('true word ' + word, () => toBool(word) === true);
for (const word of ['no', 'off', 'false', '0']) check('false word ' + word, () => toBool(word) === false);
