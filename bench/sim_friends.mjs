// Simulated players through one qv-server: every player is in one in-game group with every other,
// so each program has all the others as friends. Measures, over a run of SECONDS:
//  - delivery: every screenshot a player takes after its friends are known reaches every other
//    program's event stream as a "friend" message with that spot (none lost);
//  - latency: screenshot file appearing -> the friend's program streaming it (p50, p99, max);
//  - resident memory of each program and of the server at start and at the end.
// Release builds: cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF &&
//   cmake --build build-release --target quarryvane qv-server
// Run: node bench/sim_friends.mjs [players=10] [seconds=60] [build=build-release]
import http from 'node:http';
import { spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, watch } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [players = 10, seconds = 60, build = 'build-release'] = process.argv.slice(2);
const N = Number(players);
const DURATION = Number(seconds) * 1000;
const bin = (p) => resolve(here, '..', build, p);
const GAMEDATA = resolve(here, '../../shared/gamedata');
const root = mkdtempSync(join(tmpdir(), 'qv-bench-sim-'));
const procs = [];

// The simulated account of a name, as the program makes it (FNV-1a of the lower-cased name).
function account(name) {
  let h = 2166136261;
  for (const b of Buffer.from(name.toLowerCase())) h = Math.imul(h ^ b, 16777619) >>> 0;
  return String((h % 8000000) + 1000000);
}

function start(file, args, pattern) {
  const child = spawn(file, args, { env: { PATH: '/usr/bin:/bin', HOME: root, TMPDIR: root }, stdio: ['ignore', 'pipe', 'pipe'] });
  procs.push(child);
  let out = '';
  let err = '';
  child.stderr.on('data', (b) => { err += b; });
  return new Promise((res, rej) => {
    child.stdout.on('data', (b) => {
      out += b;
      const m = pattern.exec(out);
      if (m) res({ child, match: m[1] });
    });
    child.on('exit', (code) => rej(new Error(`${file} ended (${code}): ${err}`)));
  });
}

const rss = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
};
// Wall-clock milliseconds, comparable with a file's own times.
const wall = () => performance.timeOrigin + performance.now();
const two = (n) => String(n).padStart(2, '0');
const stamp = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:` +
  `${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;

const server = await start(bin('server/qv-server'), ['--listen', '127.0.0.1:0', '--gamedata', GAMEDATA], /listening on (\S+)/);
const names = Array.from({ length: N }, (_, i) => `Runner${two(i + 1)}`);
const byName = new Map();
await Promise.all(names.map(async (name, i) => {
  const dir = join(root, `QuarryVane-sim-${name.toLowerCase()}`);
  const peer = names[(i + 1) % N];
  const p = await start(bin('src/app/quarryvane'),
    ['--simulate', 'customs', '--as', name, '--peer', peer, '--server', `http://${server.match}`],
    /open the map at (http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]+)/);
  const u = new URL(p.match);
  byName.set(name, { name, dir, pid: p.child.pid, port: u.port, key: u.searchParams.get('k'), shots: [], got: new Map() });
}));
const rssStart = Object.fromEntries([...byName.values()].map((p) => [p.name, rss(p.pid)]));
rssStart['qv-server'] = rss(server.child.pid);

for (const p of byName.values()) {
  // The whole group, as the game would report it: every other runner joins.
  const logs = join(p.dir, 'game', 'Logs');
  const session = join(logs, readdirSync(logs).filter((n) => n.startsWith('log_')).sort().pop());
  for (const other of names) {
    if (other === p.name) continue;
    const body = JSON.stringify({ type: 'groupMatchInviteAccept', aid: Number(account(other)),
      Info: { Nickname: other, Side: 'Usec', Level: 42 }, isLeader: false });
    appendFileSync(join(session, 'sim push-notifications_000.log'),
      `${stamp(new Date())}|1.0.0.sim|Info|push-notifications|Got notification | GroupMatchInviteAccept\n${body}\n`);
  }
  const seen = new Set();
  watch(join(p.dir, 'shots'), (_, file) => {
    const m = file && /^\d{4}-\d{2}-\d{2}\[\d{2}-\d{2}\]_(-?[\d.]+), (-?[\d.]+), (-?[\d.]+)_/.exec(file);
    if (!m || seen.has(file)) return;
    seen.add(file);
    // A screenshot is taken when its file appears, not when this process gets round to the
    // notice: the program's friends may stream the spot before this callback runs.
    let at = wall();
    try {
      const st = statSync(join(p.dir, 'shots', file));
      at = Math.min(at, st.mtimeMs, st.birthtimeMs > 0 ? st.birthtimeMs : at);
    } catch {
      // already moved into the program's store: the notice's time stands
    }
    p.shots.push({ at, key: `${Number(m[1])},${Number(m[3])}` });
  });
  // The program's event stream, as its page reads it: "friend" messages with a spot.
  http.get(`http://127.0.0.1:${p.port}/events?k=${p.key}`, (res) => {
    let buf = '';
    res.on('data', (b) => {
      buf += b;
      let at;
      while ((at = buf.indexOf('\n\n')) >= 0) {
        const chunk = buf.slice(0, at);
        buf = buf.slice(at + 2);
        const line = chunk.split('\n').find((l) => l.startsWith('data: '));
        if (!line) continue;
        const msg = JSON.parse(line.slice(6));
        if (msg.t !== 'friend' || !msg.d || !msg.d.pos) continue;
        const from = msg.d.name;
        if (!p.got.has(from)) p.got.set(from, []);
        p.got.get(from).push({ at: wall(), key: `${msg.d.pos.x},${msg.d.pos.z}` });
      }
    });
  });
}

console.log(`${N} simulated players on customs through qv-server ${server.match}; running ${DURATION / 1000} s`);
await new Promise((r) => setTimeout(r, DURATION));

const rssEnd = Object.fromEntries([...byName.values()].map((p) => [p.name, rss(p.pid)]));
rssEnd['qv-server'] = rss(server.child.pid);

// For each ordered pair: the walker's screenshots from the first one the viewer received on.
const latencies = [];
let expected = 0;
let lost = 0;
const missingPairs = [];
for (const walker of byName.values()) {
  for (const viewer of byName.values()) {
    if (viewer === walker) continue;
    const got = viewer.got.get(walker.name) || [];
    if (!got.length) {
      missingPairs.push(`${walker.name}->${viewer.name}`);
      continue;
    }
    // The first spot a viewer gets is the one the server hands over as the two meet, late by
    // however long meeting took; live delivery is counted from the next screenshot on.
    const firstShot = walker.shots.findIndex((s) => got.some((g) => g.key === s.key && g.at >= s.at));
    // The last second's screenshots may still be on their way.
    const shots = walker.shots.slice(Math.max(firstShot + 1, 0)).filter((s) => s.at < wall() - 1000);
    for (const s of shots) {
      expected++;
      const g = got.find((x) => x.key === s.key && x.at >= s.at);
      if (g) latencies.push(g.at - s.at);
      else lost++;
    }
  }
}
latencies.sort((a, b) => a - b);
const q = (f) => (latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(f * latencies.length))] : NaN);
const mb = (o) => Object.entries(o).map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', ');
console.log(`pairs without any friend spot: ${missingPairs.length ? missingPairs.join(' ') : 'none'}`);
console.log(`friend spots: ${expected} expected, ${expected - lost} received, ${lost} lost`);
console.log(`screenshot -> friend's event stream: p50 ${q(0.5).toFixed(1)} ms, p99 ${q(0.99).toFixed(1)} ms, ` +
  `max ${latencies.length ? latencies[latencies.length - 1].toFixed(1) : NaN} ms (goal p99 <= 250 ms)`);
console.log(`RSS at start (MB): ${mb(rssStart)}`);
console.log(`RSS at end (MB):   ${mb(rssEnd)}`);

for (const c of procs) c.kill('SIGTERM');
await Promise.all(procs.map((c) => (c.exitCode !== null ? null : new Promise((r) => c.on('exit', r)))));
if (!process.env.QV_BENCH_KEEP) rmSync(root, { recursive: true, force: true });
else console.log(`kept ${root}`);
process.exit(lost || missingPairs.length ? 1 : 0);
