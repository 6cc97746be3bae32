// The one poll timer of the storage page. The archive, events and backup
// screens are polled: every second while a run is active, else every 3.5
// seconds; nothing is scheduled while the document is hidden or on any other
// screen. Becoming visible polls at once.
export const ACTIVE_DELAY_MS = 1000;
export const IDLE_DELAY_MS = 3500;
export const POLLED_ROUTES = new Set(["archive", "events", "backup"]);

export class Poller {
  // route(): the current route or null; active(route): whether a run is
  // active there; the poll functions by route kind run one round and may
  // return a promise (the next round is scheduled after it, also after a
  // failure).
  constructor({ route, active, archive, backup }) {
    this.route = route;
    this.active = active;
    this.polls = { archive, backup };
    this.timer = null;
    this.inFlight = false;
    this.hidden = document.hidden;
    document.addEventListener("visibilitychange", () => {
      const was = this.hidden;
      this.hidden = document.hidden;
      if (this.hidden) this.stop();
      else if (was) this.pollNow();
    });
  }

  #pollFor(route) {
    if (route === "archive" || route === "events") return this.polls.archive;
    if (route === "backup") return this.polls.backup;
    return null;
  }

  stop() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  schedule() {
    this.stop();
    const route = this.route();
    if (document.hidden || !POLLED_ROUTES.has(route)) return;
    const delay = this.active(route) ? ACTIVE_DELAY_MS : IDLE_DELAY_MS;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.#round();
    }, delay);
  }

  // Backup screens set their own round through this hook.
  setBackupPoll(fn) {
    this.polls.backup = fn;
  }

  // One round at a time: a poll still waiting for its answer is never
  // doubled, neither by the timer nor by becoming visible.
  async #round() {
    if (this.inFlight) return;
    const poll = this.#pollFor(this.route());
    this.inFlight = true;
    try {
      if (poll) await poll();
    } catch {
      // The screen shows its own failure; polling goes on.
    } finally {
      this.inFlight = false;
    }
    if (this.timer === null) this.schedule();
  }

  // Polls at once (the next round is scheduled after it), unless hidden, on
  // a screen without polling, or while a round is waiting for its answer.
  pollNow() {
    if (document.hidden || !this.#pollFor(this.route())) return;
    this.stop();
    this.#round();
  }
}
