#!/usr/bin/env node
'use strict';

// Runs every *.test.js file of the folder given, from the current folder.
const fs = require('fs');
const path = require('path');

const folder = path.resolve(process.argv[2] || 'test');
for (const name of fs.readdirSync(folder).sort())
  if (name.endsWith('.test.js')) require(path.join(folder, name));
