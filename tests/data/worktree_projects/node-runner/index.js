'use strict';

// Each check prints "ok" or "not ok" with its name; a failed one sets the exit code.
function check(name, predicate) {
  let passed = false;
  try {
    passed = predicate() === true;
  } catch (e) {
    passed = false;
  }
  console.log((passed ? 'ok ' : 'not ok ') + name);
  if (!passed) process.exitCode = 1;
}

module.exports = { check };
