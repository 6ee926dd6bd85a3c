'use strict'
// Answers version questions with the npm `semver` package, for the C++ version tests.
// Input: a JSON file {"pairs": [[a, b], ...], "texts": [t, ...]}.
// Output on stdout: {"compare": [-1|0|1, ...], "parse": [canonical text or null, ...]}.
const fs = require('fs')
const semver = require('semver')

const input = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))

// compareBuild: precedence, then build metadata as the last resort.
const compare = input.pairs.map(([a, b]) => semver.compareBuild(a, b))

const parse = input.texts.map((text) => {
  const v = semver.parse(text)
  if (v === null) return null
  return v.version + (v.build.length ? '+' + v.build.join('.') : '')
})

process.stdout.write(JSON.stringify({ compare, parse }))
