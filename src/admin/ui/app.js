// The dashboard: asks for the token once (kept in this tab's session storage, sent as the bearer
// header, never as a cookie), then polls the admin API.
'use strict';

const TOKEN_KEY = 'korvane-admin-token';
const PAGE_SIZE = 50;
const state = { users: [], page: 0, charts: {} };

function token() { return sessionStorage.getItem(TOKEN_KEY); }

async function api(path, options = {}) {
  const headers = Object.assign({ 'Authorization': 'Bearer ' + token() }, options.headers || {});
  const response = await fetch(path, Object.assign({}, options, { headers, credentials: 'omit' }));
  if (response.status === 401 || response.status === 403) {
    sessionStorage.removeItem(TOKEN_KEY);
    showLogin(true);
    throw new Error('refused');
  }
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || ('HTTP ' + response.status));
  return body;
}

function text(element, value) { element.textContent = value; }

function cell(row, value, className) {
  const td = document.createElement('td');
  td.textContent = value === null || value === undefined ? '' : String(value);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function showLogin(refused) {
  document.getElementById('main').hidden = true;
  document.getElementById('login').hidden = false;
  document.getElementById('token-error').hidden = !refused;
  document.getElementById('token').focus();
}

// --- users

function filteredUsers() {
  const filter = document.getElementById('user-filter').value.trim().toLowerCase();
  if (!filter) return state.users;
  return state.users.filter(u => u.nick.toLowerCase().includes(filter) ||
      u.address.includes(filter) || u.client_id.toLowerCase().includes(filter));
}

function renderUsers() {
  const users = filteredUsers();
  const pages = Math.max(1, Math.ceil(users.length / PAGE_SIZE));
  state.page = Math.min(state.page, pages - 1);
  const tbody = document.querySelector('#users-table tbody');
  tbody.replaceChildren();
  for (const u of users.slice(state.page * PAGE_SIZE, (state.page + 1) * PAGE_SIZE)) {
    const row = document.createElement('tr');
    row.dataset.nick = u.nick;
    cell(row, u.nick);
    cell(row, u.address);
    cell(row, u.client_id);
    cell(row, u.status);
    cell(row, u.status_message, 'message');
    cell(row, u.connected_at);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'kick';
    button.textContent = 'Kick';
    button.addEventListener('click', () => kick(u.nick));
    row.appendChild(document.createElement('td')).appendChild(button);
    tbody.appendChild(row);
  }
  text(document.getElementById('user-page-info'),
       `${users.length} shown of ${state.users.length}, page ${state.page + 1} of ${pages}`);
}

async function kick(nick) {
  const reason = document.getElementById('kick-reason').value;
  try {
    const r = await api('/v1/kick', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                      body: JSON.stringify(reason ? { nick, reason } : { nick }) });
    result(`Closed ${r.closed} connection(s) of ${nick}.`, true);
  } catch (e) {
    result(`Kick of ${nick}: ${e.message}`, false);
  }
  refreshUsers();
}

function result(message, good) {
  const p = document.getElementById('action-result');
  p.className = good ? 'good' : 'bad';
  text(p, message);
}

async function refreshUsers() {
  const body = await api('/v1/users');
  state.users = body.online;
  text(document.getElementById('online-count'), String(body.online.length));
  renderUsers();
}

// --- the rest

async function refreshTables() {
  const [channels, stored, config] = await Promise.all(
      [api('/v1/channels'), api('/v1/stored'), api('/v1/config')]);
  const ctbody = document.querySelector('#channels-table tbody');
  ctbody.replaceChildren();
  for (const c of channels.channels) {
    const row = ctbody.insertRow();
    cell(row, c.name); cell(row, c.mode); cell(row, c.entries); cell(row, c.online);
  }
  text(document.getElementById('stored-count'), String(stored.count));
  const stbody = document.querySelector('#stored-table tbody');
  stbody.replaceChildren();
  for (const r of stored.recipients) {
    const row = stbody.insertRow();
    cell(row, r.recipient); cell(row, r.count); cell(row, r.next_due || 'when online');
  }
  const list = document.getElementById('warnings');
  list.replaceChildren();
  for (const w of config.warnings) {
    const li = document.createElement('li');
    li.textContent = w;
    list.appendChild(li);
  }
  if (config.warnings.length === 0) {
    const li = document.createElement('li');
    li.textContent = 'none';
    list.appendChild(li);
  }
}

async function refreshHealth() {
  const response = await fetch('/healthz', { credentials: 'omit' });
  const element = document.getElementById('health');
  element.className = response.ok ? 'good' : 'bad';
  text(element, response.ok ? 'ok' : (await response.text()).trim());
  const metrics = await (await fetch('/metrics', { credentials: 'omit' })).text();
  const match = metrics.match(/^korvane_connections (\d+)/m);
  if (match) text(document.getElementById('connections-count'), match[1]);
}

// --- charts of the last hour

function lineChart(id, title, unit, series) {
  return new Chart(document.getElementById(id), {
    type: 'line',
    data: { datasets: series.map(s => ({ label: s.label, data: [], borderColor: s.color,
                                         backgroundColor: s.color, pointRadius: 1.5, borderWidth: 2 })) },
    options: {
      animation: false, maintainAspectRatio: false, parsing: false, normalized: true,
      plugins: { title: { display: true, text: title } },
      scales: {
        x: { type: 'linear', min: -60, max: 0, title: { display: true, text: 'minutes ago' },
             ticks: { callback: v => String(-v) } },
        y: { beginAtZero: true, title: { display: true, text: unit } },
      },
    },
  });
}

function makeCharts() {
  state.charts.users = lineChart('chart-users', 'Users online and connections', 'count', [
      { label: 'users online', color: '#2f6fd0' }, { label: 'connections', color: '#8a5cc4' }]);
  state.charts.lines = lineChart('chart-lines', 'Lines', 'lines per second', [
      { label: 'lines sent', color: '#17753a' }, { label: 'commands received', color: '#c27c0e' }]);
  state.charts.logins = lineChart('chart-logins', 'Logins', 'per minute', [
      { label: 'accepted', color: '#2f6fd0' }, { label: 'refused', color: '#a01818' }]);
  state.charts.limits = lineChart('chart-limits', 'Limit events', 'per minute', [
      { label: 'limit events', color: '#a01818' }]);
}

async function refreshHistory() {
  const history = await api('/v1/history');
  const now = Date.now();
  const points = key => history.samples.map(s => ({ x: (Date.parse(s.time) - now) / 60000, y: s[key] }));
  const set = (chart, keys) => {
    keys.forEach((key, i) => { chart.data.datasets[i].data = points(key); });
    chart.update('none');
  };
  set(state.charts.users, ['users_online', 'connections']);
  set(state.charts.lines, ['lines_sent_per_second', 'commands_per_second']);
  set(state.charts.logins, ['logins_per_minute', 'refused_logins_per_minute']);
  set(state.charts.limits, ['limit_events_per_minute']);
}

function every(ms, fn) {
  const run = () => fn().catch(() => {});
  run();
  return setInterval(run, ms);
}

let started = false;
function start() {
  document.getElementById('login').hidden = true;
  document.getElementById('main').hidden = false;
  if (started) return;
  started = true;
  makeCharts();
  every(3000, refreshUsers);
  every(2000, refreshHealth);
  every(5000, refreshTables);
  every(10000, refreshHistory);
}

document.getElementById('token-form').addEventListener('submit', event => {
  event.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, document.getElementById('token').value.trim());
  document.getElementById('token').value = '';
  start();
});
document.getElementById('user-filter').addEventListener('input', () => { state.page = 0; renderUsers(); });
document.getElementById('user-prev').addEventListener('click', () => { state.page = Math.max(0, state.page - 1); renderUsers(); });
document.getElementById('user-next').addEventListener('click', () => { state.page += 1; renderUsers(); });
document.getElementById('notice-form').addEventListener('submit', async event => {
  event.preventDefault();
  const input = document.getElementById('notice-text');
  try {
    const r = await api('/v1/notice', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                        body: JSON.stringify({ text: input.value }) });
    result(`Notice sent to ${r.sent} user(s).`, true);
    input.value = '';
  } catch (e) { result('Notice: ' + e.message, false); }
});
document.getElementById('sweep').addEventListener('click', async () => {
  try {
    const r = await api('/v1/sweep', { method: 'POST' });
    result(`Sweep closed ${r.closed} connection(s).`, true);
  } catch (e) { result('Sweep: ' + e.message, false); }
});

if (token()) start(); else showLogin(false);
