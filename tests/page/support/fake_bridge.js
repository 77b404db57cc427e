// The in-page stand-in for the native side: window.quillmark with invoke/listen.
// Installed before the page's scripts run. Every call is recorded; each command is
// answered by its handler: a JSON value, a failure, or a function of
// (args, n, fake) run in the page, where n counts the calls of that command.
// A handler may return fake.hold(name) to answer later from the test.

export const DEFAULT_ANSWERS = {
  initialize_agent: true,
  get_auth_session: null,
  get_config: { devName: 'Dev', captureInterval: 60000, visionModel: 'Qwen/Qwen3-VL-2B-Instruct', gpuLayers: 16 },
  check_ollama: { online: false, status: 'offline' },
  get_user_teams: { teams: [], active_team_id: null },
  fetch_jira_tasks: [],
  fetch_linear_tasks: [],
  fetch_jira_profile: { display_name: 'Jira Dev', avatar_url: null, email: 'dev@example.com' },
  start_auth: 'Opening browser',
  start_server: { status: 'started', message: 'Server started' },
  stop_server: true,
  start_monitoring: true,
  stop_monitoring: true,
  logout: null,
  set_active_team: null,
  join_team: { team_id: '00000000-0000-0000-0000-000000000000', role: 'member' },
  capture_context_snapshot: {
    vector: [],
    dimension: 0,
    description: 'Editing main.cpp in the editor',
    category: 'Coding',
    metadata: { task: 'General', file: 'main.cpp', app: 'code', branch: 'main', language: null },
  },
  save_activity: { id: 1, timestamp: '2026-12-17 10:00:00', description: 'x', activity_type: 'Coding', synced: false },
  force_sync_now: 'Synced 0 reports',
  get_today_history: { entries: [], total_seconds: 0, category_breakdown: [], ticket_breakdown: [], date: '2026-12-17' },
};

// A failure answer: the call rejects with an Error whose message is `text`.
export const fail = (text) => ({ __fail: String(text) });

// Serialises answers for the page: functions travel as source.
export function encodeAnswers(answers) {
  const out = {};
  for (const [name, answer] of Object.entries(answers)) {
    out[name] = typeof answer === 'function' ? { __fn: answer.toString() } : { __value: answer };
  }
  return out;
}

// Runs in the page (serialised with toString); `encoded` comes from encodeAnswers.
export function installFakeBridge(encoded) {
  const fake = {
    calls: [],
    counts: {},
    handlers: {},
    held: new Map(),
    data: {},
    listeners: new Map(),
    waiting: new Map(),
    // A native event: to the listeners of its name, or kept for the first one.
    emit(name, payload) {
      const fns = fake.listeners.get(name) || [];
      if (fns.length === 0) {
        if (!fake.waiting.has(name)) fake.waiting.set(name, []);
        fake.waiting.get(name).push(payload);
        return;
      }
      for (const fn of fns.slice()) fn(payload);
    },
    hold(name) {
      return new Promise((resolve, reject) => {
        if (!fake.held.has(name)) fake.held.set(name, []);
        fake.held.get(name).push({ resolve, reject });
      });
    },
    heldCount(name) {
      return (fake.held.get(name) || []).length;
    },
    release(name, value) {
      const waiting = fake.held.get(name) || [];
      const first = waiting.shift();
      if (first) first.resolve(value);
      return Boolean(first);
    },
    releaseWithFailure(name, text) {
      const waiting = fake.held.get(name) || [];
      const first = waiting.shift();
      if (first) first.reject(new Error(text));
      return Boolean(first);
    },
    setAnswers(encodedAnswers) {
      for (const [name, entry] of Object.entries(encodedAnswers)) {
        // eslint-disable-next-line no-eval
        fake.handlers[name] = '__fn' in entry ? (0, eval)(`(${entry.__fn})`) : entry.__value;
      }
    },
    names() {
      return fake.calls.map((call) => call.name);
    },
  };
  fake.setAnswers(encoded);
  const api = {
    invoke(name, args) {
      fake.calls.push({ name, args: args === undefined ? {} : JSON.parse(JSON.stringify(args)), at: Date.now() });
      fake.counts[name] = (fake.counts[name] || 0) + 1;
      if (!(name in fake.handlers)) return Promise.reject(new Error(`Command ${name} not found`));
      let answer = fake.handlers[name];
      try {
        if (typeof answer === 'function') answer = answer(args, fake.counts[name], fake);
      } catch (error) {
        return Promise.reject(error instanceof Error ? error : new Error(String(error)));
      }
      return Promise.resolve(answer).then((value) => {
        if (value && typeof value === 'object' && '__fail' in value) throw new Error(value.__fail);
        // Answers cross the bridge as JSON: the page gets its own copy.
        return value === undefined ? null : JSON.parse(JSON.stringify(value));
      });
    },
    listen(name, fn) {
      if (!fake.listeners.has(name)) fake.listeners.set(name, []);
      fake.listeners.get(name).push(fn);
      const kept = fake.waiting.get(name) || [];
      fake.waiting.delete(name);
      for (const payload of kept) fn(payload);
      return () => {
        const fns = fake.listeners.get(name) || [];
        if (fns.includes(fn)) fns.splice(fns.indexOf(fn), 1);
      };
    },
  };
  Object.defineProperty(window, 'quillmark', { value: Object.freeze(api) });
  Object.defineProperty(window, '__fake', { value: fake });
}
