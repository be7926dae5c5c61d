// A stand-in for src/bridge.js in the unit tests of the page's state: bound calls answered by
// the test, and an event stream the test emits on. It keeps every subscription, so that a test
// can see which ones are still there.

export function deferred() {
  let resolve
  let reject
  const promise = new Promise((yes, no) => {
    resolve = yes
    reject = no
  })
  return { promise, resolve, reject }
}

export const fake = {
  // name -> function(...args) giving the answer (a value or a promise); a call without one fails.
  answers: new Map(),
  calls: [],
  subscriptions: new Map(),
  openListeners: new Set(),
  overlay: null,

  reset() {
    this.answers.clear()
    this.calls.length = 0
    this.subscriptions.clear()
    this.openListeners.clear()
    this.overlay = null
  },

  answer(name, fn) {
    this.answers.set(name, typeof fn === 'function' ? fn : () => fn)
  },

  callsOf(name) {
    return this.calls.filter((made) => made.name === name).map((made) => made.args)
  },

  emit(name, ...args) {
    for (const callback of [...(this.subscriptions.get(name) ?? [])]) callback(...args)
  },

  streamOpened() {
    for (const callback of [...this.openListeners]) callback()
  },

  // How many subscriptions are left, events and stream openings together.
  listening() {
    let count = this.openListeners.size
    for (const set of this.subscriptions.values()) count += set.size
    return count
  },
}

export const bridgeModule = {
  async call(name, ...args) {
    fake.calls.push({ name, args })
    const answer = fake.answers.get(name)
    if (!answer) throw `no answer for ${name}`
    return answer(...args)
  },
  on(name, callback) {
    if (!fake.subscriptions.has(name)) fake.subscriptions.set(name, new Set())
    // A wrapper per subscription: the same function subscribed twice counts twice.
    const entry = (...args) => callback(...args)
    fake.subscriptions.get(name).add(entry)
    return () => fake.subscriptions.get(name)?.delete(entry)
  },
  onStreamOpen(callback) {
    const entry = () => callback()
    fake.openListeners.add(entry)
    return () => fake.openListeners.delete(entry)
  },
  async overlayAddress(renew = false) {
    fake.calls.push({ name: renew ? 'overlay/renew' : 'overlay', args: [] })
    if (!fake.overlay) throw 'no overlay address'
    return fake.overlay(renew)
  },
}
