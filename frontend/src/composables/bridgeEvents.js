// Bridge subscriptions that end with the component (or effect scope) that made them, so that an
// unmounted part of the page leaves no listener behind on the event stream.

import { onScopeDispose } from 'vue'
import { on, onStreamOpen } from '../bridge.js'

// Every delivery of the named event goes to callback until the scope ends.
export function useBridgeEvent(name, callback) {
  onScopeDispose(on(name, callback, -1))
}

// callback runs each time the event stream (re)opens, until the scope ends.
export function useStreamOpen(callback) {
  onScopeDispose(onStreamOpen(callback))
}
