// A stand-in for the program's loopback server, for working on the page without the backend:
// serves frontend/dist, answers the bridge calls and pushes "message-change" events.
//
//   npm run build --prefix ../../frontend && node mock-backend.mjs [--port N] [--delay MS]
//
// It prints the page address as its first line, like ovantra-headless, and runs until
// interrupted. Connect answers false for an empty room id and true otherwise, after --delay
// milliseconds; each successful connect or disconnect announces a short tone as a.mp3.
// Type "/_mock/push" into the address bar (with the token) to announce another delivery.
// It is a development tool: the browser tests run against the real program.

import { createServer } from 'node:http'
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
// OVANTRA_PAGE_DIR serves another build of the page (a trial build, say) instead.
const pageDir = process.env.OVANTRA_PAGE_DIR ?? join(here, '..', '..', 'frontend', 'dist')

const option = (name, fallback) => {
  const at = process.argv.indexOf(name)
  return at > 0 ? process.argv[at + 1] : fallback
}
const port = Number(option('--port', 0))
const delayMs = Number(option('--delay', 300))
const token = randomBytes(16).toString('hex')

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' }
const streams = new Set()
let connected = false

// One second of a 440 Hz tone as 16-bit mono WAV: plays in every browser.
function tone(seconds = 1, rate = 16000) {
  const samples = Math.floor(seconds * rate)
  const buffer = Buffer.alloc(44 + samples * 2)
  buffer.write('RIFF', 0)
  buffer.writeUInt32LE(36 + samples * 2, 4)
  buffer.write('WAVEfmt ', 8)
  buffer.writeUInt32LE(16, 16)
  buffer.writeUInt16LE(1, 20)
  buffer.writeUInt16LE(1, 22)
  buffer.writeUInt32LE(rate, 24)
  buffer.writeUInt32LE(rate * 2, 28)
  buffer.writeUInt16LE(2, 32)
  buffer.writeUInt16LE(16, 34)
  buffer.write('data', 36)
  buffer.writeUInt32LE(samples * 2, 40)
  for (let i = 0; i < samples; i++) {
    buffer.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2)
  }
  return buffer
}
const audio = tone()

function emit(name, ...args) {
  const frame = `event: ${name}\ndata: ${JSON.stringify(args)}\n\n`
  for (const response of streams) response.write(frame)
}

async function readBody(request) {
  const chunks = []
  for await (const chunk of request) chunks.push(chunk)
  return Buffer.concat(chunks).toString('utf8')
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function bridgeCall(name, args) {
  console.log('call', name, JSON.stringify(args))
  if (name === 'App.Connect') {
    const config = JSON.parse(args[0])
    if (typeof config.roomId !== 'string' || config.roomId === '') return false
    await sleep(delayMs)
    connected = true
    emit('message-change', 'a.mp3')
    return true
  }
  if (name === 'App.Disconnect') {
    if (connected) {
      connected = false
      emit('message-change', 'a.mp3')
    }
    return null
  }
  if (name === 'App.Greet') return `Hello ${args[0]}, It's show time!`
  throw new Error(`no such operation: ${name}`)
}

const server = createServer(async (request, response) => {
  const url = new URL(request.url, 'http://127.0.0.1')
  try {
    if (url.pathname.startsWith('/bridge/call/')) {
      if (request.method !== 'POST' || request.headers['x-ovantra-token'] !== token) {
        response.writeHead(403).end('forbidden')
        return
      }
      const name = url.pathname.slice('/bridge/call/'.length)
      const result = await bridgeCall(name, JSON.parse(await readBody(request)))
      response.writeHead(200, { 'Content-Type': 'application/json' })
      response.end(JSON.stringify(result ?? null))
      return
    }
    if (url.pathname === '/bridge/events' || url.pathname === '/_mock/push') {
      if (url.searchParams.get('token') !== token) {
        response.writeHead(403).end('forbidden')
        return
      }
      if (url.pathname === '/_mock/push') {
        emit('message-change', 'a.mp3')
        response.writeHead(200).end('pushed')
        return
      }
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' })
      response.write(': hello\n\n')
      streams.add(response)
      request.on('close', () => streams.delete(response))
      return
    }
    if (url.pathname === '/files/a.mp3') {
      response.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' })
      response.end(audio)
      return
    }
    const path = url.pathname === '/' ? '/index.html' : normalize(url.pathname)
    if (path.includes('..')) throw Object.assign(new Error('bad path'), { code: 'ENOENT' })
    const body = await readFile(join(pageDir, path))
    response.writeHead(200, { 'Content-Type': types[extname(path)] ?? 'application/octet-stream' })
    response.end(body)
  } catch (error) {
    if (error.code === 'ENOENT') {
      response.writeHead(404).end('404 page not found')
    } else {
      response.writeHead(500).end(String(error.message ?? error))
    }
  }
})

server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/?token=${token}`)
})
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    for (const response of streams) response.end()
    server.close(() => process.exit(0))
  })
}
