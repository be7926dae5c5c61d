// The one place that knows how the page reaches the backend.
//
// The program serves this page from its own loopback server at
// http://127.0.0.1:<port>/?token=<token>. The token proves that a request comes from the page
// the program opened: bound calls carry it in a header, the event stream in its query.
//
//   call(name, ...args)          POST /bridge/call/<name>, body: JSON array of the arguments,
//                                resolves to the JSON result, rejects with the error text.
//   on(event, callback, max)     named Server-Sent Events from /bridge/events; the event's
//                                data is a JSON array that is spread into the callback.
//   onStreamOpen(callback)       called each time the event stream is (re)opened: events sent
//                                while it was down are lost, so a listener may ask again.

const token = new URLSearchParams(window.location.search).get('token') ?? ''

const RECONNECT_FIRST_MS = 500
const RECONNECT_LAST_MS = 5000

export async function call(name, ...args) {
  let response
  let text
  try {
    response = await fetch('/bridge/call/' + name, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Ovantra-Token': token,
      },
      body: JSON.stringify(args),
      cache: 'no-store',
    })
    text = await response.text()
  } catch (error) {
    throw String(error && error.message ? error.message : error)
  }
  if (response.status !== 200) {
    throw text || `${response.status} ${response.statusText}`
  }
  // A call without a result ("Disconnect") may come back with an empty body.
  if (text.trim() === '') return undefined
  try {
    return JSON.parse(text)
  } catch (error) {
    throw `bad result of ${name}: ${text}`
  }
}

// The OBS overlay's address (GET /bridge/overlay), or a new one (renew: POST
// /bridge/overlay/renew): {url, port, preferredPort, onPreferredPort}.
export async function overlayAddress(renew = false) {
  const response = await fetch(renew ? '/bridge/overlay/renew' : '/bridge/overlay', {
    method: renew ? 'POST' : 'GET',
    headers: { 'X-Ovantra-Token': token },
    cache: 'no-store',
  })
  const text = await response.text()
  if (response.status !== 200) throw text || `${response.status} ${response.statusText}`
  return JSON.parse(text)
}

// Event name -> list of { callback, remaining } (remaining < 0: no limit).
const subscribers = new Map()
const openListeners = new Set()
// Event name -> the function added to the current EventSource for it, so that it can be taken
// off again when the last subscriber of that name goes.
const sourceListeners = new Map()
let source = null
let reconnectTimer = null
let reconnectDelay = RECONNECT_FIRST_MS

function deliver(name, event) {
  const list = subscribers.get(name)
  if (!list || list.length === 0) return
  let args
  try {
    args = JSON.parse(event.data)
  } catch (error) {
    console.error('bridge: bad event data for', name, event.data)
    return
  }
  if (!Array.isArray(args)) args = [args]
  // Copy first: a callback may subscribe or unsubscribe while we go through the list.
  for (const entry of [...list]) {
    if (entry.remaining === 0) continue
    if (entry.remaining > 0) {
      entry.remaining -= 1
      if (entry.remaining === 0) remove(name, entry)
    }
    entry.callback(...args)
  }
}

function remove(name, entry) {
  const list = subscribers.get(name)
  if (!list) return
  const at = list.indexOf(entry)
  if (at >= 0) list.splice(at, 1)
  if (list.length > 0) return
  subscribers.delete(name)
  const listener = sourceListeners.get(name)
  if (listener && source) source.removeEventListener(name, listener)
  sourceListeners.delete(name)
  closeIfUnused()
}

function listen(name) {
  if (sourceListeners.has(name)) return
  const listener = (event) => deliver(name, event)
  sourceListeners.set(name, listener)
  source.addEventListener(name, listener)
}

function open() {
  reconnectTimer = null
  sourceListeners.clear()
  source = new EventSource('/bridge/events?token=' + encodeURIComponent(token))
  source.addEventListener('open', () => {
    reconnectDelay = RECONNECT_FIRST_MS
    for (const listener of [...openListeners]) listener()
  })
  source.addEventListener('error', () => {
    // EventSource retries by itself after a dropped stream; it gives up only when the answer
    // is not an event stream (the program restarted its server, say). Then start a new one.
    if (source.readyState === EventSource.CLOSED) scheduleReopen()
  })
  for (const name of subscribers.keys()) listen(name)
}

function scheduleReopen() {
  if (reconnectTimer !== null) return
  if (source) source.close()
  reconnectTimer = setTimeout(open, reconnectDelay)
  reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_LAST_MS)
}

// Once nobody listens (every subscription ended, as when the page's components are unmounted),
// the stream is closed, so that the backend no longer counts this page as listening; the next
// subscription opens a new one.
function closeIfUnused() {
  if (subscribers.size > 0 || openListeners.size > 0) return
  if (reconnectTimer !== null) clearTimeout(reconnectTimer)
  reconnectTimer = null
  if (source) source.close()
  source = null
  sourceListeners.clear()
  reconnectDelay = RECONNECT_FIRST_MS
}

// Subscribes callback to the named event for at most maxDeliveries deliveries (-1: no limit).
// Returns a function that ends the subscription.
export function on(name, callback, maxDeliveries = -1) {
  const entry = { callback, remaining: maxDeliveries > 0 ? maxDeliveries : -1 }
  if (!subscribers.has(name)) subscribers.set(name, [])
  subscribers.get(name).push(entry)
  if (source === null) {
    open()
  } else if (reconnectTimer === null) {
    listen(name)
  }
  return () => remove(name, entry)
}

// Calls callback every time the event stream opens (the first time included). Returns a
// function that ends the subscription.
export function onStreamOpen(callback) {
  openListeners.add(callback)
  return () => {
    openListeners.delete(callback)
    closeIfUnused()
  }
}
