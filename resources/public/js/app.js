/*
 * Quillon web interface.
 *
 * The application installs its dispatch object as the page global `Quill`
 * (see config.json) and calls back into the page through `QuillBridge`.
 * Opened in a plain browser the dispatch object is missing: the page then
 * says so and keeps every action disabled instead of failing.
 */
'use strict';

/* ---------- Small helpers ---------- */

const $ = (id) => document.getElementById(id);

function dispatchObject() {
  const q = window.Quill;
  return q !== null && (typeof q === 'object' || typeof q === 'function') ? q : null;
}

const nativeAvailable = dispatchObject() !== null;

/* Calls a method of the dispatch object; undefined when it is missing or throws. */
function call(method, ...args) {
  const q = dispatchObject();
  if (!q || typeof q[method] !== 'function') return undefined;
  try {
    return q[method](...args);
  } catch (error) {
    logToApp(`调用 ${method} 出错：${error && error.message ? error.message : error}`);
    return undefined;
  }
}

let loggingToApp = false;
function logToApp(message) {
  if (loggingToApp) return;
  loggingToApp = true;
  try {
    const q = dispatchObject();
    if (q && typeof q.LogJSConsole === 'function') q.LogJSConsole(String(message));
    else console.warn(message);
  } catch (_) {
    console.warn(message);
  } finally {
    loggingToApp = false;
  }
}

window.addEventListener('error', (event) => {
  logToApp(`页面错误：${event.message} (${event.filename}:${event.lineno})`);
});
window.addEventListener('unhandledrejection', (event) => {
  logToApp(`页面错误：${event.reason}`);
});

/*
 * Lets the page paint (e.g. "正在启动…") before a blocking call runs. A timer
 * rather than an animation frame: frames do not come while the window is hidden.
 */
function afterPaint(work) {
  setTimeout(work, 50);
}

let toastTimer = 0;
function toast(text) {
  const el = $('toast');
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 2600);
}

/* Changes the text only when it differs: a live region announces every change. */
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function showMessage(el, text, kind) {
  el.textContent = text;
  el.className = `message${kind ? ' ' + kind : ''}`;
  el.hidden = !text;
}

/* Realm-independent: the buffers may come from another frame's script context. */
function isArrayBuffer(value) {
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/*
 * The page's settings and the user's data (configuration, server lists) live
 * in the application's defaults (the `Defaults` object, config.json), which
 * the application writes to disk at every change. The web view's local
 * storage reaches the disk only a moment later, so a quit right after a
 * change lost it; what earlier versions kept there is moved over once. In a
 * plain browser, local storage stands in.
 */
function defaultsObject() {
  const d = window.QuillDefaults;
  return d !== null && typeof d === 'object' && typeof d.get === 'function' ? d : null;
}

const localStore = {
  get(key) {
    try {
      return window.localStorage.getItem(`quillon.${key}`);
    } catch (_) {
      return null;
    }
  },
  set(key, value) {
    try {
      window.localStorage.setItem(`quillon.${key}`, value);
    } catch (_) { /* storage unavailable: the setting lasts until the page closes */ }
  },
  remove(key) {
    try {
      window.localStorage.removeItem(`quillon.${key}`);
    } catch (_) { /* nothing to remove */ }
  },
};

const storage = {
  get(key, fallback) {
    const defaults = defaultsObject();
    let value = null;
    try {
      value = defaults ? defaults.get(`quillon.${key}`, 'string') : localStore.get(key);
    } catch (error) {
      logToApp(`读取设置 ${key} 出错：${error && error.message ? error.message : error}`);
    }
    return typeof value === 'string' ? value : fallback;
  },
  set(key, value) {
    const defaults = defaultsObject();
    if (!defaults) return localStore.set(key, value);
    try {
      defaults.set(`quillon.${key}`, String(value), 'string');
    } catch (error) {
      logToApp(`保存设置 ${key} 出错：${error && error.message ? error.message : error}`);
    }
  },
};

/* Moves the configuration that earlier versions kept in local storage. */
function moveLocalSettings() {
  if (!defaultsObject()) return;
  for (const key of ['engineConfig', 'port', 'pac']) {
    const old = localStore.get(key);
    if (old === null) continue;
    if (storage.get(key, null) === null) storage.set(key, old);
    localStore.remove(key);
  }
}

/* ---------- Navigation ---------- */

const pageOpeners = {};

function openPage(name) {
  document.querySelectorAll('.nav-item').forEach((item) => {
    const current = item.dataset.page === name;
    item.classList.toggle('active', current);
    if (current) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  });
  document.querySelectorAll('.page').forEach((page) => {
    page.classList.toggle('active', page.id === `page-${name}`);
  });
  if (pageOpeners[name]) pageOpeners[name]();
}

document.querySelectorAll('.nav-item').forEach((item) => {
  item.addEventListener('click', () => openPage(item.dataset.page));
});
document.querySelectorAll('[data-goto]').forEach((link) => {
  link.addEventListener('click', () => openPage(link.dataset.goto));
});

/* ---------- Proxy state ---------- */

const proxy = {
  state: 'unknown', // unknown | running | stopping | stopped | failed | ended
  busy: false,
};
/*
 * After StopProxy the engine is asked to end, and the proxy counts as running
 * until it has: the page waits for that rather than trusting the first answer.
 */
const STOP_POLL_MS = 200;
const STOP_GIVE_UP_MS = 15000;
let stopWatch = 0;

/*
 * The mode is chosen apart from the PAC script, which is kept in the global
 * mode too; the application is handed the empty PAC text for the global mode.
 * Earlier versions chose the mode by an empty PAC box: without a saved mode,
 * the saved script says which one it is.
 */
const MODES = ['auto', 'global'];
function savedConfig() {
  const pac = storage.get('pac', '');
  const mode = storage.get('mode', '');
  return {
    config: storage.get('engineConfig', ''),
    port: storage.get('port', ''),
    pac,
    mode: MODES.includes(mode) ? mode : pac ? 'auto' : 'global',
  };
}

/* A start needs a port and an engine configuration, saved in the form. */
function configured(saved = savedConfig()) {
  return !!saved.port && !!saved.config;
}
const NOT_CONFIGURED = '请先在“代理配置”中填写本地代理端口和引擎配置并保存，然后才能启动服务。';

function renderProxy() {
  const titles = {
    unknown: ['未连接', nativeAvailable ? '正在读取服务状态…' : '没有可用的 Quillon 程序。'],
    running: ['服务运行中', '系统代理已指向 Quillon。'],
    stopped: ['服务未启动', '点击“启动服务”连接代理。'],
    failed: ['启动失败', '请查看下方原因，修正后重试。'],
    stopping: ['正在停止…', '正在关闭系统代理，并等待代理引擎退出。'],
    ended: ['服务已意外停止', '代理引擎已自行退出，系统代理仍指向它。'],
  };
  const [title, stateDetail] = titles[proxy.state];
  const saved = savedConfig();
  const ready = configured(saved);
  const startable = ['stopped', 'failed', 'ended'].includes(proxy.state);
  const detail = nativeAvailable && startable && !ready ? NOT_CONFIGURED : stateDetail;
  const dotClass = { running: 'running', stopped: 'stopped', failed: 'failed', ended: 'failed' }[proxy.state] || '';
  setText($('state-title'), proxy.busy ? proxy.busy : title);
  setText($('state-detail'), detail);
  $('state-dot').className = `big-dot ${dotClass}`;
  $('nav-dot').className = `dot ${dotClass}`;
  const navTexts = { running: '运行中', stopping: '正在停止', unknown: title };
  $('nav-status').textContent = navTexts[proxy.state] || '未运行';

  const running = proxy.state === 'running';
  const stopping = proxy.state === 'stopping';
  // An engine that ended by itself leaves the system proxy pointing at it: stopping switches that off.
  const stoppable = running || proxy.state === 'ended';
  $('start-button').disabled = !nativeAvailable || running || stopping || !!proxy.busy || !ready;
  $('setup-link').hidden = !nativeAvailable || ready || running || stopping;
  $('stop-button').disabled = !nativeAvailable || !stoppable || !!proxy.busy;
  $('stopped-stop').disabled = $('stop-button').disabled;

  $('fact-mode').textContent = saved.mode === 'auto' ? '自动（PAC）' : '全局';
  $('fact-port').textContent = saved.port || '未设置';
  $('fact-config').textContent = saved.config ? `已设置（${formatSize(new Blob([saved.config]).size)}）` : '未设置';

  // While the service runs the form shows what it runs with, and says the one thing to do.
  const locked = !nativeAvailable || running || stopping;
  const form = $('config-form');
  form.querySelector('button[type="submit"]').disabled = locked;
  form.querySelectorAll('input[type="radio"]').forEach((radio) => { radio.disabled = locked; });
  form.querySelectorAll('textarea, input[type="number"]').forEach((field) => { field.readOnly = locked; });
  const note = running || stopping ? '服务运行中，请先停止服务再修改配置。' : $('config-saved').dataset.note || '';
  $('config-saved').textContent = note;
}

function refreshProxy() {
  if (!nativeAvailable || proxy.busy || proxy.state === 'stopping') return;
  const running = call('IsProxyRunning');
  if (running === true) proxy.state = 'running';
  else if (proxy.state === 'running' || proxy.state === 'unknown') proxy.state = 'stopped';
  renderProxy();
}

/* The size of every log file now, to tell later which lines are new. */
function logSizes() {
  const files = call('GetLogFiles');
  const sizes = {};
  if (files && typeof files === 'object') {
    for (const [name, buffer] of Object.entries(files)) if (isArrayBuffer(buffer)) sizes[name] = buffer.byteLength;
  }
  return sizes;
}

/*
 * The engine's own output logged since the sizes were taken: each line of
 * the log is a stamp, two blanks and the message; a message's further lines
 * are indented. The engine's messages begin with "Tunnelcli: ".
 */
const ENGINE_PREFIX = 'Tunnelcli: ';
const ENGINE_WORDS = 8;
const NOTICE_WORDS = 3;
let engineLogFrom = {};
function engineLinesSince(sizes) {
  const words = [];
  let engine = false;
  for (const line of allLogLinesSince(sizes)) {
    if (line.startsWith(' ')) {
      if (engine) words.push(line.trim());
      continue;
    }
    const message = line.includes('  ') ? line.slice(line.indexOf('  ') + 2) : '';
    engine = message.startsWith(ENGINE_PREFIX);
    if (engine && message.slice(ENGINE_PREFIX.length).trim() !== '') words.push(message.slice(ENGINE_PREFIX.length).trim());
  }
  return words.slice(-ENGINE_WORDS);
}

function hideStoppedBanner() {
  $('stopped-banner').hidden = true;
}

/* The newest lines written to the logs since the sizes were taken. */
const START_LOG_LINES = 12;
function logLinesSince(sizes) {
  return allLogLinesSince(sizes).slice(-START_LOG_LINES);
}

/* Every line written to the logs since the sizes were taken, the oldest first. */
function allLogLinesSince(sizes) {
  const files = call('GetLogFiles');
  if (!files || typeof files !== 'object') return [];
  const names = Object.keys(files).filter((name) => isArrayBuffer(files[name])).sort(compareLogs).reverse();
  const lines = [];
  for (const name of names) {
    const buffer = files[name];
    const from = sizes[name] || 0;
    if (buffer.byteLength <= from) continue;
    const text = new TextDecoder('utf-8').decode(new Uint8Array(buffer, from));
    lines.push(...text.split('\n').filter((line) => line.trim() !== ''));
  }
  return lines;
}

/*
 * What to do about a start that cannot work until something is installed:
 * the program's own log lines of that start name what is missing.
 */
const START_ADVICE = [
  [/The proxy was not started: the engine .* is missing or not executable/,
    '找不到代理引擎。请把服务提供的引擎软件包放到程序的 Resources/tunnelcli 文件夹中，'
    + '或用环境变量 QUILLON_ENGINE_PACKAGE 指明它所在的文件夹，然后重新启动 Quillon：启动时会安装引擎。'],
  [/The proxy was not started: the helper tool .* is missing or not executable/,
    '设置系统代理的工具还没有安装。安装它需要管理员授权程序 pkexec：系统中没有 pkexec 时，请先安装它'
    + '（例如运行 sudo apt install pkexec），然后重新启动 Quillon，并在弹出的授权窗口中同意安装。'],
];
function adviceFor(lines) {
  const found = START_ADVICE.find(([pattern]) => lines.some((line) => pattern.test(line)));
  return found ? found[1] : '';
}

/* The start error: the reason, what to do, and the log lines that this start wrote. */
function showStartError(reason, lines = [], advice = '') {
  $('start-error-text').textContent = reason;
  $('start-error-advice').textContent = advice;
  $('start-error-advice').hidden = !advice;
  $('start-error-lines').textContent = lines.join('\n');
  $('start-error-log').hidden = lines.length === 0;
  $('start-error').hidden = !reason;
}

$('start-button').addEventListener('click', () => {
  showStartError('');
  // Nothing to start with: the application is not asked (the button says so too).
  if (!configured()) return;
  proxy.busy = '正在启动…';
  renderProxy();
  afterPaint(() => {
    const before = logSizes();
    const started = call('StartProxy');
    const reason = started === true ? '' : call('GetLastError');
    proxy.busy = false;
    if (started === true) {
      proxy.state = 'running';
      engineLogFrom = before;
      hideStoppedBanner();
      toast('服务已启动');
    } else {
      proxy.state = call('IsProxyRunning') === true ? 'running' : 'failed';
      const lines = logLinesSince(before);
      showStartError(`启动失败：${reason || '程序没有给出原因，请查看日志。'}`, lines, adviceFor(lines));
    }
    renderProxy();
  });
});

function stopProxy() {
  if (proxy.busy || proxy.state === 'stopping') return;
  // Stopping from here on: the system proxy is switched off first, so
  // nothing may say any longer that it points at Quillon.
  proxy.state = 'stopping';
  showStartError('');
  hideStoppedBanner();
  renderProxy();
  afterPaint(() => {
    call('StopProxy');
    watchStop(Date.now());
  });
}

function watchStop(since) {
  stopWatch = 0;
  if (proxy.state !== 'stopping') return;
  if (call('IsProxyRunning') !== true) {
    proxy.state = 'stopped';
    renderProxy();
    toast('服务已停止');
    return;
  }
  if (Date.now() - since >= STOP_GIVE_UP_MS) {
    // The engine did not end: let the user try again.
    proxy.state = 'running';
    showStartError('代理引擎没有退出，请稍后再试一次“停止服务”。');
    renderProxy();
    return;
  }
  renderProxy();
  stopWatch = setTimeout(() => watchStop(since), STOP_POLL_MS);
}

$('stop-button').addEventListener('click', stopProxy);
$('stopped-stop').addEventListener('click', stopProxy);

$('stopped-dismiss').addEventListener('click', hideStoppedBanner);

window.addEventListener('focus', refreshProxy);

/* ---------- Proxy configuration ---------- */

function chosenMode() {
  return $('mode-global').checked ? 'global' : 'auto';
}

function showPacNote() {
  setText($('pac-note'), chosenMode() === 'global' ? '全局模式下不使用，内容会保留' : '自动模式按它分流');
}

function fillConfigForm() {
  const saved = savedConfig();
  $('config-port').value = saved.port;
  $('config-text').value = saved.config;
  $('pac-text').value = saved.pac;
  $(`mode-${saved.mode}`).checked = true;
  showPacNote();
}

document.querySelectorAll('input[name="mode"]').forEach((radio) => radio.addEventListener('change', showPacNote));

/* Hands the configuration to the application: the empty PAC text selects the global mode. */
function applyConfig({ config, port, pac, mode }) {
  call('SetPacString', mode === 'auto' ? pac : '');
  call('SetProxyConfig', config, Number(port) || 0);
}

$('config-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const port = Number($('config-port').value);
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    $('config-saved').dataset.note = '端口须为 1 到 65535 之间的整数。';
    renderProxy();
    $('config-port').focus();
    return;
  }
  if (!$('config-text').value.trim()) {
    $('config-saved').dataset.note = '请填写引擎配置。';
    renderProxy();
    $('config-text').focus();
    return;
  }
  const mode = chosenMode();
  if (mode === 'auto' && !$('pac-text').value.trim()) {
    $('config-saved').dataset.note = '自动模式需要 PAC 脚本；不用 PAC 脚本时请选择“全局”。';
    renderProxy();
    $('pac-text').focus();
    return;
  }
  const values = { config: $('config-text').value, port: String(port), pac: $('pac-text').value, mode };
  applyConfig(values);
  storage.set('engineConfig', values.config);
  storage.set('port', values.port);
  storage.set('pac', values.pac);
  storage.set('mode', values.mode);
  const unused = mode === 'global' && values.pac.trim() ? '全局模式，PAC 脚本保留未用；' : '';
  $('config-saved').dataset.note = `已保存（${new Date().toLocaleTimeString('zh-CN')}），${unused}下次启动服务时生效。`;
  renderProxy();
  toast('配置已保存');
});

pageOpeners.config = fillConfigForm;

/* ---------- Server lists ---------- */

const STATUS_LABELS = {
  OK: ['可用', 'ok'],
  BLOCK: ['拥堵', 'block'],
  MAINTAIN: ['不可用', 'maintain'],
  maintenance: ['维护中', 'maintenance'],
  pending: ['检测中…', 'pending'],
  none: ['未检测', ''],
};
/* Why the probe found a server that the list marks as working unavailable. */
const REASONS = {
  refused: ['拒绝连接', '服务器拒绝了连接：这个端口上没有服务在监听。'],
  timeout: ['应答超时', '服务器在 5 秒内没有应答。'],
  answer: ['应答不对', '服务器有应答，但不是检测应答：协议、端口或服务不对。'],
  unreachable: ['无法连接', '连不到服务器：找不到主机，或网络不通。'],
};
const NO_ANSWER = ['无有效应答', '服务器没有应答、拒绝了连接，或应答的内容不对。'];
/* Only these protocols are probed; servers of another get no report. */
const PROBED = ['http', 'https'];
/*
 * Each probe ends within five seconds of going out; servers without a report
 * once a list has heard nothing for this long read "未检测".
 */
const REPORT_WAIT_MS = 8000;
const ANNOUNCE_WAIT_MS = 2500;

/*
 * Each import gets a tag of its own, so that the reports of an earlier import
 * of the same list, still being probed, are told apart and dropped.
 */
const routeLists = new Map(); // list name -> { tag, route, servers, element, timer, failed }
const imports = new Map(); // tag -> { name, source: { type, extra, cipher }, restored }, for the imports still current
const pendingImports = new Map(); // tag -> timer
let listCounter = 0;
let importCounter = 0;
const importSession = Date.now().toString(36);

/*
 * The imported lists are kept, as sealed, with their key source, and probed
 * again at every start; so is the key source chosen last.
 */
const savedLists = {
  all() {
    try {
      const lists = JSON.parse(storage.get('serverLists', '[]'));
      return Array.isArray(lists) ? lists.filter((list) => list && typeof list.name === 'string'
        && typeof list.cipher === 'string') : [];
    } catch (_) {
      return [];
    }
  },
  keep(name, source) {
    const lists = savedLists.all();
    const entry = { name, type: source.type, extra: source.extra, cipher: source.cipher };
    const at = lists.findIndex((list) => list.name === name);
    if (at >= 0) lists[at] = entry;
    else lists.push(entry);
    storage.set('serverLists', JSON.stringify(lists));
  },
  forget(name) {
    storage.set('serverLists', JSON.stringify(savedLists.all().filter((list) => list.name !== name)));
  },
};

function currentList(tag) {
  const entry = imports.get(String(tag));
  const list = entry === undefined ? undefined : routeLists.get(entry.name);
  return list && list.tag === String(tag) ? list : undefined;
}

function forgetImport(tag) {
  clearTimeout(pendingImports.get(tag));
  pendingImports.delete(tag);
  imports.delete(tag);
}

function cell(text, className) {
  const td = document.createElement('td');
  td.setAttribute('role', 'cell');
  if (className) td.className = className;
  td.textContent = text;
  return td;
}

/*
 * protocol://host:port, with an IPv6 address in brackets; the host alone
 * without a port.
 */
function address(server) {
  if (!server.port) return server.host;
  const at = server.host.includes(':') ? `[${server.host}]:${server.port}` : `${server.host}:${server.port}`;
  return server.protocol ? `${server.protocol}://${at}` : at;
}

/* The label, its kind and the reason that a row shows for a server. */
function statusOf(server) {
  if (server.status === 'MAINTAIN' && server.configured === 'MAINTAIN') return [...STATUS_LABELS.maintenance, null];
  const [label, kind] = STATUS_LABELS[server.status] || STATUS_LABELS.none;
  const probed = server.status === 'MAINTAIN' && (server.configured === 'OK' || server.configured === 'BLOCK');
  return [label, kind, probed ? REASONS[server.reason] || NO_ANSWER : null];
}

function removeList(name) {
  const list = routeLists.get(name);
  if (!list) return;
  clearTimeout(list.timer);
  list.element.remove();
  forgetImport(list.tag);
  routeLists.delete(name);
  savedLists.forget(name);
  $('routes-empty').hidden = routeLists.size > 0;
}

/*
 * A removed list is gone for good (the user would paste the sealed list
 * again), so removing asks first, with "取消" focused: a Return while
 * tabbing keeps the list. Focus then goes to the list's neighbour.
 */
let removing = '';
function askToRemove(name) {
  if (!routeLists.has(name)) return;
  removing = name;
  $('remove-title').textContent = `移除“${name}”？`;
  $('remove-detail').textContent = '移除后它不再保存；要再用它，需要重新粘贴加密的服务器列表。';
  $('remove-dialog').showModal();
  $('remove-cancel').focus();
}

function closeRemoveDialog(confirmed) {
  const name = removing;
  removing = '';
  if ($('remove-dialog').open) $('remove-dialog').close();
  const list = routeLists.get(name);
  if (!list) return;
  if (!confirmed) {
    const button = list.element.querySelector('.route-head button');
    if (button) button.focus();
    return;
  }
  // The neighbour's card itself: its content is drawn again as reports come.
  const card = list.element;
  const neighbour = card.nextElementSibling || card.previousElementSibling;
  removeList(name);
  if (neighbour) {
    neighbour.tabIndex = -1;
    neighbour.focus();
  } else {
    $('list-tag').focus();
  }
  toast(`已移除“${name}”`);
}

$('remove-cancel').addEventListener('click', () => closeRemoveDialog(false));
$('remove-confirm').addEventListener('click', () => closeRemoveDialog(true));
// Escape closes the dialog by itself: that is a "取消" too.
$('remove-dialog').addEventListener('cancel', (event) => {
  event.preventDefault();
  closeRemoveDialog(false);
});

function renderRouteList(name) {
  const list = routeLists.get(name);
  if (!list) return;
  const card = list.element;
  // Drawn again with every report: a keyboard user on its button stays there.
  const hadFocus = card.contains(document.activeElement) && document.activeElement.matches('.route-head button');
  card.replaceChildren();

  const head = document.createElement('div');
  head.className = 'route-head';
  const title = document.createElement('h2');
  title.textContent = list.route.title || list.route.name || name;
  const sub = document.createElement('span');
  sub.className = 'muted small';
  sub.textContent = list.route.title && list.route.name ? `${list.route.name} · ${name}` : name;
  const summary = document.createElement('span');
  summary.className = 'summary muted small';
  list.summary = summary;
  showSummary(list);
  const remove = document.createElement('button');
  remove.className = 'small-button';
  remove.textContent = '移除';
  remove.addEventListener('click', () => askToRemove(name));
  head.append(title, sub, summary, remove);
  card.append(head);
  if (hadFocus) remove.focus();

  if (list.failed || list.servers.length === 0) {
    const empty = document.createElement('p');
    empty.className = 'empty small';
    empty.textContent = list.failed ? '这份已保存的列表无法再解密，请重新导入或移除。' : '这条线路没有服务器。';
    card.append(empty);
    return;
  }
  // Its rows are laid out as grids (the style sheet says why): the roles keep it a table.
  const table = document.createElement('table');
  table.setAttribute('role', 'table');
  const header = document.createElement('tr');
  header.setAttribute('role', 'row');
  for (const text of ['服务器', '地址', '状态']) {
    const th = document.createElement('th');
    th.setAttribute('role', 'columnheader');
    th.textContent = text;
    header.append(th);
  }
  table.append(header);
  card.append(table);
  addRows(list, table, 0);
}

/*
 * The rows of a long list go in a frame's worth at a time, so that the page
 * answers meanwhile; a row shows its server's state as it is when it goes in.
 */
const ROWS_PER_FRAME = 100;
function addRows(list, table, from) {
  if (routeLists.get(list.name) !== list) return; // replaced or removed
  const rows = document.createDocumentFragment();
  for (const server of list.servers.slice(from, from + ROWS_PER_FRAME)) {
    const row = document.createElement('tr');
    row.setAttribute('role', 'row');
    server.nameCell = cell('');
    row.append(server.nameCell);
    row.append(cell(address(server), 'mono'));
    server.statusCell = cell('');
    row.append(server.statusCell);
    showServer(server);
    rows.append(row);
  }
  table.append(rows);
  if (from + ROWS_PER_FRAME < list.servers.length) nextFrame(() => addRows(list, table, from + ROWS_PER_FRAME));
}

/* Runs the work at the next frame, or after a moment when no frame comes (a hidden window). */
function nextFrame(work) {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    work();
  };
  requestAnimationFrame(once);
  setTimeout(once, 100);
}

function showSummary(list) {
  const ok = list.servers.filter((s) => s.status === 'OK').length;
  setText(list.summary, `可用 ${ok} / 共 ${list.servers.length}`);
}

/* A server's name and status in its row. */
function showServer(server) {
  setText(server.nameCell, server.title ? `${server.title}（${server.name}）` : server.name);
  const [label, kind, reason] = statusOf(server);
  const badge = document.createElement('span');
  badge.className = `badge ${kind}`;
  badge.textContent = label;
  server.statusCell.replaceChildren(badge);
  if (reason) {
    const why = document.createElement('span');
    why.className = 'reason muted small';
    why.textContent = reason[0];
    why.title = reason[1];
    server.statusCell.append(why);
  }
}

/*
 * Reports come one by one, a thousand for a long list: they are shown in
 * batches, once per frame, and only the rows that changed are touched. A
 * hidden window gets no frames: a timer stands in.
 */
const changedServers = new Set(); // servers whose row is behind
const changedLists = new Set();
let showQueued = false;

function showLater(list, server) {
  changedLists.add(list);
  if (server) changedServers.add(server);
  if (showQueued) return;
  showQueued = true;
  nextFrame(() => {
    showQueued = false;
    for (const changed of changedServers) if (changed.statusCell) showServer(changed);
    for (const changed of changedLists) if (changed.summary && routeLists.get(changed.name) === changed) showSummary(changed);
    changedServers.clear();
    changedLists.clear();
  });
}

/* Servers still without a report once the list has heard nothing for a while. */
function waitForReports(list, restored) {
  clearTimeout(list.timer);
  const done = () => {
    if (routeLists.get(list.name) !== list) return;
    for (const server of list.servers) {
      if (server.status !== 'pending') continue;
      server.status = 'none';
      showLater(list, server);
    }
    list.pending = 0;
    if (!restored) $('list-hint').textContent = `“${list.name}”检测完成。`;
  };
  if (list.pending === 0) done();
  else list.timer = setTimeout(done, REPORT_WAIT_MS);
}

function asText(value) {
  return typeof value === 'string' ? value : '';
}

/* The card of a list; a new one goes on top. */
function listCard(name) {
  const old = routeLists.get(name);
  if (old) {
    clearTimeout(old.timer);
    forgetImport(old.tag);
    return old.element;
  }
  const element = document.createElement('div');
  element.className = 'card route';
  $('route-lists').prepend(element);
  $('routes-empty').hidden = true;
  return element;
}

/*
 * Hands a sealed list to the application under a new tag. A restored list
 * that no longer decrypts keeps a card of its own, so that it can be removed.
 */
function importList(name, source, restored = false) {
  const tag = `${importSession}-${++importCounter}`;
  // A new import of a list replaces the one still waiting for its announcement.
  for (const [older, entry] of imports) {
    const shown = routeLists.get(entry.name);
    if (entry.name === name && !(shown && shown.tag === older)) forgetImport(older);
  }
  imports.set(tag, { name, source, restored });
  pendingImports.set(tag, setTimeout(() => {
    pendingImports.delete(tag);
    if (!routeLists.has(name) || routeLists.get(name).tag !== tag) imports.delete(tag);
    if (restored) {
      const element = listCard(name);
      routeLists.set(name, { tag, route: { name: '', title: '' }, servers: [], element, timer: 0, failed: true });
      renderRouteList(name);
    } else {
      $('list-hint').textContent = '无法解密或读取该服务器列表，请检查密文和密钥来源。';
    }
  }, ANNOUNCE_WAIT_MS));
  call('SetAdGlobal', tag, Number(source.type), source.extra, source.cipher);
}

$('list-type').addEventListener('change', () => storage.set('listType', $('list-type').value));

$('list-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const cipher = $('list-cipher').value.trim();
  if (!cipher) {
    $('list-hint').textContent = '请先粘贴加密的服务器列表。';
    return;
  }
  const name = $('list-tag').value.trim() || `列表 ${++listCounter}`;
  storage.set('listType', $('list-type').value);
  $('list-hint').textContent = '正在解密…';
  importList(name, { type: $('list-type').value, extra: $('list-extra').value.trim(), cipher });
});

/* The saved lists, probed again; the key source chosen last. */
function restoreLists() {
  const type = storage.get('listType', '');
  if ([...$('list-type').options].some((option) => option.value === type)) $('list-type').value = type;
  for (const list of savedLists.all()) {
    importList(list.name, { type: String(list.type), extra: asText(list.extra), cipher: list.cipher }, true);
  }
}

/* ---------- Logs ---------- */

const LOG_VIEW_LIMIT = 512 * 1024;
let logFiles = {};
let selectedLog = '';

function showLog(name) {
  selectedLog = name;
  document.querySelectorAll('#log-list li').forEach((li) => li.classList.toggle('active', li.dataset.name === name));
  const buffer = logFiles[name];
  $('log-name').textContent = name ? logLabel(name) : '未选择文件';
  $('log-name').title = name;
  if (!isArrayBuffer(buffer)) {
    $('log-size').textContent = '';
    $('log-text').textContent = '';
    return;
  }
  const start = Math.max(0, buffer.byteLength - LOG_VIEW_LIMIT);
  const text = new TextDecoder('utf-8').decode(new Uint8Array(buffer, start));
  $('log-size').textContent = start > 0
    ? `${formatSize(buffer.byteLength)}，只显示最后 ${formatSize(LOG_VIEW_LIMIT)}`
    : formatSize(buffer.byteLength);
  $('log-text').textContent = text;
  $('log-text').scrollTop = $('log-text').scrollHeight;
}

/*
 * Log files are named "<identifier> <stamp>.log", or "<identifier> <stamp> <n>.log"
 * when a name was taken; the stamp is the creation time in UTC.
 */
const LOG_STAMP = /(\d{4})-(\d{2})-(\d{2})--(\d{2})-(\d{2})-(\d{2})-(\d{3})(?: (\d+))?\.log$/;

function logStamp(name) {
  const match = LOG_STAMP.exec(name);
  if (!match) return null;
  const [year, month, day, hour, minute, second, milli] = match.slice(1, 8).map(Number);
  return { time: Date.UTC(year, month - 1, day, hour, minute, second, milli), number: Number(match[8] || 1) };
}

/* Newest first; files without a stamp after them, by name. */
function compareLogs(a, b) {
  const sa = logStamp(a);
  const sb = logStamp(b);
  if (sa && sb) return sb.time - sa.time || sb.number - sa.number || a.localeCompare(b);
  if (sa || sb) return sa ? -1 : 1;
  return a.localeCompare(b);
}

function logLabel(name) {
  const stamp = logStamp(name);
  if (!stamp) return name;
  const at = new Date(stamp.time);
  const two = (n) => String(n).padStart(2, '0');
  const folder = name.includes('/') ? name.slice(0, name.lastIndexOf('/') + 1) : '';
  return `${folder}${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())} `
    + `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`
    + (stamp.number > 1 ? ` (${stamp.number})` : '');
}

function refreshLogs() {
  const files = call('GetLogFiles');
  logFiles = files && typeof files === 'object' ? files : {};
  const names = Object.keys(logFiles).filter((name) => isArrayBuffer(logFiles[name])).sort(compareLogs);
  const list = $('log-list');
  list.replaceChildren();
  for (const name of names) {
    const li = document.createElement('li');
    li.dataset.name = name;
    li.title = name;
    const label = document.createElement('span');
    label.className = 'name';
    label.textContent = logLabel(name);
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = formatSize(logFiles[name].byteLength);
    li.append(label, size);
    li.addEventListener('click', () => showLog(name));
    list.append(li);
  }
  $('logs-empty').hidden = names.length > 0;
  showLog(names.includes(selectedLog) ? selectedLog : names[0] || '');
}

$('logs-refresh').addEventListener('click', refreshLogs);
pageOpeners.logs = refreshLogs;

/* ---------- Settings and about ---------- */

function refreshLaunchAtLogin() {
  const enabled = call('IsLaunchAtLoginEnabled') === true;
  $('login-switch').checked = enabled;
  $('fact-login').textContent = nativeAvailable ? (enabled ? '已开启' : '未开启') : '—';
  return enabled;
}

$('login-switch').addEventListener('change', () => {
  const wanted = $('login-switch').checked;
  call('SetLaunchAtLogin', wanted);
  const enabled = refreshLaunchAtLogin();
  if (enabled !== wanted) {
    showMessage($('login-error'), '无法更改登录时启动设置，详情请查看日志。', 'error');
  } else {
    showMessage($('login-error'), '');
    toast(enabled ? '已开启登录时启动' : '已关闭登录时启动');
  }
});

/* The check answers with a notification only: the page claims no outcome of its own. */
$('update-button').addEventListener('click', () => {
  call('CheckUpdate');
  toast('已请求检查更新，结果会以系统通知显示');
});

$('copy-device').addEventListener('click', () => {
  const text = $('about-device').textContent;
  const field = document.createElement('textarea');
  field.value = text;
  document.body.append(field);
  field.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch (_) { /* not allowed here */ }
  field.remove();
  toast(copied ? '设备标识已复制' : '无法复制，请手动选中设备标识');
});

pageOpeners.settings = refreshLaunchAtLogin;

/* ---------- Desktop notifications ---------- */

const STOPPED_NOTICE = {
  id: 'quillon-proxy-stopped',
  title: '代理服务已意外停止',
  content: '系统代理仍指向它，网络可能无法访问。点击这里打开 Quillon，停止服务以恢复网络，或重新启动服务。',
};

/*
 * The window comes back (the notification was clicked, or the tray item
 * used) after the engine ended unseen: the overview shows why, from its top.
 */
let stoppedUnseen = false;
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible' || !stoppedUnseen) return;
  stoppedUnseen = false;
  if ($('stopped-banner').hidden) return;
  openPage('overview');
  document.querySelector('.content').scrollTop = 0;
});

function notifyDesktop(options) {
  const app = window.Tessiro;
  if (!app || typeof app.notify !== 'function') return;
  try {
    app.notify(options);
  } catch (error) {
    logToApp(`无法显示系统通知：${error && error.message ? error.message : error}`);
  }
}

/* ---------- Callbacks from the application ---------- */

var QuillBridge = {
  /* The proxy engine ended without being asked to. */
  ProxyStopped() {
    clearTimeout(stopWatch);
    proxy.busy = false;
    proxy.state = 'ended';
    // Why it ended is in the engine's last words, not in the page's own.
    const words = engineLinesSince(engineLogFrom);
    $('stopped-lines').textContent = words.join('\n');
    $('stopped-words').hidden = words.length === 0;
    $('stopped-banner').hidden = false;
    renderProxy();
    // Closed to the tray, the window shows nothing: the desktop says it
    // instead, and a click on it brings the window back, at the overview.
    if (document.visibilityState !== 'visible') {
      const last = words.length ? `代理引擎最后的输出：\n${words.slice(-NOTICE_WORDS).join('\n')}\n` : '';
      notifyDesktop({ ...STOPPED_NOTICE, content: last + STOPPED_NOTICE.content });
      stoppedUnseen = true;
    }
  },

  /*
   * A server list was decrypted: its route and servers (titles are the hosts,
   * with the port and the status that the list gives each).
   */
  SetAdGlobal(tag, config) {
    tag = String(tag);
    const entry = imports.get(tag);
    if (entry === undefined) return; // an import that a newer one replaced, or none of this page's
    const { name, source, restored } = entry;
    clearTimeout(pendingImports.get(tag));
    pendingImports.delete(tag);
    if (!config || typeof config !== 'object' || !Array.isArray(config.servers)) {
      imports.delete(tag);
      if (!restored) $('list-hint').textContent = '服务器列表无法读取。';
      return;
    }
    if (!restored) $('list-hint').textContent = `已导入“${name}”，正在检测服务器…`;
    savedLists.keep(name, source);
    const element = listCard(name);
    const route = config.route && typeof config.route === 'object' ? config.route : {};
    const list = {
      name,
      tag,
      route: { name: asText(route.name), title: asText(route.title) },
      servers: config.servers.map((server) => {
        const protocol = asText(server && server.protocol);
        const configured = asText(server && server.status);
        return {
          name: asText(server && server.name),
          host: asText(server && server.title),
          protocol,
          port: server && Number.isInteger(server.port) && server.port > 0 ? server.port : 0,
          configured,
          title: '',
          reason: '',
          // A server of another protocol is never probed: it waits for nothing.
          status: !protocol || PROBED.includes(protocol) ? 'pending' : configured === 'MAINTAIN' ? 'MAINTAIN' : 'none',
        };
      }),
      element,
      timer: 0,
    };
    list.byName = new Map();
    for (const server of list.servers) {
      if (!list.byName.has(server.name)) list.byName.set(server.name, []);
      list.byName.get(server.name).push(server);
    }
    list.pending = list.servers.filter((server) => server.status === 'pending').length;
    routeLists.set(name, list);
    waitForReports(list, restored);
    renderRouteList(name);
  },

  /* One server of a list was tested (or is under maintenance). */
  AdGlobal(tag, report) {
    const list = currentList(tag);
    if (!list || !report || typeof report !== 'object') return;
    const named = list.byName.get(asText(report.name));
    if (!named) return;
    const server = named.find((s) => s.status === 'pending') || named[0];
    if (server.status === 'pending') list.pending -= 1;
    server.status = ['OK', 'BLOCK', 'MAINTAIN'].includes(report.status) ? report.status : 'none';
    server.title = asText(report.title);
    server.reason = asText(report.reason);
    waitForReports(list, imports.get(String(tag)).restored);
    showLater(list, server);
  },

  /*
   * A free-form text of the service was decrypted; undefined when it could not
   * be. The application hands it over as data (its JSON value, or the text
   * itself); shown as text only.
   */
  SetAdLocal(value) {
    $('list-hint').textContent = '';
    if (value === undefined) {
      showMessage($('local-result'), '解密失败：请检查密文和密钥来源。', 'error');
      return;
    }
    const text = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
    showMessage($('local-result'), `解密结果：${text}`, 'ok');
  },
};
window.QuillBridge = QuillBridge;

/* ---------- Start ---------- */

function start() {
  moveLocalSettings();
  if (!nativeAvailable) {
    $('native-missing').hidden = false;
    document.querySelectorAll('main button, main input, main select, main textarea').forEach((el) => {
      if (!el.closest('.banner') && !el.dataset.goto) el.disabled = true;
    });
    proxy.state = 'unknown';
    fillConfigForm();
    renderProxy();
    return;
  }
  const version = asText(call('GetVersion'));
  const device = asText(call('GetDeviceId'));
  for (const id of ['nav-version', 'fact-version', 'about-version']) $(id).textContent = version || '—';
  for (const id of ['fact-device', 'about-device']) $(id).textContent = device || '—';
  refreshLaunchAtLogin();

  // The application keeps the PAC text and the port only in memory: hand the
  // saved configuration over again after a restart (the form saves the three
  // together, and always with a port).
  const running = call('IsProxyRunning') === true;
  const saved = savedConfig();
  if (!running && saved.port) applyConfig(saved);
  proxy.state = running ? 'running' : 'stopped';
  // An engine that ends later is heard from in the lines it logs from now on.
  if (running) engineLogFrom = logSizes();
  fillConfigForm();
  renderProxy();
  restoreLists();
}

start();
