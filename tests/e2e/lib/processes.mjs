// Child processes for the browser tests: start a program, wait for its first lines on standard
// output, keep the rest of its output for the failure report, and stop it for sure.

import { spawn } from 'node:child_process'
import { once } from 'node:events'

const running = new Set()

// Whatever happens to the test process, no child outlives it.
process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL')
    } catch {
      // already gone
    }
  }
})

export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name
    this.command = command
    this.args = args
    this.lines = []
    this.errorText = ''
    this.exited = false
    this.exitCode = null
    this.waiters = []
    this.proc = spawn(command, args, {
      cwd: options.cwd,
      env: { ...process.env, ...(options.env ?? {}) },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    running.add(this.proc)
    let pending = ''
    this.proc.stdout.setEncoding('utf8')
    this.proc.stdout.on('data', (chunk) => {
      pending += chunk
      let at
      while ((at = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, at).replace(/\r$/, ''))
        pending = pending.slice(at + 1)
      }
      this.wake()
    })
    this.proc.stderr.setEncoding('utf8')
    this.proc.stderr.on('data', (chunk) => {
      this.errorText += chunk
      this.wake()
    })
    this.proc.on('error', (error) => {
      this.errorText += `\n[could not start: ${error.message}]`
      this.exited = true
      this.wake()
    })
    this.proc.on('exit', (code, signal) => {
      running.delete(this.proc)
      this.exited = true
      this.exitCode = code ?? signal
      this.wake()
    })
  }

  wake() {
    const waiters = this.waiters
    this.waiters = []
    for (const wake of waiters) wake()
  }

  // Everything the program has said so far, for assertion messages.
  transcript() {
    return `--- ${this.name} (${this.command} ${this.args.join(' ')})\n` +
      `stdout:\n${this.lines.join('\n')}\nstderr:\n${this.errorText}`
  }

  // Resolves once test(this) is true; fails when the program ends first or time runs out.
  async waitFor(description, test, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs
    for (;;) {
      if (test(this)) return
      if (this.exited) {
        throw new Error(`${this.name} ended (${this.exitCode}) before ${description}\n${this.transcript()}`)
      }
      const left = deadline - Date.now()
      if (left <= 0) throw new Error(`${this.name}: no ${description} in ${timeoutMs} ms\n${this.transcript()}`)
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, Math.min(left, 1000))
        this.waiters.push(() => {
          clearTimeout(timer)
          resolve()
        })
      })
    }
  }

  async firstLines(count, timeoutMs = 60000) {
    await this.waitFor(`${count} line(s) on standard output`, (child) => child.lines.length >= count, timeoutMs)
    return this.lines.slice(0, count)
  }

  // SIGTERM, then SIGKILL if the program does not end within graceMs.
  async stop(graceMs = 10000) {
    if (this.exited) return
    const exited = once(this.proc, 'exit')
    this.proc.kill('SIGTERM')
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), graceMs)
    try {
      await exited
    } finally {
      clearTimeout(timer)
    }
  }
}
