// Finds the loud stretches of a raw recording (signed 16-bit little-endian, mono), for telling
// whether and when the window played something. Prints one line per stretch, "<start> <end>" in
// seconds from the start of the recording.
//
//   node loud_stretches.mjs <recording.raw> <sample rate>
//
// A stretch is a run of 20 ms windows whose RMS level is above -45 dBFS; runs closer than 0.3 s
// are one stretch (a spoken reply has short pauses), and stretches under 0.1 s are ignored
// (clicks).

import { readFileSync } from 'node:fs'

const [file, rateText] = process.argv.slice(2)
const rate = Number(rateText)
if (!file || !(rate > 0)) {
  console.error('usage: node loud_stretches.mjs <recording.raw> <sample rate>')
  process.exit(2)
}

const bytes = readFileSync(file)
const samples = new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2))
const windowSize = Math.round(rate * 0.02)
const threshold = 32768 * 10 ** (-45 / 20)
const stretches = []
let current = null
for (let start = 0; start + windowSize <= samples.length; start += windowSize) {
  let sum = 0
  for (let i = start; i < start + windowSize; i++) sum += samples[i] * samples[i]
  const loud = Math.sqrt(sum / windowSize) > threshold
  if (!loud) continue
  const from = start / rate
  const to = (start + windowSize) / rate
  if (current && from - current.end < 0.3) current.end = to
  else stretches.push((current = { start: from, end: to }))
}
for (const stretch of stretches) {
  if (stretch.end - stretch.start >= 0.1) console.log(`${stretch.start.toFixed(2)} ${stretch.end.toFixed(2)}`)
}
