// A real korvane-server fed by a real korvane-agent, both on loopback, in a
// temporary install tree: usr/sbin holds links to the build tree's programs,
// usr/share/korvane is the build tree's copy of the share tree (templates and
// static files with uPlot), configuration, logs and databases are the tree's
// own. Besides them, a real Redis with a password for the services the pages
// create. The server listens on ports of the kernel's choice, which it logs;
// the agent is told them. Stopped by pid (SIGTERM, then SIGKILL), and the
// tree removed; stop() names a program that did not end normally.
'use strict';

const childProcess = require('node:child_process');
const dgram = require('node:dgram');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// The port of the last listen line of the listener named ('web ui', 'agent
// data api' or 'udp') in the server's log; 0 when there is none.
function listenPort(log, name) {
  const re = name === 'udp' ? /udp: started, listening on \S*:(\d+)$/gm
                            : new RegExp(`web: listening on \\S*:(\\d+) \\(${name}\\)$`, 'gm');
  let port = 0;
  for (const m of log.matchAll(re)) port = Number(m[1]);
  return port;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback TCP port that was free when asked, for a program that cannot
// bind port 0 and tell its port (Redis): any process may take it before the
// program binds it, so its start is tried again on another one.
async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
  });
}

class Fleet {
  // opts: buildDir, agentName, alerterInterval (seconds), reportInterval (seconds)
  constructor(opts) {
    this.opts = opts;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-pages-'));
    this.procs = {};
  }

  file(rel) { return path.join(this.root, rel); }

  log(program) {
    try {
      if (program === 'redis-server') return fs.readFileSync(this.file('redis/redis.out'), 'utf8');
      return fs.readFileSync(this.file(`var/log/korvane/${program}.log`), 'utf8');
    } catch (e) {
      return '';
    }
  }

  async layout() {
    for (const d of ['usr/sbin', 'usr/share', 'etc/korvane', 'var/log/korvane', 'var/lib/korvane/db']) {
      fs.mkdirSync(this.file(d), { recursive: true });
    }
    const b = this.opts.buildDir;
    fs.symlinkSync(path.join(b, 'src/server/korvane-server'), this.file('usr/sbin/korvane-server'));
    fs.symlinkSync(path.join(b, 'src/agent/korvane-agent'), this.file('usr/sbin/korvane-agent'));
    fs.symlinkSync(path.join(b, 'usr/share/korvane'), this.file('usr/share/korvane'));
    fs.writeFileSync(this.file('etc/korvane/server.cfg'), [
      'listen.web-ui = 127.0.0.1:0',
      'listen.agent-metrics = 127.0.0.1:0',
      'listen.agent-data = 127.0.0.1:0',
      `test.alerter-interval = ${this.opts.alerterInterval}`,
      ''].join('\n'));
  }

  // Reads the ports the server logged and tells the agent the two it reports to.
  useServerPorts() {
    const log = this.log('korvane-server');
    this.uiPort = listenPort(log, 'web ui');
    this.metricsPort = listenPort(log, 'udp');
    this.dataPort = listenPort(log, 'agent data api');
    if (!this.uiPort || !this.metricsPort || !this.dataPort) throw new Error(`no listen lines in the server log:\n${log}`);
    fs.writeFileSync(this.file('etc/korvane/agent.cfg'), [
      'server = 127.0.0.1',
      `name = ${this.opts.agentName}`,
      `port.agent-metrics = ${this.metricsPort}`,
      `port.agent-data = ${this.dataPort}`,
      `reportinterval = ${this.opts.reportInterval}`,
      'metadata.probe = 0',
      ''].join('\n'));
    this.base = `http://127.0.0.1:${this.uiPort}`;
  }

  spawn(program) {
    const out = fs.openSync(this.file(`${program}.out`), 'a');
    const p = childProcess.spawn(`./${program}`, ['-f'], {
      cwd: this.file('usr/sbin'), stdio: ['ignore', out, out], detached: false,
    });
    fs.closeSync(out);
    p.exited = new Promise((resolve) => p.once('exit', (code, sig) => resolve({ code, sig })));
    p.alive = true;
    p.exited.then(() => { p.alive = false; });
    this.procs[program] = p;
    return p;
  }

  async waitFor(what, test, limitMs) {
    const end = Date.now() + limitMs;
    for (;;) {
      const v = await test();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      for (const [name, p] of Object.entries(this.procs)) {
        if (!p.alive) throw new Error(`${name} ended while waiting for ${what}:\n${this.log(name)}`);
      }
      await sleep(250);
    }
  }

  async start() {
    await this.layout();
    this.spawn('korvane-server');
    await this.waitFor('the server to start', () => /udp: started/.test(this.log('korvane-server')), 120000);
    this.useServerPorts();
    this.spawn('korvane-agent');
  }

  // GET a web API read; resolves to the parsed reply.
  async api(p, data) {
    const url = this.base + p + (data === undefined ? '' : '?data=' + encodeURIComponent(JSON.stringify(data)));
    const resp = await fetch(url);
    return resp.json();
  }

  // One metric datagram as the agent sends it: 'C', source and metric each
  // with a length byte, time (u64) and value (f64), little-endian.
  async sendSample(source, metric, ts, value) {
    const s = Buffer.from(source, 'utf8');
    const m = Buffer.from(metric, 'utf8');
    const buf = Buffer.alloc(1 + 1 + s.length + 1 + m.length + 16);
    let o = 0;
    buf[o++] = 0x43;
    buf[o++] = s.length; s.copy(buf, o); o += s.length;
    buf[o++] = m.length; m.copy(buf, o); o += m.length;
    buf.writeBigUInt64LE(BigInt(ts), o); o += 8;
    buf.writeDoubleLE(value, o);
    const sock = dgram.createSocket('udp4');
    await new Promise((resolve, reject) => sock.send(buf, this.metricsPort, '127.0.0.1', (e) => (e ? reject(e) : resolve())));
    sock.close();
  }

  // A password-protected redis-server on a free loopback port, its files in
  // the tree; a start that loses its port to another process is tried again.
  async startRedis(password) {
    const dir = this.file('redis');
    fs.mkdirSync(dir, { recursive: true });
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();  // ports: retried (up to five starts)
      const out = fs.openSync(path.join(dir, 'redis.out'), 'w');
      const p = childProcess.spawn('/usr/bin/redis-server', [
        '--bind', '127.0.0.1', '--port', String(port), '--dir', dir, '--save', '', '--appendonly', 'no',
        '--requirepass', password,
      ], { stdio: ['ignore', out, out] });
      fs.closeSync(out);
      p.exited = new Promise((resolve) => p.once('exit', (code, sig) => resolve({ code, sig })));
      p.alive = true;
      p.exited.then(() => { p.alive = false; });
      const ready = async () => {
        for (const end = Date.now() + 60000; Date.now() < end && p.alive;) {
          if (await new Promise((resolve) => {
            const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
            c.once('error', () => resolve(false));
          })) return true;
          await sleep(50);
        }
        return false;
      };
      if (await ready()) {
        this.procs['redis-server'] = p;
        this.redisPort = port;
        return port;
      }
      if (p.alive) p.kill('SIGKILL');
      await p.exited;
      if (attempt === 5) throw new Error(`redis-server did not start: ${fs.readFileSync(path.join(dir, 'redis.out'), 'utf8')}`);
    }
  }

  // Sends commands (each a list of words) to the Redis in one go; resolves to
  // the reply lines, one a command (replies of one line only).
  async redisCommands(commands) {
    const text = commands.map((words) => `*${words.length}\r\n` +
      words.map((w) => `$${Buffer.byteLength(w)}\r\n${w}\r\n`).join('')).join('');
    return new Promise((resolve, reject) => {
      let got = '';
      const c = net.connect(this.redisPort, '127.0.0.1', () => c.write(text));
      c.on('data', (d) => {
        got += d;
        const lines = got.split('\r\n');
        if (lines.length > commands.length) {
          c.destroy();
          resolve(lines.slice(0, commands.length));
        }
      });
      c.once('error', reject);
    });
  }

  // SIGTERM, then SIGKILL after a minute; a text naming what went wrong
  // when the program did not end normally with exit status 0, else ''.
  async stopOne(name) {
    const p = this.procs[name];
    if (!p) return '';
    if (p.alive) p.kill('SIGTERM');
    // (The minute's timer is cleared once the program ended: left running, it
    // would keep node from exiting for that minute after every case passed.)
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 60000); });
    let done = await Promise.race([p.exited, late]);
    clearTimeout(timer);
    if (!done) {
      p.kill('SIGKILL');
      await p.exited;
      return `${name} still ran a minute after SIGTERM`;
    }
    if (done.code === 0) return '';
    let out = '';
    try {
      out = fs.readFileSync(this.file(`${name}.out`), 'utf8').split('\n').slice(-60).join('\n');
    } catch (e) {
      out = '';
    }
    return `${name} ended ${done.sig ? `by signal ${done.sig}` : `with exit status ${done.code}`}; its output:\n${out}`;
  }

  // Runs SQL on the server's main.db beside the running server, as a hand
  // edit would (the sqlite3 program, waiting for the server's locks).
  sql(statement) {
    return childProcess.execFileSync('sqlite3', ['-cmd', '.timeout 30000', this.file('var/lib/korvane/db/main.db'),
      statement], { encoding: 'utf8' });
  }

  // Stops the agent, then the server; what went wrong (see stopOne), '' when nothing.
  async stop() {
    const problems = [await this.stopOne('korvane-agent'), await this.stopOne('korvane-server'),
      await this.stopOne('redis-server')];
    return problems.filter((t) => t).join('\n');
  }

  remove() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

module.exports = { Fleet, sleep };
