// Listens to the backend's event stream beside the page, as a second subscriber would, so the
// tests can see what the backend announced ("utterance", "queue", ...) without asking the page.

export class EventLog {
  constructor(pageUrl) {
    const page = new URL(pageUrl)
    this.url = new URL('/bridge/events' + page.search, page)
    this.events = [] // { name, args, at } in arrival order; at: Date.now()
    this.controller = new AbortController()
    this.opened = null
  }

  // Resolves once the stream is open (the backend answered 200); events arrive from then on.
  static async open(pageUrl) {
    const log = new EventLog(pageUrl)
    const response = await fetch(log.url, { signal: log.controller.signal, headers: { Accept: 'text/event-stream' } })
    if (response.status !== 200) throw new Error(`event stream: ${response.status} ${await response.text()}`)
    log.opened = log.read(response.body).catch((error) => {
      if (error.name !== 'AbortError') log.failure = error
    })
    return log
  }

  async read(body) {
    const decoder = new TextDecoder()
    let text = ''
    for await (const chunk of body) {
      text += decoder.decode(chunk, { stream: true })
      let end
      while ((end = text.search(/\r?\n\r?\n/)) >= 0) {
        const block = text.slice(0, end)
        text = text.slice(end).replace(/^\r?\n\r?\n/, '')
        this.take(block)
      }
    }
  }

  // One event block: "event:" names it, "data:" lines hold the JSON array of arguments.
  take(block) {
    let name = 'message'
    const data = []
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith(':')) continue
      const at = line.indexOf(':')
      const field = at < 0 ? line : line.slice(0, at)
      const value = at < 0 ? '' : line.slice(at + 1).replace(/^ /, '')
      if (field === 'event') name = value
      else if (field === 'data') data.push(value)
    }
    if (data.length === 0) return
    let args = JSON.parse(data.join('\n'))
    if (!Array.isArray(args)) args = [args]
    this.events.push({ name, args, at: Date.now() })
  }

  // The first argument of every event with the name, in arrival order.
  named(name) {
    if (this.failure) throw this.failure
    return this.events.filter((event) => event.name === name).map((event) => event.args[0])
  }

  async close() {
    this.controller.abort()
    await this.opened
  }
}
