// The web interface in a real browser: headless Chromium (Debian's, driven by
// playwright-core) against a real korvane-server fed by a real korvane-agent
// on loopback, with a real password-protected Redis for a service created
// through its form. Screenshots of every page at 1280x800 and 390x844 go to
// <build>/test-artifacts/pages/.
//
// Usage: node pages_test.js SOURCE_DIR BUILD_DIR [PART]
// The cases come in parts (PARTS), each needing only what its own cases made
// on its server: with PART, the cases of that part alone run (and the check
// that no page logged a console error), with a server, agent, Redis and
// browser of their own; ctest runs each part as an entry of its own, side by
// side (tests/pages/CMakeLists.txt reads PARTS from here). Without PART,
// every case runs on one server.
// Exits 77 (ctest: skipped) with a message when Chromium is not installed.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Fleet, sleep } = require('./fleet');

const BUILD_DIR = path.resolve(process.argv[3] || process.argv[2] || 'build');
const PARTS = ['drawing', 'services', 'dashboards', 'dashnames', 'rules', 'settings', 'groups'];
const PART = process.argv[4] || '';
if (PART && !PARTS.includes(PART)) {
  console.log(`not ok - no part "${PART}": the parts are ${PARTS.join(', ')}`);
  process.exit(2);
}
const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps.sh installs Debian's chromium)`);
  process.exit(77);
}
const { chromium } = require(path.join(BUILD_DIR, 'web/node_modules/playwright-core'));

const HOST = 'web-1.test';
const EVIL = '<img src=x onerror=alert(1)>';
const ARTIFACTS = path.join(BUILD_DIR, 'test-artifacts/pages');
const WIDTHS = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
const SMALL = 'small.test';           // a source with small values, sent by datagram
const REDIS_PASSWORD = 'pw with blanks & "quotes"';
const SERVICE = 'cache-1';

let fleet;
let browser;
let context;
const consoleErrors = []; // every console error and uncaught page error, with its page
const dialogs = [];       // every dialog any page opened

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fleet = new Fleet({ buildDir: BUILD_DIR, agentName: HOST, alerterInterval: 3, reportInterval: 20 });
  await fleet.start();
  // Chromium refuses to run as root with its sandbox on; CI runs as root.
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  context = await browser.newContext({ viewport: WIDTHS.desktop });
  // Every wait of a page (a locator, a load, a function) polls with a
  // generous deadline: on a loaded machine a second's work may take many.
  context.setDefaultTimeout(60000);
  context.on('page', watch);
  // The evil-named source, by datagram as any sender may: three samples.
  const now = Math.floor(Date.now() / 1000);
  for (const ago of [120, 60, 0]) await fleet.sendSample(EVIL, 'sys.os.loadavg', now - ago, 0.5 + ago / 100);
  // Four samples with 7 minutes of silence in the middle (more than the gap
  // threshold of a one-hour range).
  for (const [ago, v] of [[600, 1], [540, 2], [120, 3], [60, 4]]) await fleet.sendSample('gap.test', 'sys.os.loadavg', now - ago, v);
  // An hour of small values, one a minute, the newest last: items that read
  // 1, 1, 1, 0, 0 and a counter that grows by one a minute (1/60 per second).
  for (let i = 0; i < 60; i++) {
    const ts = now - 3540 + i * 60;
    await fleet.sendSample(SMALL, 'redis.items.current', ts, (59 - i) % 5 < 3 ? 1 : 0);
    await fleet.sendSample(SMALL, 'redis.commands.total', ts, 1000 + i);
  }
  await fleet.startRedis(REDIS_PASSWORD);
  // Three keys, so that the service reports its item count.
  assert.deepEqual(await fleet.redisCommands([['AUTH', REDIS_PASSWORD], ['SET', 'k1', '1'], ['SET', 'k2', '2'],
    ['SET', 'k3', '3']]), ['+OK', '+OK', '+OK', '+OK']);
  await fleet.waitFor('the agent host and the sources sent by datagram', async () => {
    const names = await fleet.api('/api/v1/getsrcnames');
    const servers = names.servers || [];
    return servers.includes(HOST) && servers.includes(EVIL) && servers.includes('gap.test') && servers.includes(SMALL);
  }, 120000); // the agent reports after a random delay of up to its report interval (20 s)
});

after(async () => {
  if (browser) await browser.close();
  if (fleet) {
    // The programs must end normally: a crash or a sanitizer's report at
    // their stop fails the run.
    const problems = await fleet.stop();
    if (problems) {
      console.log(`not ok - the programs' stop\n${problems}`);
      process.exitCode = 1;
    }
    if (process.exitCode) {
      console.log(`server log:\n${fleet.log('korvane-server')}`);
      console.log(`redis-server output:\n${fleet.log('redis-server')}`);
    }
    fleet.remove();
  }
});

function watch(page) {
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(`${page.url()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`${page.url()}: uncaught ${err.message}`));
  page.on('dialog', (d) => {
    dialogs.push(`${page.url()}: ${d.type()} ${d.message()}`);
    d.dismiss().catch(() => {});
  });
}

async function newPage(size) {
  const page = await context.newPage();
  await page.setViewportSize(WIDTHS[size || 'desktop']);
  return page;
}

async function shoot(page, name) {
  for (const [size, vp] of Object.entries(WIDTHS)) {
    await page.setViewportSize(vp);
    await sleep(300); // the plots follow the width
    await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${size}.png`), fullPage: true });
  }
  await page.setViewportSize(WIDTHS.desktop);
}

// The state of every plot on the page once none is loading.
async function plotStates(page, selector) {
  await page.waitForFunction((sel) => {
    const plots = document.querySelectorAll(sel);
    return plots.length > 0 && Array.from(plots).every((p) => {
      const s = p.getAttribute('data-state');
      return s && s !== 'loading';
    });
  }, selector, { timeout: 60000 });
  return page.$$eval(selector, (plots) => plots.map((p) => ({
    title: (p.closest('.k-graph') || document).querySelector('.k-graph-title, h1')?.textContent.trim(),
    state: p.getAttribute('data-state'),
    points: Number(p.getAttribute('data-points')),
  })));
}

// The common script, uPlot and the drawing module on a page of no layout.
async function drawingModule(page) {
  await page.goto(`${fleet.base}/ping`);
  await page.addStyleTag({ url: '/js/vendor/uPlot.min.css' });
  for (const js of ['/js/korvane.js', '/js/vendor/uPlot.iife.min.js', '/js/plot.js']) {
    await page.addScriptTag({ url: js });
  }
}

// The legend of a plot: [label, value] of each row, the time row first.
async function legend(plot) {
  return plot.$$eval('.u-legend tr.u-series', (rows) => rows.map((r) => [
    r.querySelector('.u-label')?.textContent.trim(), r.querySelector('.u-value')?.textContent.trim()]));
}

// Waits until the time row of a plot's legend reads "newest" (or not).
async function legendTime(page, plot, newest) {
  await page.waitForFunction(({ plot, newest }) => {
    const v = document.querySelector(`${plot} .u-legend tr.u-series .u-value`);
    return v && (v.textContent.trim() === 'newest') === newest;
  }, { plot, newest }, { timeout: 60000 });
}

function duplicates(list) {
  return list.filter((x, i) => list.indexOf(x) !== i);
}

// Takes out of the console errors those that a test caused on purpose (the
// browser logs every failed load, also of a page read again by a script).
function expectedConsoleErrors(re) {
  for (let i = consoleErrors.length - 1; i >= 0; i--) if (re.test(consoleErrors[i])) consoleErrors.splice(i, 1);
}

// Requests a page sent to the web API's change endpoints, while it is watched.
function watchPosts(page) {
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(new URL(r.url()).pathname); });
  return posts;
}

// A change through the web API from outside the pages (another tab, another
// user): resolves to the reply and the reason header, decoded.
async function apiPost(p, body) {
  const resp = await fetch(fleet.base + p, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  return { reply: await resp.json(), why: decodeURIComponent(resp.headers.get('x-korvane-reason') || '') };
}

// The server's reason as a note shows it: its first letter upper case.
function noteOf(why) {
  return why.charAt(0).toUpperCase() + why.slice(1);
}

// Waits until the page, reloaded, is scrolled back down past its title (the
// browser restores the position), then checks that its notice stands in
// view under the top bar, whole.
async function noticeInViewAfterReload(page, what) {
  await page.waitForFunction(() => document.getElementById('k-page-title').getBoundingClientRect().bottom <
    document.querySelector('.k-topbar').getBoundingClientRect().bottom && document.querySelector('#k-messages .k-msg'));
  const at = await page.evaluate(() => {
    const box = document.getElementById('k-messages').getBoundingClientRect();
    return { top: box.top, bottom: box.bottom, bar: document.querySelector('.k-topbar').getBoundingClientRect().bottom,
      view: window.innerHeight, scrolled: window.scrollY };
  });
  assert.ok(at.top >= at.bar && at.bottom <= at.view && at.bottom > at.top, `${what}: scrolled to ${at.scrolled}, ` +
    `the notice at ${at.top}..${at.bottom} of ${at.view} px, the top bar to ${at.bar}`);
}

// Takes the page's notice away with its button: nothing of it is left over what it covered.
async function dismissNotice(page, what) {
  const dismiss = page.locator('#k-messages .k-msg-dismiss');
  await dismiss.scrollIntoViewIfNeeded();
  const at = await page.evaluate(() => {
    const box = document.getElementById('k-messages').getBoundingClientRect();
    return { x: box.left + 5, y: box.top + 5 };
  });
  await dismiss.click();
  assert.equal(await page.locator('#k-messages .k-msg').count(), 0, what);
  assert.equal(await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y).closest('#k-messages'), at), false,
    `${what}: the notice still covers the page`);
}

// Whether the cases of part run in this process.
function runs(part) {
  assert.ok(PARTS.includes(part), `no part "${part}"`);
  return !PART || PART === part;
}

// A case of part at the top level, and one of the pages (t: the test of the pages).
function partTest(part, name, fn) {
  if (runs(part)) test(name, fn);
}
async function part(t, which, name, fn) {
  if (runs(which)) await t.test(name, fn);
}

async function pagesRendered() {
  const resp = await fetch(`${fleet.base}/sources`);
  return resp.status === 200;
}

partTest('drawing', 'the drawing module draws every metric of the host from the datapoints API', async () => {
  const page = await newPage();
  await drawingModule(page);
  const metrics = (await fleet.api('/api/v1/getsrcmetrics', { source: HOST })).metrics;
  assert.ok(metrics.length > 10, `the agent's metrics: ${metrics}`);
  const gauges = metrics.filter((m) => /^sys\.(os\.loadavg|mem\.used|os\.procs\.)/.test(m));
  // The agent's first samples may still be on their way to the series files.
  let result;
  await fleet.waitFor('the host\'s gauges drawn', async () => {
    result = await page.evaluate(async ({ host, gauges }) => {
      const el = document.createElement('div');
      el.style.width = '600px';
      document.body.appendChild(el);
      const graph = { gtype: 0, interval: 0, ptype: 1, name: 'stack', noneg: false,
        metrics: gauges.map((m) => ({ stype: 0, source: host, metric: m, ctype: 0, thresholds: { critub: 1 } })) };
      const ctl = window.Korvane.plot.draw(el, graph, { metricInfo: {}, range: 3600 });
      await ctl.refresh();
      return { state: el.getAttribute('data-state'), points: Number(el.getAttribute('data-points')),
        canvas: !!el.querySelector('canvas'), legend: el.querySelectorAll('.u-legend .u-series').length };
    }, { host: HOST, gauges });
    return result.state === 'drawn';
  }, 120000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(result)}`); });
  assert.equal(result.state, 'drawn');
  assert.ok(result.points >= gauges.length, JSON.stringify(result));
  assert.ok(result.canvas);
  assert.equal(result.legend, gauges.length + 1);
  await page.screenshot({ path: path.join(ARTIFACTS, 'drawing-module.png') });

  // A stretch without samples reaches uPlot as nulls (a gap), not as a line.
  const gap = await page.evaluate(async () => {
    const el = document.createElement('div');
    el.style.width = '600px';
    document.body.appendChild(el);
    const graph = { gtype: 0, interval: 0, ptype: 0, name: 'gap', noneg: false,
      metrics: [{ stype: 0, source: 'gap.test', metric: 'sys.os.loadavg', ctype: 0 }] };
    const ctl = window.Korvane.plot.draw(el, graph, { range: 3600 });
    await ctl.refresh();
    return { ys: Array.from(ctl.plot.data[1]), spanGaps: ctl.plot.series[1].spanGaps };
  });
  assert.deepEqual(gap.ys, [1, 2, null, null, 3, 4]);
  assert.equal(gap.spanGaps, false);

  // Values with their units and scale.
  const cases = [
    [1536, { units: 'bytes', decimals: false }, '', '1.5 KiB'],
    [512, { units: 'bytes', decimals: false }, '', '512 B'],
    [2048, { units: 'bytes', decimals: false }, '/s', '2 KiB/s'],
    [3 * 1024 ** 3, { units: 'bytes', decimals: false }, '', '3 GiB'],
    [0.25, { units: '%', decimals: true }, '', '0.25%'],
    [1500, { units: 'millisec', decimals: true }, '', '1.5 s'],
    [7260, { units: 'seconds', decimals: true }, '', '2.02 h'],
    [1234567, { units: '', decimals: false }, '', '1.23 M'],
    [42, undefined, '', '42'],
    [3.5, { units: '', decimals: true }, '/s', '3.5/s'],
    [12.5, { units: '\u00b0C', decimals: true }, '', '12.5 \u00b0C'],
    [null, undefined, '', '\u2013'],
  ];
  const got = await page.evaluate((cs) => cs.map((c) => window.Korvane.fmtValue(c[0], c[1], c[2])), cases);
  assert.deepEqual(got, cases.map((c) => c[3]));
  await page.close();
});

partTest('drawing', 'small values get ticks that read apart, and the legends show the newest values', async () => {
  // How the y axis labels its ticks: the decimals the spacing needs, no two alike.
  const page = await newPage();
  await drawingModule(page);
  const bytes = { units: 'bytes', decimals: false };
  const count = { units: '', decimals: false };
  const cases = [
    [[0, 0.2, 0.4, 0.6, 0.8, 1], count, '', ['0', '0.2', '0.4', '0.6', '0.8', '1']],
    [[0, 0.005, 0.01, 0.015], count, '/s', ['0/s', '0.005/s', '0.01/s', '0.015/s']],
    [[0.0001, 0.0002, 0.0003], { units: '', decimals: true }, '', ['0.0001', '0.0002', '0.0003']],
    [[0, 2.5, 5, 7.5, 10], count, '', ['0', '2.5', '5', '7.5', '10']],
    [[0, 500, 1000, 1500], count, '', ['0 k', '0.5 k', '1 k', '1.5 k']],
    [[0, 512 * 1024 ** 2, 1024 ** 3, 1.5 * 1024 ** 3], bytes, '', ['0 GiB', '0.5 GiB', '1 GiB', '1.5 GiB']],
    [[0, 25, 50, 75, 100], { units: '%', decimals: true }, '', ['0%', '25%', '50%', '75%', '100%']],
  ];
  const labels = await page.evaluate((cs) => cs.map((c) => window.Korvane.plot.tickLabels(c[0], c[1], c[2])), cases);
  assert.deepEqual(labels, cases.map((c) => c[3]));

  // The two kinds of small-value graph, drawn at a desktop's and a phone's width.
  const metrics = ['redis.items.current', 'redis.commands.total'];
  const check = await fleet.api('/api/v1/check', { metrics: metrics.map((m) => ({ stype: 0, source: SMALL, metric: m })) });
  assert.deepEqual(check.results, [0, 0], JSON.stringify(check));
  const graphs = [
    { gtype: 0, interval: 0, ptype: 0, name: 'In-memory Items', noneg: false,
      metrics: [{ stype: 0, source: SMALL, metric: metrics[0], ctype: 0 }] },
    { gtype: 1, interval: 1, ptype: 0, name: 'Operations per Second', noneg: true,
      metrics: [{ stype: 0, source: SMALL, metric: metrics[1], ctype: 0 }] },
  ];
  for (const width of [600, 300]) {
    await page.evaluate(async ({ graphs, info, width }) => {
      document.querySelectorAll('.k-test-plot').forEach((el) => el.remove());
      await Promise.all(graphs.map((g, i) => {
        const el = document.createElement('div');
        el.className = 'k-test-plot';
        el.id = `k-test-plot-${i}`;
        el.style.width = `${width}px`;
        document.body.appendChild(el);
        return window.Korvane.plot.draw(el, g, { metricInfo: info, range: 3600 }).refresh();
      }));
    }, { graphs, info: check.metricInfo, width });
    const items = await page.$('#k-test-plot-0');
    const ops = await page.$('#k-test-plot-1');
    for (const [plot, name] of [[items, 'items'], [ops, 'operations']]) {
      assert.equal(await plot.getAttribute('data-state'), 'drawn', name);
      const ticks = JSON.parse(await plot.getAttribute('data-y-ticks'));
      assert.ok(ticks.length >= 2, `${name} at ${width} px: ${ticks}`);
      assert.deepEqual(duplicates(ticks), [], `${name} at ${width} px: ${ticks}`);
    }
    // A count has whole-number ticks only.
    const itemTicks = JSON.parse(await items.getAttribute('data-y-ticks'));
    assert.ok(itemTicks.every((t) => /^\d+$/.test(t)), `${itemTicks}`);

    // Away from the plot the legend shows each series' newest value.
    await page.mouse.move(0, 0);
    await legendTime(page, '#k-test-plot-0', true);
    assert.deepEqual(await legend(items), [['Time', 'newest'], ['redis.items.current', '1']]);
    assert.deepEqual(await legend(ops), [['Time', 'newest'], ['redis.commands.total', '0.02/s']]);
    // Over the plot it shows the values under the pointer, and the newest again after.
    const box = await (await items.$('.u-over')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
    await legendTime(page, '#k-test-plot-0', false);
    assert.match((await legend(items))[1][1], /^[01]$/);
    await page.mouse.move(0, 0);
    await legendTime(page, '#k-test-plot-0', true);
  }
  await page.close();
});

partTest('drawing', 'the API forms build the JSON the web API expects', async () => {
  const page = await newPage();
  await page.goto(`${fleet.base}/ping`);
  await page.addScriptTag({ url: '/js/korvane.js' });
  const cases = await page.evaluate(() => {
    const form = (html) => {
      const f = document.createElement('form');
      f.innerHTML = html;
      return f;
    };
    const K = window.Korvane;
    const settings = form(`
      <input data-json="name" value="web">
      <input data-json="port" data-kind="number" value="8080">
      <input data-json="timeout" data-kind="number" value="">
      <input type="checkbox" data-json="enabled" data-kind="bool" checked>
      <textarea data-json="hosts" data-kind="lines">a
 b

c </textarea>
      <textarea data-json="tags" data-kind="tags">env=prod
 role = web </textarea>
      <input type="hidden" data-json="type" data-kind="const" data-value="3">
      <fieldset disabled><input data-json="secret" value="x"></fieldset>
      <fieldset data-json-item="entries.0"><input data-json="entries.0.url" value="u0"></fieldset>
      <fieldset data-json-item="entries.1"><input data-json="entries.1.url" value="u1">
        <input type="checkbox" class="k-remove" checked></fieldset>
      <fieldset data-json-item="entries.2"><input data-json="entries.2.url" value="u2"></fieldset>
      <fieldset data-json-item="entries.3" data-skip-empty><input data-json="entries.3.url" value=""></fieldset>`);
    const allRemoved = form(`
      <fieldset data-json-item="entries.0"><input data-json="entries.0.url" value="u0">
        <input type="checkbox" class="k-remove" checked></fieldset>`);
    // What cannot be read as written is refused, naming its field.
    const refused = (html) => {
      const f = form(html);
      try { K.formJson(f); } catch (e) { return [e.message, e.el === f.querySelector('input')]; }
      return null;
    };
    return { settings: K.formJson(settings), entry2: K.formJson(settings, true).entries[2],
             allRemoved: K.formJson(allRemoved), bad: refused('<input data-json="n" data-kind="number" value="1x">'),
             comma: refused('<input data-json="n" data-kind="number" data-whole value="1,5">'),
             least: refused('<input data-json="n" data-kind="number" data-whole data-min="0" value="-1">'),
             region: K.formJson(form('<input data-json="n" data-kind="number" data-whole data-min="0" value=" 12 ">')),
             // The least number taken is taken itself (an AWS group in region 0).
             atLeast: K.formJson(form('<input data-json="n" data-kind="number" data-whole data-min="0" value="0">')),
             negativeLeast: K.formJson(form('<input data-json="n" data-kind="number" data-min="-2.5" value="-2.5">')),
             // As the server shows a record once stored: secrets masked, an empty one left empty.
             masked: K.formJson(form(`
               <input data-json="entries.0.url" data-secret value="https://hooks.example/T0/S3CRET">
               <input data-json="entries.0.channel" value="#ops">
               <input data-json="entries.1.url" data-secret value="">`), false, true) };
  });
  assert.deepEqual(cases.settings, {
    name: 'web', port: 8080, enabled: true, hosts: ['a', 'b', 'c'],
    tags: [{ key: 'env', value: 'prod' }, { key: 'role', value: 'web' }], type: 3,
    entries: [{ url: 'u0' }, { url: 'u2' }],
  });
  assert.deepEqual(cases.entry2, { url: 'u2' });
  assert.deepEqual(cases.allRemoved, { entries: [] });
  assert.deepEqual(cases.bad, ['"1x" is not a number', true]);
  assert.deepEqual(cases.comma, ['"1,5" is not a whole number as written: write its digits alone, without separators', true]);
  assert.deepEqual(cases.least, ['The least number this takes is 0', true]);
  assert.deepEqual(cases.region, { n: 12 });
  assert.deepEqual(cases.atLeast, { n: 0 });
  assert.deepEqual(cases.negativeLeast, { n: -2.5 });
  assert.deepEqual(cases.masked, { entries: [{ url: '****', channel: '#ops' }, { url: '' }] });
  await page.close();
});

test('the pages', async (t) => {
  if (!(await pagesRendered())) {
    t.skip('this server renders no pages yet (/sources answers 404)');
    return;
  }

  let dashUrl;
  await part(t, 'dashboards', 'the sources page lists the host, and its link opens its dashboard', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/sources`);
    const link = page.locator('a.k-source-link', { hasText: HOST });
    await link.first().waitFor();
    await link.first().click();
    await page.waitForURL(`**/source/${encodeURIComponent(HOST)}`);
    dashUrl = page.url();
    await page.close();
  });

  await part(t, 'services', 'the service form of every kind has the settings of its kind, and writes them under their keys', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/manage/services`);
    const kinds = JSON.parse(await page.textContent('#k-data-serviceTypes'));
    assert.equal(kinds.length, 12);
    for (const kind of kinds) {
      await page.selectOption('#k-svc-new-type', String(kind.type));
      const keys = await page.$$eval('#k-svc-new-settings [data-setting]', (els) => els.map((e) => e.getAttribute('data-setting')));
      assert.deepEqual(keys, kind.settings.map((x) => x.key), kind.name);
      assert.equal(await page.textContent('#k-svc-new-settings legend'), `Settings of a ${kind.name} service`);
    }
    // An HTTP URL check with a header: the configuration the form sends, caught before the server.
    let sent;
    await page.route('**/api/v1/createservice', async (route) => {
      sent = JSON.parse(route.request().postData());
      await route.fulfill({ contentType: 'application/json', body: '{"error":"caught by the test"}' });
    });
    await page.selectOption('#k-svc-new-type', { label: 'HTTP URL' });
    await page.fill('#k-svc-new-name', 'site-check');
    await page.fill('#k-svc-new-url', 'https://www.example.com/health');
    await page.selectOption('#k-svc-new-method', 'HEAD');
    await page.click('#k-svc-new-header button:has-text("Add a header")');
    await page.fill('#k-svc-new-header [data-header="key"]', 'X-Probe');
    await page.fill('#k-svc-new-header [data-header="value"]', 'korvane');
    await page.click('#k-svc-new-form button[type="submit"]');
    await page.waitForFunction(() => /caught by the test/.test(document.querySelector('#k-svc-new-form .k-form-status').textContent));
    assert.deepEqual(sent, { name: 'site-check', type: 2, config: JSON.stringify({
      url: 'https://www.example.com/health', method: 'HEAD', header: [{ key: 'X-Probe', value: 'korvane' }], body: '' }) });
    await page.close();
  });

  // Created early: the scheduler polls a minute after the server started.
  await part(t, 'services', 'a Redis service with a password is added through its form, with the fields of its kind', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/services`);
    await page.selectOption('#k-svc-new-type', { label: 'Redis' });
    // The kind's fields, from the server's table of kinds: no JSON to write by hand.
    const settings = await page.$$eval('#k-svc-new-settings [data-setting]', (els) => els.map((e) =>
      [e.getAttribute('data-setting'), e.getAttribute('type')]));
    assert.deepEqual(settings, [['address', 'text'], ['pass', 'password']]);
    assert.match(await page.textContent('label[for="k-svc-new-address"]'), /Address, required/);
    // The usual form stands under the address from the start.
    assert.equal(await page.textContent('#k-svc-new-address + .k-field-note'),
      'Usually host:port (:port for this machine), for example 127.0.0.1:6379');
    // A required field left empty and a name against the rule are refused here, next to the field.
    await page.fill('#k-svc-new-name', SERVICE);
    await page.click('#k-svc-new-form button[type="submit"]');
    assert.equal(await page.getAttribute('#k-svc-new-address', 'aria-invalid'), 'true');
    assert.match(await page.textContent('#k-svc-new-form .k-form-status'), /Not sent/);
    await page.fill('#k-svc-new-name', 'cache 1');
    await page.fill('#k-svc-new-address', `127.0.0.1:${fleet.redisPort}`);
    await page.click('#k-svc-new-form button[type="submit"]');
    assert.equal(await page.getAttribute('#k-svc-new-name', 'aria-invalid'), 'true');
    assert.deepEqual(posts, []);
    await page.fill('#k-svc-new-name', SERVICE);
    // An address Redis's monitor cannot poll is refused here, with the reason; the server would refuse it.
    for (const bad of ['127.0.0.1', '127.0.0.1:', '127.0.0.1:0', '::1:6379', 'redis host:6379']) {
      await page.fill('#k-svc-new-address', bad);
      await page.click('#k-svc-new-form button[type="submit"]');
      assert.equal(await page.getAttribute('#k-svc-new-address', 'aria-invalid'), 'true', bad);
      assert.equal(await page.textContent('#k-svc-new-address + .k-field-note'),
        'The address must be host:port (:port for this machine), for example 127.0.0.1:6379', bad);
      assert.match(await page.textContent('#k-svc-new-form .k-form-status'),
        /^Not sent: the address must be host:port \(:port for this machine\)/, bad);
    }
    assert.deepEqual(posts, []);
    await page.fill('#k-svc-new-address', `127.0.0.1:${fleet.redisPort}`);
    await page.fill('#k-svc-new-pass', REDIS_PASSWORD);
    await Promise.all([page.waitForEvent('load'), page.click('#k-svc-new-form button[type="submit"]')]);
    assert.deepEqual(posts, ['/api/v1/createservice']);
    const card = page.locator(`.k-service[data-service="${SERVICE}"]`);
    await card.waitFor();
    assert.equal(await card.locator('.k-service-kind').textContent(), 'Redis');
    // The stored password is never sent back, only its mask, with what the mask does under it.
    assert.equal(await card.locator('[data-setting="pass"]').inputValue(), '****');
    assert.match(await card.locator('[data-setting="pass"] + .k-field-note').textContent(),
      /^Leave \*\*\*\* to keep the stored password, if any/);
    assert.equal(await card.locator('[data-setting="address"]').inputValue(), `127.0.0.1:${fleet.redisPort}`);
    const html = await page.content();
    assert.ok(!html.includes(REDIS_PASSWORD) && !html.includes('pw with blanks'), 'the password is in the page');
    // At another address the mask would not stand for the stored password: asked for again, nothing sent.
    await card.locator('[data-setting="address"]').fill('127.0.0.1:1');
    await card.locator('.k-service-form button[type="submit"]').click();
    assert.equal(await card.locator('[data-setting="pass"]').getAttribute('aria-invalid'), 'true');
    assert.match(await card.locator('.k-field-note.k-msg-error').textContent(), /Type the password again/);
    assert.deepEqual(posts, ['/api/v1/createservice']);
    await page.reload();
    await shoot(page, 'manage-services');
    await page.close();
  });

  await part(t, 'services', 'a secret of a URL or a header left **** for a new address is asked for again, and never stored', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/services`);
    await page.selectOption('#k-svc-new-type', { label: 'HTTP URL' });
    await page.fill('#k-svc-new-name', 'masked-check');
    await page.fill('#k-svc-new-url', 'http://u:URL-PW@127.0.0.1:1/x?token=Q-SECRET');
    await page.click('#k-svc-new-header button:has-text("Add a header")');
    await page.fill('#k-svc-new-header [data-header="key"]', 'Authorization');
    await page.fill('#k-svc-new-header [data-header="value"]', 'Bearer H-SECRET');
    await Promise.all([page.waitForEvent('load'), page.click('#k-svc-new-form button[type="submit"]')]);
    const card = page.locator('.k-service[data-service="masked-check"]');
    await card.waitFor();
    const url = card.locator('[data-setting="url"]');
    const header = card.locator('[data-header="value"]');
    assert.equal(await url.inputValue(), 'http://u:****@127.0.0.1:1/x?token=****');
    assert.equal(await header.inputValue(), '****');
    // Each secret left **** alone while the host or scheme changes: asked for again, nothing sent.
    for (const [u, h] of [['http://u:****@127.0.0.2:1/x?token=typed', 'Bearer typed'],
                          ['https://u:typed@127.0.0.1:1/x?token=****', 'Bearer typed'],
                          ['http://u:typed@127.0.0.2:1/x?token=typed', '****']]) {
      await url.fill(u);
      await header.fill(h);
      await card.locator('.k-service-form button[type="submit"]').click();
      assert.equal(await card.locator('.k-service-form .k-form-status').textContent(),
        'Not sent: the password is needed again for the new address', u);
    }
    assert.deepEqual(posts, ['/api/v1/createservice']);
    // Past the form, the server refuses it with its fixed reply and stores nothing.
    const reply = await page.evaluate(() => window.Korvane.post('/api/v1/updateservice', { name: 'masked-check', defn: {
      name: 'masked-check', type: 2, config: JSON.stringify({ url: 'http://u:****@127.0.0.2:1/x?token=****', method: 'GET',
        header: [{ key: 'Authorization', value: '****' }], body: '' }) } }));
    assert.deepEqual(reply, { error: 'bad input' });
    const shown = ((await fleet.api('/api/v1/getservices')).services || []).find((x) => x.name === 'masked-check');
    assert.equal(JSON.parse(shown.config).url, 'http://u:****@127.0.0.1:1/x?token=****');
    assert.deepEqual(await page.evaluate(() => window.Korvane.post('/api/v1/deleteservice', { name: 'masked-check' })), {});
    await page.close();
  });

  await part(t, 'services', 'an address the form lets through but the server refuses gets the server\'s reason beside the field, never the password', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/services`);
    await page.selectOption('#k-svc-new-type', { label: 'Redis' });
    await page.fill('#k-svc-new-name', 'cache-bad');
    // A port given as a service name: the page cannot know the names the server's machine knows.
    await page.fill('#k-svc-new-address', 'localhost:abc');
    await page.fill('#k-svc-new-pass', REDIS_PASSWORD);
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/createservice'),
      page.click('#k-svc-new-form button[type="submit"]')]);
    assert.deepEqual(posts, ['/api/v1/createservice']);
    // The reply is the fixed one; the reason comes beside it, without the password.
    assert.equal(resp.status(), 200);
    assert.deepEqual(await resp.json(), { error: 'bad input' });
    const header = resp.headers()['x-korvane-reason'] || '';
    assert.ok(header && !decodeURIComponent(header).includes(REDIS_PASSWORD) && !header.includes('quotes'), header);
    const why = 'the address must be host:port (:port for this machine), the port a number from 1 to 65535 or the ' +
      'name of a service this server knows';
    const status = page.locator('#k-svc-new-form .k-form-status');
    await page.waitForFunction(() => /refused/.test(document.querySelector('#k-svc-new-form .k-form-status').textContent));
    assert.equal(await status.textContent(), `The server refused it: ${why}`);
    assert.equal(await page.getAttribute('#k-svc-new-address', 'aria-invalid'), 'true');
    assert.equal(await page.textContent('#k-svc-new-address + .k-field-note'), why.charAt(0).toUpperCase() + why.slice(1));
    assert.doesNotMatch(await page.textContent('#k-svc-new-form'), /pw with blanks|its log says why/);
    await shoot(page, 'manage-services-server-reason');
    // Mended, it is sent again and the note goes.
    await page.route('**/api/v1/createservice', (route) => route.fulfill({ contentType: 'application/json', body: '{"error":"caught by the test"}' }));
    await page.fill('#k-svc-new-address', 'localhost:6379');
    await page.click('#k-svc-new-form button[type="submit"]');
    await page.waitForFunction(() => /caught by the test/.test(document.querySelector('#k-svc-new-form .k-form-status').textContent));
    assert.equal(await page.getAttribute('#k-svc-new-address', 'aria-invalid'), null);
    await page.close();
  });

  await part(t, 'services', 'each kind takes every address its monitor can poll, and a change keeping the stored address is not refused for it', async () => {
    const page = await newPage();
    let sent = [];
    await page.route('**/api/v1/*service', async (route) => {
      sent.push(JSON.parse(route.request().postData()));
      await route.fulfill({ contentType: 'application/json', body: '{"error":"caught by the test"}' });
    });
    // The Redis service as if stored before the address check took its form: a bare host.
    await page.route('**/manage/services', async (route) => {
      const resp = await route.fetch();
      const html = (await resp.text()).replace(/(id="k-data-services">)([^<]*)(<\/script>)/, (all, open, json, close) => {
        const list = (JSON.parse(json) || []).map((svc) => svc.name !== SERVICE ? svc
          : Object.assign({}, svc, { config: JSON.stringify(Object.assign(JSON.parse(svc.config), { address: 'cache1' })) }));
        return open + JSON.stringify(list) + close;
      });
      await route.fulfill({ response: resp, body: html });
    });
    await page.goto(`${fleet.base}/manage/services`);
    const send = async (formSel) => {
      sent = [];
      await page.$eval(`${formSel} .k-form-status`, (el) => { el.textContent = ''; });
      await page.click(`${formSel} button[type="submit"]`);
      await page.waitForFunction((sel) => /caught by the test|Not sent/.test(document.querySelector(`${sel} .k-form-status`).textContent), formSel);
      return page.textContent(`${formSel} .k-form-status`);
    };
    for (const [kind, address] of [['Redis', ':6379'], ['memcached', ':11211'], ['MySQL', 'db1:mysql'],
      ['PostgreSQL', 'db1'], ['PostgreSQL', 'db1:'], ['PostgreSQL', 'db1:x'], ['PostgreSQL', '/run/postgresql'],
      ['MongoDB', 'm1'], ['MongoDB', '[::1]:27017'], ['Elasticsearch cluster', 'es:']]) {
      await page.selectOption('#k-svc-new-type', { label: kind });
      await page.fill('#k-svc-new-name', 'addr-check');
      await page.fill('#k-svc-new-address', address);
      assert.match(await send('#k-svc-new-form'), /caught by the test/, `${kind} ${address}`);
      assert.equal(JSON.parse(sent[0].config).address, address, `${kind} ${address}`);
    }
    for (const [kind, address, form] of [['MongoDB', 'm1:', 'host or host:port'], ['MongoDB', ':27017', 'host or host:port'],
      ['Elasticsearch cluster', 'es/path', 'host or host:port'], ['memcached', 'cache1', 'host:port']]) {
      await page.selectOption('#k-svc-new-type', { label: kind });
      await page.fill('#k-svc-new-address', address);
      assert.match(await send('#k-svc-new-form'), new RegExp(`^Not sent: the address must be ${form}`), `${kind} ${address}`);
      assert.deepEqual(sent, [], `${kind} ${address}`);
    }
    // The stored address is kept: the change is sent as it stands.
    const card = `.k-service[data-service="${SERVICE}"] .k-service-form`;
    assert.equal(await page.inputValue(`${card} [data-setting="address"]`), 'cache1');
    assert.match(await send(card), /caught by the test/);
    assert.equal(sent.length, 1);
    assert.equal(JSON.parse(sent[0].defn.config).address, 'cache1');
    // Another address is checked.
    await page.fill(`${card} [data-setting="address"]`, 'cache2');
    assert.match(await send(card), /^Not sent: the address must be host:port/);
    assert.deepEqual(sent, []);
    await page.close();
  });

  await part(t, 'dashboards', 'the dashboard draws every graph with data', async () => {
    const page = await newPage();
    // Rates need two samples of a counter: up to one report interval.
    let states;
    await fleet.waitFor('every graph drawn with data', async () => {
      await page.goto(dashUrl);
      states = await plotStates(page, '#k-graphs .k-graph-plot');
      return states.every((s) => s.state === 'drawn' && s.points > 0);
    }, 120000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(states, null, 1)}`); });
    assert.ok(states.length >= 5, `graphs: ${JSON.stringify(states)}`);
    await shoot(page, 'dashboard');
    await page.close();
  });

  let graphUrl;
  await part(t, 'dashboards', 'a graph edited and saved keeps its change after a reload', async () => {
    const page = await newPage();
    await page.goto(dashUrl);
    const title = page.locator('.k-graph-title a', { hasText: 'Memory Usage' });
    await title.first().click();
    await page.waitForURL('**/graph/*');
    graphUrl = page.url();
    await page.locator('#k-graph-form').waitFor();
    await page.fill('#k-graph-name', 'Memory Usage (edited)');
    // Critical above 1 byte: far below the memory in use.
    await page.fill('.k-metric-row >> nth=0 >> [data-threshold="critub"]', '1');
    await page.click('#k-graph-save');
    await page.waitForFunction(() => /Saved/.test(document.getElementById('k-graph-status').textContent));
    await page.reload();
    await page.locator('#k-graph-form').waitFor();
    assert.equal(await page.inputValue('#k-graph-name'), 'Memory Usage (edited)');
    assert.equal(await page.inputValue('.k-metric-row >> nth=0 >> [data-threshold="critub"]'), '1');
    const states = await plotStates(page, '#k-graph-plot');
    assert.equal(states[0].state, 'drawn');
    await shoot(page, 'graph-editor');
    await page.close();
  });

  await part(t, 'dashboards', 'a threshold typed "1,5" is refused beside its field, never saved as another number', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(graphUrl);
    await page.locator('#k-graph-form').waitFor();
    const warn = page.locator('.k-metric-row >> nth=0 >> [data-threshold="warnub"]');
    const note = page.locator('.k-metric-row >> nth=0 >> .k-threshold:has([data-threshold="warnub"]) .k-field-note');
    // Typed key by key, as a person types it.
    await warn.click();
    await page.keyboard.type('1,5');
    await page.click('#k-graph-save');
    const why = '"1,5" is not a number as written: write the decimal point as "." (1.5), without separators between thousands';
    assert.equal(await page.textContent('#k-graph-status'), `Not saved: metric 1, warning above: ${why}`);
    assert.equal(await warn.getAttribute('aria-invalid'), 'true');
    assert.equal(await note.textContent(), why);
    assert.deepEqual(posts, []);
    await shoot(page, 'graph-editor-number');
    // Still no number as it is edited: the note and the status line say what is wrong now; both go once it is one.
    await page.keyboard.press('Backspace');
    assert.equal(await warn.getAttribute('aria-invalid'), 'true');
    assert.match(await note.textContent(), /^"1," is not a number as written/);
    assert.match(await page.textContent('#k-graph-status'), /^Not saved: metric 1, warning above: "1," is not a number as written/);
    await warn.fill('1.5');
    assert.equal(await warn.getAttribute('aria-invalid'), null);
    assert.equal(await page.textContent('#k-graph-status'), '');
    // Another message in the line stays: only the refusal of the field goes with it.
    await warn.fill('1,5');
    await page.click('#k-graph-save');
    await page.$eval('#k-graph-status', (el) => { el.textContent = 'Checking\u2026'; });
    await warn.fill('1.5');
    assert.equal(await page.textContent('#k-graph-status'), 'Checking\u2026');
    // Every threshold takes a minus and a decimal point from a phone's keyboard: the full one, not a number pad.
    assert.deepEqual(await page.$$eval('[data-threshold]', (els) => Array.from(new Set(els.map((e) =>
      `${e.type} ${e.getAttribute('inputmode')}`)))), ['text text']);
    await page.click('#k-graph-save');
    await page.waitForFunction(() => /^Saved/.test(document.getElementById('k-graph-status').textContent));
    await page.reload();
    await page.locator('#k-graph-form').waitFor();
    assert.equal(await warn.inputValue(), '1.5');
    // The graph as it was: no warning threshold.
    await warn.fill('');
    await page.click('#k-graph-save');
    await page.waitForFunction(() => /^Saved/.test(document.getElementById('k-graph-status').textContent));
    await page.close();
  });

  await part(t, 'dashboards', 'a graph added to a new dashboard is listed and drawn there', async () => {
    const page = await newPage();
    await page.goto(graphUrl);
    await page.locator('#k-graph-form').waitFor();
    await page.selectOption('#k-add-dash', { label: 'New dashboard\u2026' });
    await page.fill('#k-add-title', 'ops-board');
    await page.click('#k-add-go');
    await page.locator('#k-add-status a', { hasText: 'ops-board' }).waitFor();
    await page.goto(`${fleet.base}/dashes`);
    await page.locator('#k-dashes-table a', { hasText: 'ops-board' }).click();
    await page.waitForURL('**/dash/*');
    const states = await plotStates(page, '#k-graphs .k-graph-plot');
    assert.deepEqual(states.map((s) => s.state), ['drawn']);
    assert.equal(await page.locator('.k-graph-title a').textContent(), 'Memory Usage (edited)');
    await page.close();
  });

  await part(t, 'dashboards', 'a threshold below the current value puts the graph in alert after an alerter run', async () => {
    const page = await newPage();
    await fleet.waitFor('an alert on the alerts page', async () => {
      await page.goto(`${fleet.base}/alerts`);
      return (await page.locator('#k-alerts-table tbody tr', { hasText: 'Memory Usage (edited)' }).count()) > 0;
    }, 120000);
    await shoot(page, 'alerts');
    // The history entry is the alerter's own doing.
    await fleet.waitFor('the breach in the event history', async () => {
      await page.goto(`${fleet.base}/eventhistory`);
      return (await page.locator('#k-history-table tbody tr', { hasText: 'Memory Usage (edited)' }).count()) > 0;
    }, 120000);
    await page.goto(dashUrl);
    const card = page.locator('.k-graph', { hasText: 'Memory Usage (edited)' });
    assert.match(await card.getAttribute('class'), /k-alert-crit/);
    await page.close();
  });

  await part(t, 'dashnames', 'a source named like HTML shows as text, and its link opens its dashboard', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/sources`);
    const link = page.locator('a.k-source-link').filter({ hasText: EVIL });
    await link.first().waitFor();
    assert.equal(await link.first().textContent(), EVIL);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await link.first().click();
    // However the link encodes the name, it names that one source.
    await page.waitForURL((u) => u.pathname.startsWith('/source/') &&
      decodeURIComponent(u.pathname.slice('/source/'.length)) === EVIL);
    assert.match(await page.locator('#k-page-title').textContent(), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    const states = await plotStates(page, '#k-graphs .k-graph-plot');
    assert.deepEqual(states.map((s) => s.state), ['drawn']);
    await page.close();
  });

  await part(t, 'dashnames', 'a dashboard name is checked against the rule before it is sent, and the rule is shown', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/dashes`);
    const note = page.locator('#k-create-dash-name + .k-field-note');
    // The rule stands next to the field before anything is typed.
    assert.match(await note.textContent(), /letters a-z and A-Z, digits, "_", "\." and "-": no blanks, no "\/"/);
    assert.ok(await note.isVisible());
    for (const [name, why] of [['My servers', /Not allowed: blank\./], ['Übersicht', /Not allowed: "Ü"\./],
      ['prod/web', /Not allowed: "\/"\./]]) {
      await page.fill('#k-create-dash-name', name);
      await page.click('#k-create-dash button[type="submit"]');
      assert.match(await note.textContent(), why, name);
      assert.match(await note.getAttribute('class'), /k-msg-error/, name);
      assert.equal(await page.getAttribute('#k-create-dash-name', 'aria-invalid'), 'true', name);
      assert.match(await page.textContent('#k-create-dash .k-form-status'), /Not sent/, name);
    }
    assert.deepEqual(posts, []);
    await shoot(page, 'dashes-name-rule');
    // Mended as it is typed; a good name is sent and the dashboard listed.
    await page.fill('#k-create-dash-name', 'my-servers');
    assert.equal(await page.getAttribute('#k-create-dash-name', 'aria-invalid'), null);
    await Promise.all([page.waitForEvent('load'), page.click('#k-create-dash button[type="submit"]')]);
    assert.deepEqual(posts, ['/api/v1/createdash']);
    await page.locator('#k-dashes-table a', { hasText: 'my-servers' }).waitFor();
    await page.close();
  });

  await part(t, 'dashnames', 'a name taken is refused on /dashes with what holds it, on a new dashboard and on a rename', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/dashes`);
    // A new dashboard named as the host.
    await page.fill('#k-create-dash-name', HOST);
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/createdash'), page.click('#k-create-dash button[type="submit"]')]);
    assert.deepEqual(await resp.json(), { exists: true });
    const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
    assert.equal(why, `the name "${HOST}" is taken by a server: choose another`);
    await page.waitForFunction(() => /taken/.test(document.querySelector('#k-create-dash .k-form-status').textContent));
    assert.equal(await page.textContent('#k-create-dash .k-form-status'), noteOf(why));
    assert.equal(await page.getAttribute('#k-create-dash-name', 'aria-invalid'), 'true');
    assert.equal(await page.textContent('#k-create-dash-name + .k-field-note'), noteOf(why));
    // Typed again, the rule stands there again.
    await page.fill('#k-create-dash-name', 'free-name');
    assert.equal(await page.getAttribute('#k-create-dash-name', 'aria-invalid'), null);
    assert.match(await page.textContent('#k-create-dash-name + .k-field-note'), /^Up to 255 letters/);
    // A rename to the name of another dashboard (made by the case that adds a graph to it, where that ran).
    const other = await apiPost('/api/v1/createdash', { name: 'ops-board' });
    assert.ok(other.reply.dashid > 0 || other.reply.exists, JSON.stringify(other));
    const id = await page.locator('#k-dashes-table tbody tr', { hasText: 'my-servers' }).getAttribute('data-dash-id');
    const row = page.locator(`#k-dashes-table tbody tr[data-dash-id="${id}"]`);
    await row.locator('button:has-text("Rename")').click();
    await row.locator('input').fill('ops-board');
    const [renamed] = await Promise.all([page.waitForResponse('**/api/v1/renamedash'), row.locator('button[type="submit"]').click()]);
    assert.deepEqual(await renamed.json(), { exists: true });
    const renameWhy = decodeURIComponent(renamed.headers()['x-korvane-reason'] || '');
    assert.equal(renameWhy, 'the name "ops-board" is taken by a dashboard: choose another');
    await page.waitForFunction(() => /taken/.test(document.querySelector('#k-dashes-table output').textContent));
    assert.equal(await row.locator('output').textContent(), noteOf(renameWhy));
    await shoot(page, 'dashes-name-taken');
    await page.close();
  });

  await part(t, 'dashnames', 'a reorder refused for a graph deleted behind the page reloads the dashboard as stored, saying why; for the dashboard deleted, it says so in place', async () => {
    // A dashboard of three graphs of the host.
    const { dashid } = (await apiPost('/api/v1/createdash', { name: 'reorder-board' })).reply;
    assert.ok(dashid > 0);
    const names = (await fleet.api('/api/v1/getgraphs', { dash: HOST })).graphs.slice(0, 3);
    assert.equal(names.length, 3);
    for (const graph of names) {
      const added = await apiPost('/api/v1/addgraph', { graph, source: HOST, destdash: 'reorder-board' });
      assert.equal(added.reply.error, undefined, added.why);
    }
    const page = await newPage();
    await page.goto(`${fleet.base}/dash/${dashid}`);
    const cards = () => page.$$eval('#k-graphs .k-graph', (els) => els.map((e) => Number(e.getAttribute('data-graph-id'))));
    const ids = await cards();
    assert.equal(ids.length, 3);
    // The last graph deleted in another tab; here, on a phone scrolled to the end, the second moved up.
    assert.deepEqual((await apiPost('/api/v1/deletegraph', { graphid: ids[2] })).reply, {});
    await page.setViewportSize(WIDTHS.phone);
    await plotStates(page, '#k-graphs .k-graph-plot');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/reorder'), page.waitForEvent('load'),
      page.locator(`.k-graph[data-graph-id="${ids[1]}"] button[title="Move up"]`).click()]);
    const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
    assert.match(why, /^the graphs listed are not the dashboard's graphs now: .*; reload the page$/);
    // Reloaded: the order stored, without the deleted graph, and why, where the page was scrolled to.
    await page.locator('#k-graphs .k-graph').first().waitFor();
    assert.deepEqual(await cards(), [ids[0], ids[1]]);
    const said = 'The new order was not stored, and the page was reloaded with ' +
      `the dashboard as stored now. The server refused it: ${why.replace(/; reload the page$/, '.')}`;
    assert.equal(await page.textContent('#k-messages'), said);
    await noticeInViewAfterReload(page, 'the dashboard');
    await plotStates(page, '#k-graphs .k-graph-plot');
    await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard-reorder-refused-reloaded-phone.png') });
    await shoot(page, 'dashboard-reorder-refused');
    await dismissNotice(page, 'the dashboard');
    // A reorder that is taken stays, and says nothing.
    await Promise.all([page.waitForResponse('**/api/v1/reorder'),
      page.locator(`.k-graph[data-graph-id="${ids[1]}"] button[title="Move up"]`).click()]);
    assert.deepEqual(await cards(), [ids[1], ids[0]]);
    await page.reload();
    await page.locator('#k-graphs .k-graph').first().waitFor();
    assert.deepEqual(await cards(), [ids[1], ids[0]]);
    assert.equal(await page.textContent('#k-messages'), '');
    // The dashboard itself deleted in another tab: there is no page to reload into; the cards go back
    // as they were, and the server's reason stands on the page.
    assert.deepEqual((await apiPost('/api/v1/rmdash', { id: dashid })).reply, {});
    const loads = [];
    page.on('load', () => loads.push(page.url()));
    const [gone] = await Promise.all([page.waitForResponse('**/api/v1/reorder'),
      page.locator(`.k-graph[data-graph-id="${ids[0]}"] button[title="Move up"]`).click()]);
    const goneWhy = decodeURIComponent(gone.headers()['x-korvane-reason'] || '');
    assert.match(goneWhy, /^there is no dashboard with id \d+ \(any more\): it was deleted since the page was loaded; reload the page$/);
    await page.waitForFunction(() => /not stored/.test((document.getElementById('k-messages') || {}).textContent || ''));
    assert.equal(await page.textContent('#k-messages'), 'The new order was not stored. The server refused it: ' +
      `${goneWhy.replace(/; reload the page$/, '.')} (This page cannot be shown again: the server answered 404.)`);
    assert.deepEqual(await cards(), [ids[1], ids[0]]);
    assert.deepEqual(loads, []);
    await shoot(page, 'dashboard-reorder-deleted');
    await page.close();
    expectedConsoleErrors(new RegExp(`/dash/${dashid}: Failed to load resource: the server responded with a status of 404`));
  });

  await part(t, 'rules', 'a refused save of the notification rules says which rule and field, beside it, until mended', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/notifications`);
    const status = page.locator('#k-rules-status');
    await page.click('#k-rule-add');
    const first = page.locator('#k-rules .k-rule').nth(0);
    await first.locator('.k-patterns + .k-inline-form input').fill('web-*');
    await first.locator('button:has-text("Add a destination")').click();
    await first.getByLabel('To', { exact: true }).fill('ops@example.com');
    await first.getByLabel('Cc').fill('not an address');
    // The page refuses the address before it sends, in plain words: the rule,
    // destination and field are named, the field marked.
    const posts = watchPosts(page);
    await page.click('#k-rules-save');
    assert.equal(await status.textContent(),
      'Not saved: rule 1, destination 1: "Cc": "not an address" is not an e-mail address: it has no "@"');
    assert.deepEqual(posts, []);
    const cc = first.getByLabel('Cc');
    assert.equal(await cc.getAttribute('aria-invalid'), 'true');
    assert.match(await first.locator('.k-dest .k-field-note.k-msg-error').textContent(),
      /"Cc": "not an address" is not an e-mail address/);
    // A test send is checked the same way, in the same words; the field
    // stays marked and the save's refusal stands while the address is wrong.
    const saveRefusal = await status.textContent();
    const testOut = first.locator('.k-dest output.k-form-status');
    await first.locator('button:has-text("Send a test")').click();
    assert.equal(await testOut.textContent(), 'Not sent: "Cc": "not an address" is not an e-mail address: it has no "@"');
    assert.deepEqual(posts, []);
    assert.equal(await cc.getAttribute('aria-invalid'), 'true');
    assert.equal(await status.textContent(), saveRefusal);
    await shoot(page, 'notifications-refused');
    // Still wrong as it is edited: the note says what is wrong now; the old test reply goes.
    await cc.fill('ops@example..com');
    assert.equal(await cc.getAttribute('aria-invalid'), 'true');
    assert.match(await first.locator('.k-dest .k-field-note.k-msg-error').textContent(), /"ops@example\.\.com" is not an e-mail address/);
    assert.match(await status.textContent(), /^Not saved: rule 1, destination 1: "Cc": "ops@example\.\.com" is not/);
    assert.equal(await testOut.textContent(), '');
    // Mending the field takes the message away at once.
    await cc.fill('');
    assert.equal(await cc.getAttribute('aria-invalid'), null);
    assert.equal(await first.locator('.k-msg-error:visible').count(), 0);
    assert.equal(await status.textContent(), '');
    // The page's own check names the rule too: a rule without a destination.
    await page.click('#k-rule-add');
    const second = page.locator('#k-rules .k-rule').nth(1);
    await second.locator('.k-patterns + .k-inline-form input').fill('db-*');
    await page.click('#k-rules-save');
    assert.match(await status.textContent(), /Not saved: rule 2: needs at least one destination/);
    assert.ok(await second.locator('.k-rule-note').isVisible());
    await second.locator('button:has-text("Delete rule")').click();
    await page.click('#k-rules-save');
    await page.waitForFunction(() => document.getElementById('k-rules-status').textContent === 'Saved');
    // The book is left empty again: no alert of the later tests is mailed.
    await first.locator('button:has-text("Delete rule")').click();
    await page.click('#k-rules-save');
    await page.waitForFunction(() => document.getElementById('k-rules-status').textContent === 'Saved');
    await page.close();
  });

  await part(t, 'rules', 'a test send\'s long reply stands under the fields without narrowing them, and goes once a field changes or a save succeeds', async () => {
    const page = await newPage();
    // The outside service's answers, a short one and one as long as mail servers' answers come.
    const short = 'dial tcp: lookup smtp.example.com on 127.0.0.53:53: no such host';
    const answers = [short, `${short}; ` +
      'the mail server refused the sender <alerts@monitoring.example.com>: 550 5.7.1 relaying denied, '.repeat(3)];
    let answer = answers[1];
    await page.route('**/api/v1/testemail', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ result: answer }) }));
    await page.goto(`${fleet.base}/notifications`);
    await page.click('#k-rule-add');
    const rule = page.locator('#k-rules .k-rule').nth(0);
    await rule.locator('.k-patterns + .k-inline-form input').fill('none-such-*');
    await rule.locator('button:has-text("Add a destination")').click();
    const dest = rule.locator('.k-dest').nth(0);
    await dest.getByLabel('To', { exact: true }).fill('ops@example.com');
    const out = dest.locator('output.k-form-status');
    const boxes = async () => {
      const box = async (l) => (await l.boundingBox()) || {};
      return { to: await box(dest.getByLabel('To', { exact: true })), cc: await box(dest.getByLabel('Cc')), out: await box(out) };
    };
    for (const [size, vp] of Object.entries(WIDTHS)) {
      await page.setViewportSize(vp);
      for (answer of answers) {
        await out.evaluate((el) => { el.textContent = ''; });
        const plain = await boxes();
        await dest.locator('button:has-text("Send a test")').click();
        await page.waitForFunction(() => /no such host/.test(document.querySelector('#k-rules .k-dest output').textContent));
        const shown = await boxes();
        const which = `${size}, a reply of ${answer.length} characters`;
        for (const f of ['to', 'cc']) {
          assert.ok(shown[f].width >= 150, `${which}: "${f}" is ${shown[f].width} px wide`);
          assert.ok(Math.abs(shown[f].width - plain[f].width) < 1, `${which}: "${f}" ${plain[f].width} -> ${shown[f].width} px`);
          assert.ok(shown.out.y >= shown[f].y + shown[f].height, `${which}: the reply stands beside "${f}", not under it`);
        }
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= vp.width, `${which}: the page is ${wide} px wide`);
      }
      await page.screenshot({ path: path.join(ARTIFACTS, `notifications-test-reply-${size}.png`), fullPage: true });
    }
    await page.setViewportSize(WIDTHS.desktop);
    // A field changed: the reply to the old one goes.
    await dest.getByLabel('Subject prefix').fill('[test]');
    assert.equal(await out.textContent(), '');
    // A save that succeeds takes an old reply away too.
    await dest.locator('button:has-text("Send a test")').click();
    await page.waitForFunction(() => /no such host/.test(document.querySelector('#k-rules .k-dest output').textContent));
    await page.click('#k-rules-save');
    await page.waitForFunction(() => document.getElementById('k-rules-status').textContent === 'Saved');
    assert.equal(await out.textContent(), '');
    // The book is left empty again.
    assert.deepEqual(await page.evaluate(() => window.Korvane.post('/api/v1/updatenotifcfg', { version: 0, rules: [] })), {});
    await page.close();
  });

  await part(t, 'rules', 'a rule whose Slack channel is no longer set up is refused before it is sent, naming the channel', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    // The page as another tab may still show it: the channel was set up when it was loaded.
    await page.route('**/notifications', async (route) => {
      const resp = await route.fetch();
      const book = { version: 0, rules: [{ enabled: true, sources: ['web-*'],
        destinations: [{ slack: { name: '#ops', prefix: '' } }, { slack: { name: '#gone', prefix: '' } }] }] };
      const html = (await resp.text())
        .replace(/(id="k-data-notifConfig">)[^<]*(<\/script>)/, (all, open, close) => open + JSON.stringify(book) + close)
        .replace(/(id="k-data-slackChannels">)[^<]*(<\/script>)/, (all, open, close) => open + '["#ops"]' + close);
      await route.fulfill({ response: resp, body: html });
    });
    await page.goto(`${fleet.base}/notifications`);
    await page.click('#k-rules-save');
    assert.equal(await page.textContent('#k-rules-status'), 'Not saved: rule 1, destination 2: the Slack channel "#gone" ' +
      'is not set up: choose one that is, or set it up on System Settings first');
    const second = page.locator('#k-rules .k-rule .k-dest').nth(1);
    assert.equal(await second.locator('select').nth(1).getAttribute('aria-invalid'), 'true');
    assert.deepEqual(posts, []);
    // Its test is not sent: the channel has no hook URL, and this page has no field for one.
    await second.locator('button:has-text("Send a test")').click();
    assert.equal(await second.locator('output.k-form-status').textContent(), 'Not sent: the Slack channel "#gone" has ' +
      'no incoming webhook URL stored: set the channel up under Slack on System Settings first');
    assert.deepEqual(posts, []);
    // Past the page, the server answers its fixed reply.
    const reply = await page.evaluate(() => window.Korvane.post('/api/v1/updatenotifcfg', { version: 0, rules: [
      { enabled: true, sources: ['web-*'], destinations: [{ slack: { name: '#gone', prefix: '' } }] }] }));
    assert.deepEqual(reply, { error: 'bad input' });
    await page.close();
  });

  await part(t, 'rules', 'what the rules page lets through, the server refuses with its reason in plain words beside the field', async () => {
    const page = await newPage();
    // The page as a tab loaded before the Slack channel "#ops" was removed (this server has none).
    await page.route('**/notifications', async (route) => {
      const resp = await route.fetch();
      const book = { version: 0, rules: [{ enabled: true, sources: ['none-such-*'],
        destinations: [{ email: { to: ['ops@example.com'], cc: [], prefix: '' } }, { slack: { name: '#ops', prefix: '' } }] }] };
      const html = (await resp.text())
        .replace(/(id="k-data-notifConfig">)[^<]*(<\/script>)/, (all, open, close) => open + JSON.stringify(book) + close)
        .replace(/(id="k-data-slackChannels">)[^<]*(<\/script>)/, (all, open, close) => open + '["#ops"]' + close);
      await route.fulfill({ response: resp, body: html });
    });
    await page.goto(`${fleet.base}/notifications`);
    const posts = watchPosts(page);
    const status = page.locator('#k-rules-status');
    const dests = page.locator('#k-rules .k-rule .k-dest');
    const refused = () => page.waitForFunction(() => /refused/.test(document.getElementById('k-rules-status').textContent));
    await page.click('#k-rules-save');
    await refused();
    assert.deepEqual(posts, ['/api/v1/updatenotifcfg']);
    const slackWhy = 'the server refused it: rule 1, destination 2 (Slack): no channel "#ops" is set up';
    assert.equal(await status.textContent(), `Not saved: ${slackWhy}`);
    const channel = dests.nth(1).locator('select').nth(1);
    assert.equal(await channel.getAttribute('aria-invalid'), 'true');
    assert.equal(await dests.nth(1).locator('.k-field-note.k-msg-error').textContent(), slackWhy);
    await shoot(page, 'notifications-server-reason');
    // Its test is refused by the server, which has no hook URL for it: said so, with where to set one.
    await Promise.all([page.waitForResponse('**/api/v1/testslack'), dests.nth(1).locator('button:has-text("Send a test")').click()]);
    await page.waitForFunction(() => /Not sent/.test(document.querySelectorAll('#k-rules .k-dest output')[1].textContent));
    const noHook = 'the Slack channel "#ops" has no incoming webhook URL stored: set the channel up under Slack on System ' +
      'Settings first';
    assert.equal(await dests.nth(1).locator('output.k-form-status').textContent(), `Not sent: ${noHook}`);
    assert.equal(await dests.nth(1).locator('.k-field-note.k-msg-error').textContent(), noHook.charAt(0).toUpperCase() + noHook.slice(1));
    assert.doesNotMatch(await dests.nth(1).textContent(), /type the hook URL/);
    // A test changes nothing in the rule: the save's refusal stands.
    assert.equal(await status.textContent(), `Not saved: ${slackWhy}`);

    // An address the page's own check is made to let through: the server's words, not its parser's.
    await page.evaluate(() => { window.Korvane.mailAddressProblem = () => null; });
    await dests.nth(1).locator('button:has-text("Remove")').click();
    // (Its label's text grows by the note beside it: the field is found by its place.)
    const to = dests.nth(0).locator('.k-dest-fields input').nth(0);
    assert.equal(await to.inputValue(), 'ops@example.com');
    await to.fill('boss@@example');
    await page.click('#k-rules-save');
    await page.waitForFunction(() => /"To"/.test(document.getElementById('k-rules-status').textContent));
    const mailWhy = 'the server refused it: rule 1, destination 1 (e-mail): "To": "boss@@example" is not an e-mail address: ' +
      'it has more than one "@"';
    assert.equal(await status.textContent(), `Not saved: ${mailWhy}`);
    assert.equal(await to.getAttribute('aria-invalid'), 'true');
    assert.equal(await dests.nth(0).locator('.k-field-note.k-msg-error').textContent(), mailWhy);
    // The test send keeps its reply; the page says why in plain words, beside the field.
    await to.fill('boss@@example');
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/testemail'),
      dests.nth(0).locator('button:has-text("Send a test")').click()]);
    assert.match((await resp.json()).result, /^bad "To:" address "boss@@example": mail: /);
    const out = dests.nth(0).locator('output.k-form-status');
    await page.waitForFunction(() => /Not sent/.test(document.querySelector('#k-rules .k-dest output').textContent));
    assert.equal(await out.textContent(), 'Not sent: the To address "boss@@example" is not an e-mail address: it has more ' +
      'than one "@"');
    assert.equal(await dests.nth(0).locator('.k-field-note.k-msg-error').textContent(),
      'The To address "boss@@example" is not an e-mail address: it has more than one "@"');
    assert.doesNotMatch(await dests.nth(0).textContent(), /mail: |angle-addr/);
    assert.deepEqual(posts, ['/api/v1/updatenotifcfg', '/api/v1/testslack', '/api/v1/updatenotifcfg', '/api/v1/testemail']);
    await page.close();
  });

  await part(t, 'rules', 'a stored address with a comma in its display name is one address: another change saves without retyping it', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/notifications`);
    const doe = '"Doe, Ann" <ann@example.com>';
    const book = { version: 0, rules: [{ enabled: true, sources: ['none-such-*'],
      destinations: [{ email: { to: [doe, 'ops@example.com'], cc: ['(night shift) "Roe, Bo" <bo@example.com>'], prefix: '' } }] }] };
    assert.deepEqual(await page.evaluate((b) => window.Korvane.post('/api/v1/updatenotifcfg', b), book), {});
    await page.reload();
    const dest = page.locator('#k-rules .k-rule .k-dest').nth(0);
    assert.equal(await dest.getByLabel('To', { exact: true }).inputValue(), `${doe}, ops@example.com`);
    // Another field changed, the addresses left as they stand.
    await dest.getByLabel('Subject prefix').fill('[none-such]');
    await page.click('#k-rules-save');
    await page.waitForFunction(() => /Saved|Not saved/.test(document.getElementById('k-rules-status').textContent));
    assert.equal(await page.textContent('#k-rules-status'), 'Saved');
    await page.reload();
    const saved = JSON.parse(await page.textContent('#k-data-notifConfig'));
    assert.deepEqual(saved.rules[0].destinations[0].email,
      { to: [doe, 'ops@example.com'], cc: ['(night shift) "Roe, Bo" <bo@example.com>'], prefix: '[none-such]' });
    // The page reads every address as the server's parser does: the same verdict on each.
    const addresses = ['ops@example.com', 'Ops <ops@example.com>', doe, '<ops@example.com>', 'ops@example.com (pager)',
      '"a@b"@example.com', 'ann@[192.0.2.1]', 'Ops: ops@example.com;', 'J\u00fcrgen <j@example.com>', '"Doe, Ann <ann@example.com>',
      'boss@@example', 'not an address', 'ops@', '@example.com', 'Ann <ann>', 'Ann <ann@example.com', 'a@b c@d',
      'Ops: a@example.com, b@example.com;', 'ops..x@example.com', '(unclosed ops@example.com', 'ops@example.com>'];
    for (const a of addresses) {
      const pageTakes = await page.evaluate((x) => window.Korvane.mailAddressProblem(x) === null, a);
      const reply = await page.evaluate((x) => window.Korvane.post('/api/v1/updatenotifcfg', { version: 0, rules: [
        { enabled: true, sources: ['none-such-*'], destinations: [{ email: { to: [x], cc: [], prefix: '' } }] }] }), a);
      assert.equal(pageTakes, JSON.stringify(reply) === '{}', `${a}: the page ${pageTakes ? 'takes' : 'refuses'} it, the server answered ${JSON.stringify(reply)}`);
    }
    // A list splits only at commas outside quotes, comments, "<...>", "[...]" and groups.
    assert.deepEqual(await page.evaluate(() => window.Korvane.splitAddresses(
      '"Doe, Ann" <ann@example.com>, b@x; (a, b) c@y\n<d,e@z>, f@[1,2], G: g@x, h@x;, ,')),
    ['"Doe, Ann" <ann@example.com>', 'b@x', '(a, b) c@y', '<d,e@z>', 'f@[1,2]', 'G: g@x, h@x;']);
    // The book is left empty again.
    assert.deepEqual(await page.evaluate(() => window.Korvane.post('/api/v1/updatenotifcfg', { version: 0, rules: [] })), {});
    await page.close();
  });

  await part(t, 'rules', 'an e-mail test refused for want of a mail server says so in its own line, and marks no address', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/notifications`);
    await page.click('#k-rule-add');
    const rule = page.locator('#k-rules .k-rule').nth(0);
    await rule.locator('button:has-text("Add a destination")').click();
    const dest = rule.locator('.k-dest').nth(0);
    await dest.locator('select.k-dest-kind').selectOption('email');
    await dest.getByLabel('To', { exact: true }).fill('ops@example.com');
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/testemail'),
      dest.locator('button:has-text("Send a test")').click()]);
    const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
    assert.match(why, /^no mail server is set in server\.cfg/);
    const out = dest.locator('output.k-form-status');
    await page.waitForFunction(() => /Not sent/.test(document.querySelector('#k-rules .k-dest output').textContent));
    assert.equal(await out.textContent(), `Not sent: ${why}`);
    assert.match(await out.getAttribute('class'), /k-msg-error/);
    // The addresses are good: neither is marked, and no note stands beside them.
    assert.equal(await dest.locator('[aria-invalid="true"]').count(), 0);
    assert.equal(await dest.locator('.k-field-note.k-msg-error:visible').count(), 0);
    await shoot(page, 'notifications-no-mail-server');
    // A reason about an address still stands beside it.
    await dest.getByLabel('Cc').fill('boss@@example');
    await page.evaluate(() => { window.Korvane.mailAddressProblem = () => null; });
    await Promise.all([page.waitForResponse('**/api/v1/testemail'), dest.locator('button:has-text("Send a test")').click()]);
    await page.waitForFunction(() => /Cc address/.test(document.querySelector('#k-rules .k-dest output').textContent));
    assert.equal(await dest.getByLabel('Cc').getAttribute('aria-invalid'), 'true');
    assert.equal(await dest.locator('[aria-invalid="true"]').count(), 1);
    await page.close();
  });

  await part(t, 'rules', 'the rules saved from a page loaded before another change are not saved over it: said, with a reload', async () => {
    const mail = (to) => ({ email: { to: [to], cc: [], prefix: '' } });
    const book = { version: 0, rules: [
      { enabled: true, sources: ['web-*'], destinations: [mail('web@example.com')] },
      { enabled: false, sources: ['db-*', 'cache-?'], destinations: [mail('db@example.com'), { pushbullet: { prefix: '[db]' } }] }] };
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', book)).reply, {});
    const storedBook = async () => JSON.parse(/id="k-data-notifConfig">([^<]*)</.exec(
      await (await fetch(`${fleet.base}/notifications`)).text())[1]);
    const first = await newPage();
    const second = await newPage();
    const posts = watchPosts(second);
    await first.goto(`${fleet.base}/notifications`);
    await second.goto(`${fleet.base}/notifications`);
    const save = async (page) => {
      await page.click('#k-rules-save');
      await page.waitForFunction(() => /^(Saved|Not saved)/.test(document.getElementById('k-rules-status').textContent));
      return page.textContent('#k-rules-status');
    };
    // The first tab deletes the second rule.
    await first.locator('#k-rules .k-rule').nth(1).locator('button:has-text("Delete rule")').click();
    assert.equal(await save(first), 'Saved');
    // The second, loaded before, changes the first rule's prefix: not saved, said, with a reload.
    const prefix = second.locator('#k-rules .k-rule').nth(0).getByLabel('Subject prefix');
    await prefix.fill('[web]');
    assert.equal(await save(second), 'Not saved: another change to the rules was saved since this page was loaded (in ' +
      'another tab or by someone else), and saving now would undo it. Reload the page to see it, then make your change ' +
      'again. Reload the page');
    assert.deepEqual(posts, []);
    await shoot(second, 'notifications-stale');
    // The deleted rule stays deleted.
    assert.deepEqual((await storedBook()).rules, [book.rules[0]]);
    // Reloaded, it shows the book as stored; the change made again is saved, and saved again.
    await Promise.all([second.waitForEvent('load'), second.locator('#k-rules-status button', { hasText: 'Reload the page' }).click()]);
    assert.equal(await second.locator('#k-rules .k-rule').count(), 1);
    await prefix.fill('[web]');
    assert.equal(await save(second), 'Saved');
    assert.equal(await save(second), 'Saved');
    const edited = [{ enabled: true, sources: ['web-*'], destinations: [{ email: { to: ['web@example.com'], cc: [], prefix: '[web]' } }] }];
    assert.deepEqual((await storedBook()).rules, edited);
    // Now the first tab's page is the one behind.
    await first.locator('#k-rules .k-rule').nth(0).locator('button:has-text("Delete rule")').click();
    assert.match(await save(first), /^Not saved: another change to the rules was saved since/);
    assert.deepEqual((await storedBook()).rules, edited);
    assert.deepEqual(posts, ['/api/v1/updatenotifcfg', '/api/v1/updatenotifcfg']);
    await first.close();
    await second.close();
    // The book is left empty again.
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', { version: 0, rules: [] })).reply, {});
  });

  await part(t, 'groups', 'the group editor names every member that is no source before it sends', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/sourcegroups`);
    const form = page.locator('#k-create-sourcegroup');
    const members = form.locator('textarea[data-json="sources"]');
    await form.locator('input[data-json="name"]').fill('web-hosts');
    await members.fill(`ghost\n${HOST}\nnope\nghost`);
    await form.locator('button[type="submit"]').click();
    assert.equal(await form.locator('.k-form-status').textContent(), 'Not sent: no sources are named "ghost" and "nope": ' +
      'a list takes the names of servers and services that have reported');
    assert.equal(await members.getAttribute('aria-invalid'), 'true');
    await members.fill('ghost');
    await form.locator('button[type="submit"]').click();
    assert.match(await form.locator('.k-form-status').textContent(), /^Not sent: no source is named "ghost": /);
    assert.deepEqual(posts, []);
    // Past the page, the server answers its fixed reply.
    const reply = await page.evaluate(() => window.Korvane.post('/api/v1/createsg', { name: 'web-hosts', type: 0,
      sources: ['ghost', 'nope'] }));
    assert.deepEqual(reply, { notfound: true });
    await members.fill(HOST);
    await Promise.all([page.waitForEvent('load'), form.locator('button[type="submit"]').click()]);
    const group = page.locator('.k-group[data-sourcegroup="web-hosts"]');
    await group.waitFor();
    assert.equal(await group.locator('textarea[data-json="defn.sources"]').inputValue(), HOST);
    await page.close();
  });

  await part(t, 'groups', 'the group editor puts the server\'s reason beside its field, marks every member deleted since the page was loaded, and says a deleted group is gone', async () => {
    // A second source to lose, by datagram as any sender may.
    await fleet.sendSample('spare.test', 'sys.os.loadavg', Math.floor(Date.now() / 1000), 1);
    await fleet.waitFor('the source spare.test', async () =>
      ((await fleet.api('/api/v1/getsrcnames')).servers || []).includes('spare.test'), 60000);
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/sourcegroups`);
    // Two sources deleted after the page was loaded: the page still takes them for sources.
    for (const name of ['gap.test', 'spare.test']) {
      assert.deepEqual((await apiPost('/api/v1/deleteserver', { name })).reply, {});
    }
    const group = page.locator('.k-group[data-sourcegroup="web-hosts"]');
    const members = group.locator('textarea[data-json="defn.sources"]');
    const status = group.locator('form.k-form .k-form-status');
    await members.fill(`${HOST}\ngap.test\nspare.test`);
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/updatesg'),
      group.locator('form.k-form button[type="submit"]').click()]);
    assert.deepEqual(await resp.json(), { notfound: true });
    const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
    // Every one of them is named, not only the first.
    assert.match(why, /^the members "gap\.test" and "spare\.test" are no sources the server knows/);
    await page.waitForFunction(() => document.querySelector('.k-group[data-sourcegroup="web-hosts"] textarea')
      .getAttribute('aria-invalid') === 'true');
    assert.equal(await group.locator('textarea + .k-field-note').textContent(), noteOf(why));
    // Marked in the list: the first one's line is selected.
    assert.equal(await members.evaluate((t) => t.value.slice(t.selectionStart, t.selectionEnd)), 'gap.test');
    await shoot(page, 'manage-sourcegroups-server-reason');
    // Known as none from then on: the page names them itself, and sends nothing.
    await group.locator('form.k-form button[type="submit"]').click();
    assert.match(await status.textContent(), /^Not sent: no sources are named "gap\.test" and "spare\.test": /);
    assert.equal(await members.evaluate((t) => t.value.slice(t.selectionStart, t.selectionEnd)), 'gap.test');
    assert.deepEqual(posts, ['/api/v1/updatesg']);

    // A pattern that does not compile: beside the pattern.
    const form = page.locator('#k-create-sourcegroup');
    await form.locator('input[data-json="name"]').fill('bad-pattern');
    await form.locator('select[data-json="type"]').selectOption('2');
    const pattern = form.locator('input[data-json="regex"]');
    await pattern.fill('web-((');
    await Promise.all([page.waitForResponse('**/api/v1/createsg'), form.locator('button[type="submit"]').click()]);
    await page.waitForFunction(() => document.querySelector('#k-create-sourcegroup input[data-json="regex"]')
      .getAttribute('aria-invalid') === 'true');
    assert.match(await form.locator('input[data-json="regex"] + .k-field-note').textContent(), /web-\(\(/);
    // Edited, the note goes.
    await pattern.fill('web-.*');
    assert.equal(await pattern.getAttribute('aria-invalid'), null);

    // A list group deleted after the page was loaded: the server's words say so, and no field is marked.
    assert.deepEqual((await apiPost('/api/v1/createsg', { name: 'doomed', type: 0, sources: [HOST] })).reply, {});
    await page.reload();
    assert.deepEqual((await apiPost('/api/v1/deletesg', { name: 'doomed' })).reply, {});
    const doomed = page.locator('.k-group[data-sourcegroup="doomed"]');
    const [gone] = await Promise.all([page.waitForResponse('**/api/v1/updatesg'),
      doomed.locator('form.k-form button[type="submit"]').click()]);
    const goneWhy = decodeURIComponent(gone.headers()['x-korvane-reason'] || '');
    assert.match(goneWhy, /^there is no source group "doomed" \(any more\): it was deleted or renamed since the page was loaded/);
    await page.waitForFunction(() => /doomed/.test(document.querySelector('.k-group[data-sourcegroup="doomed"] .k-form-status')
      .textContent));
    assert.equal(await doomed.locator('form.k-form .k-form-status').textContent(), `Not found: ${goneWhy}`);
    assert.equal(await doomed.locator('[aria-invalid="true"]').count(), 0);
    await page.close();
  });

  await part(t, 'groups', 'a source group saved from a page loaded before another change is not saved over it: said, with a reload', async () => {
    assert.deepEqual((await apiPost('/api/v1/createsg', { name: 'stale-group', type: 2, regex: '^web-' })).reply, {});
    const storedGroup = async () => JSON.parse(/id="k-data-sourcegroups">([^<]*)</.exec(
      await (await fetch(`${fleet.base}/manage/sourcegroups`)).text())[1]).find((g) => g.name === 'stale-group');
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/sourcegroups`);
    const group = page.locator('.k-group[data-sourcegroup="stale-group"]');
    const pattern = group.locator('input[data-json="defn.regex"]');
    const status = group.locator('form.k-form .k-form-status');
    const save = async () => {
      await group.locator('form.k-form button[type="submit"]').click();
      await page.waitForFunction(() => /Not saved|refused/.test(
        document.querySelector('.k-group[data-sourcegroup="stale-group"] form.k-form .k-form-status').textContent));
      return status.textContent();
    };
    // In another tab, the pattern set anew; here, another pattern typed: not sent, said, with a reload.
    assert.deepEqual((await apiPost('/api/v1/updatesg', { name: 'stale-group',
      defn: { name: 'stale-group', type: 2, regex: '^db-' } })).reply, {});
    await pattern.fill('^web-[0-9]+');
    assert.equal(await save(), 'Not saved: another change to the source group was saved since this page was loaded (in ' +
      'another tab or by someone else), and saving now would undo it. Reload the page to see it, then make your change ' +
      'again. Reload the page');
    assert.deepEqual(posts, []);
    assert.equal((await storedGroup()).regex, '^db-');
    await shoot(page, 'manage-sourcegroups-stale');
    // Reloaded, the page shows it; the change made again is saved.
    await Promise.all([page.waitForEvent('load'), status.locator('button', { hasText: 'Reload the page' }).click()]);
    assert.equal(await pattern.inputValue(), '^db-');
    await pattern.fill('^web-[0-9]+');
    await Promise.all([page.waitForEvent('load'), group.locator('form.k-form button[type="submit"]').click()]);
    assert.equal(await pattern.inputValue(), '^web-[0-9]+');
    assert.equal((await storedGroup()).regex, '^web-[0-9]+');
    // A list group saved as it stands: no false "changed since".
    const list = page.locator('.k-group[data-sourcegroup="web-hosts"]');
    await Promise.all([page.waitForEvent('load'), list.locator('form.k-form button[type="submit"]').click()]);
    assert.deepEqual(posts, ['/api/v1/updatesg', '/api/v1/updatesg']);
    await page.close();
    assert.deepEqual((await apiPost('/api/v1/deletesg', { name: 'stale-group' })).reply, {});
  });

  await part(t, 'groups', 'the AWS form says which region each number is, and takes the least one, region 0', async () => {
    const page = await newPage();
    let sent = null;
    // Caught before the server: an AWS group would be fetched from outside this machine.
    await page.route('**/api/v1/createsg', async (route) => {
      sent = JSON.parse(route.request().postData());
      await route.fulfill({ contentType: 'application/json', body: '{"error":"caught by the test"}' });
    });
    await page.goto(`${fleet.base}/manage/sourcegroups`);
    const form = page.locator('#k-create-sourcegroup');
    await form.locator('input[data-json="name"]').fill('aws-zero');
    await form.locator('select[data-json="type"]').selectOption('3');
    const region = form.locator('input[data-json="region"]');
    // The numbers stand under the field before anything is sent, as the server's reason lists them.
    const hint = 'A number: 0 us-east-1, 1 us-west-1, 2 us-west-2, 3 eu-west-1, 4 eu-central-1, 5 ap-southeast-1, ' +
      '6 ap-southeast-2, 7 ap-northeast-1, 8 sa-east-1, 9 us-gov-west-1';
    const note = form.locator('input[data-json="region"] + .k-field-note');
    assert.equal(await note.textContent(), hint);
    assert.ok(await note.isVisible());
    assert.equal(await region.getAttribute('aria-describedby'), await note.getAttribute('id'));
    await shoot(page, 'manage-sourcegroups-aws');
    await form.locator('input[data-json="accessKeyId"]').fill('AKID');
    await form.locator('input[data-json="secretAccessKey"]').fill('AWS-KEY');
    await form.locator('textarea[data-json="tags"]').fill('role=web');
    for (const [typed, want] of [['0', 0], ['9', 9]]) {
      sent = null;
      await region.fill(typed);
      await form.locator('button[type="submit"]').click();
      await page.waitForFunction(() => /caught by the test|Not sent/.test(
        document.querySelector('#k-create-sourcegroup .k-form-status').textContent));
      assert.match(await form.locator('.k-form-status').textContent(), /caught by the test/, typed);
      assert.equal(sent && sent.region, want, typed);
      assert.equal(await region.getAttribute('aria-invalid'), null, typed);
    }
    // Refused, the field says why; mended, the numbers stand there again.
    await region.fill('-1');
    await form.locator('button[type="submit"]').click();
    assert.equal(await region.getAttribute('aria-invalid'), 'true');
    assert.equal(await note.textContent(), 'The least number this takes is 0');
    await region.fill('0');
    assert.equal(await region.getAttribute('aria-invalid'), null);
    assert.equal(await note.textContent(), hint);
    await page.close();
  });

  await part(t, 'groups', 'a group whose stored pattern the server refuses says why on its page, in the list, beside its pattern in the editor and on every graph of it', async () => {
    // Stored as an older server or a hand edit leaves it: a back-reference, which the check refuses.
    assert.deepEqual((await apiPost('/api/v1/createsg', { name: 'stored-rx', type: 2, regex: '^web' })).reply, {});
    // One of its graphs on a dashboard of its own, drawn while the pattern is taken.
    const { dashid: boardId } = (await apiPost('/api/v1/createdash', { name: 'rx-board' })).reply;
    assert.ok(boardId > 0);
    let groupGraphs = [];
    await fleet.waitFor('the graphs of the group', async () => {
      groupGraphs = (await fleet.api('/api/v1/getgraphs', { dash: 'stored-rx' })).graphs || [];
      return groupGraphs.length > 0;
    }, 60000);
    const copied = await apiPost('/api/v1/addgraph', { graph: groupGraphs[0], source: 'stored-rx', destdash: 'rx-board' });
    const graphId = copied.reply.graphid;
    assert.ok(graphId > 0, JSON.stringify(copied));
    fleet.sql("UPDATE sourcegroup SET config='(a)\\1' WHERE name='stored-rx'");
    const read = await fetch(`${fleet.base}/api/v1/getsgmetrics?data=` +
      encodeURIComponent(JSON.stringify({ sourcegroup: 'stored-rx' })));
    assert.deepEqual(await read.json(), { error: 'database error' });
    const why = decodeURIComponent(read.headers.get('x-korvane-reason') || '');
    const said = /: the pattern is refused: (.+); edit the pattern of the source group "stored-rx"/.exec(why);
    assert.ok(said, why);
    const words = said[1];
    assert.match(words, /back-reference/);

    const page = await newPage();
    // A graph of the group, on its page and on the dashboard holding it: the server's words, not its fixed reply.
    for (const p of [`/graph/${graphId}`, `/dash/${boardId}`]) {
      await page.goto(fleet.base + p);
      const plot = p.startsWith('/graph/') ? '#k-graph-plot' : '#k-graphs .k-graph-plot';
      assert.deepEqual((await plotStates(page, plot)).map((x) => x.state), ['error'], p);
      const said = await page.locator(`${plot} .k-graph-error`).textContent();
      // (The reason as the header carries it: cut, where long, after its first 256 bytes.)
      assert.match(said, /^Cannot draw this graph: the samples of ".+" could not be read: the pattern is refused: /, p);
      assert.ok(said.includes(`: the pattern is refused: ${words}; edit the pattern of the source group "stored-rx"`),
        `${p}: ${said}`);
    }
    await shoot(page, 'dashboard-pattern-refused');

    // The group's page names it, and leads to its form in the editor.
    await page.goto(`${fleet.base}/sourcegroup/stored-rx`);
    assert.equal(await page.locator('#k-pattern-refused').textContent(),
      `The pattern of the source group stored-rx, (a)\\1, is refused: ${words}.`);
    assert.match(await page.locator('#k-page-title').textContent(), /^Source Groups\s+stored-rx$/);
    await shoot(page, 'sourcegroup-pattern-refused');
    await Promise.all([page.waitForURL('**/manage/sourcegroups#k-sg-stored-rx'), page.click('#k-group-form-link')]);
    const form = page.locator('#k-sg-stored-rx');
    assert.equal(await form.locator('input[data-json="defn.regex"]').inputValue(), '(a)\\1');
    assert.ok(await form.locator('input[data-json="defn.regex"]').isVisible());
    const formTop = await form.evaluate((f) => f.getBoundingClientRect().top);
    assert.ok(formTop >= 52 && formTop < 400, `the form stands ${formTop} px from the top of the view`);

    await page.goto(`${fleet.base}/sourcegroups`);
    assert.equal(await page.locator('tr[data-source-group="stored-rx"] [data-pattern-refused]').textContent(),
      `Its pattern is refused: ${words}. Edit it on Manage source groups.`);
    assert.equal(await page.locator('[data-pattern-refused]').count(), 1);

    await page.goto(`${fleet.base}/manage/sourcegroups`);
    const group = page.locator('.k-group[data-sourcegroup="stored-rx"]');
    const note = group.locator('[data-pattern-refused]');
    assert.ok(await note.isVisible());
    assert.ok((await note.textContent()).startsWith(`This pattern is refused: ${words}. `), await note.textContent());
    assert.equal(await page.locator('[data-pattern-refused]').count(), 1);
    await shoot(page, 'manage-sourcegroups-pattern-refused');

    // A refused pattern as long as one may be stored wraps on every page that shows it, on a desktop and a phone.
    // (Letters alone: nothing in it where a line may break.)
    fleet.sql(`UPDATE sourcegroup SET config='(a)\\1${'web'.repeat(800)}' WHERE name='stored-rx'`);
    for (const [size, vp] of Object.entries(WIDTHS)) {
      await page.setViewportSize(vp);
      for (const p of ['/sourcegroup/stored-rx', '/sourcegroups', '/manage/sourcegroups', `/graph/${graphId}`,
        `/dash/${boardId}`]) {
        await page.goto(fleet.base + p);
        await page.waitForLoadState('networkidle');
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= vp.width, `${p} is ${wide} px wide at ${vp.width} px`);
      }
    }
    await page.setViewportSize(WIDTHS.desktop);
    await page.goto(`${fleet.base}/sourcegroup/stored-rx`);
    await shoot(page, 'sourcegroup-long-pattern-refused');
    await page.goto(`${fleet.base}/manage/sourcegroups`);
    // Mended in the editor: the words go.
    await group.locator('input[data-json="defn.regex"]').fill('^web');
    await Promise.all([page.waitForEvent('load'), group.locator('form.k-form button[type="submit"]').click()]);
    assert.equal(await page.locator('[data-pattern-refused]').count(), 0);
    assert.deepEqual((await apiPost('/api/v1/deletesg', { name: 'stored-rx' })).reply, {});
    assert.deepEqual((await apiPost('/api/v1/rmdash', { id: boardId })).reply, {});
    await page.close();
  });

  await part(t, 'settings', 'System Settings puts the server\'s reason beside the entry and field it names', async () => {
    const page = await newPage();
    // One stored room, then a new one whose token is left as the mask of a stored one.
    assert.deepEqual((await apiPost('/api/v1/updatehc', { entries: [{ room: 'ops', token: 'T-SECRET', server: '' }] })).reply, {});
    await page.goto(`${fleet.base}/settings`);
    const hc = page.locator('#k-form-hipchat');
    await page.fill('#k-hc-new-room', 'night');
    await page.fill('#k-hc-new-token', '****');
    for (const removeStored of [false, true]) {
      // (Removed, the stored room is sent no more: the new one is the first entry sent.)
      if (removeStored) await hc.locator('fieldset[data-json-item="entries.0"] input.k-remove').check();
      const [resp] = await Promise.all([page.waitForResponse('**/api/v1/updatehc'), hc.locator('button[type="submit"]').click()]);
      assert.deepEqual(await resp.json(), { error: 'bad input' });
      const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
      assert.match(why, /"night"/, why);
      await page.waitForFunction(() => document.getElementById('k-hc-new-token').getAttribute('aria-invalid') === 'true');
      assert.equal(await page.textContent('#k-hc-new-token + .k-field-note'), noteOf(why));
      assert.equal(await page.locator('#k-form-hipchat [aria-invalid="true"]').count(), 1, `${removeStored}`);
      assert.equal(await hc.locator('.k-form-status').textContent(), `The server refused it: ${why}`);
    }
    await shoot(page, 'settings-server-reason');
    // Typed again, the note goes.
    await page.fill('#k-hc-new-token', 'T-NIGHT');
    assert.equal(await page.getAttribute('#k-hc-new-token', 'aria-invalid'), null);
    // A test of the stored room under another name (no request leaves this machine: its "****" stands for
    // no token there): beside the token of that entry.
    await hc.locator('fieldset[data-json-item="entries.0"] input.k-remove').uncheck();
    await page.fill('#k-hc-0-room', 'ops2');
    const [test] = await Promise.all([page.waitForResponse('**/api/v1/testhc'),
      hc.locator('fieldset[data-json-item="entries.0"] button.k-apitest').click()]);
    assert.deepEqual(await test.json(), { result: 'bad input' });
    const testWhy = decodeURIComponent(test.headers()['x-korvane-reason'] || '');
    assert.match(testWhy, /"ops2"/);
    await page.waitForFunction(() => document.getElementById('k-hc-0-token').getAttribute('aria-invalid') === 'true');
    assert.equal(await page.textContent('#k-hc-0-token + .k-field-note'), noteOf(testWhy));
    assert.equal(await page.locator('#k-form-hipchat [aria-invalid="true"]').count(), 1);
    // A webhook URL the server does not take, and a service key left as the mask of none.
    await page.fill('#k-wh-new-name', 'hook-1');
    await page.fill('#k-wh-new-url', 'ftp://127.0.0.1/x');
    await Promise.all([page.waitForResponse('**/api/v1/updatewebhook'), page.click('#k-form-webhook button[type="submit"]')]);
    await page.waitForFunction(() => document.getElementById('k-wh-new-url').getAttribute('aria-invalid') === 'true');
    assert.equal(await page.getAttribute('#k-wh-new-name', 'aria-invalid'), null);
    await page.fill('#k-pd-key', '****');
    await Promise.all([page.waitForResponse('**/api/v1/updatepd'), page.click('#k-form-pagerduty button[type="submit"]')]);
    await page.waitForFunction(() => document.getElementById('k-pd-key').getAttribute('aria-invalid') === 'true');
    assert.doesNotMatch(await page.content(), /T-SECRET/);
    // The rooms are left as they were: none.
    assert.deepEqual((await apiPost('/api/v1/updatehc', { entries: [] })).reply, {});
    await page.close();
  });

  await part(t, 'settings', 'a reason that names an entry by its number stands beside that entry, not the next one', async () => {
    assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [
      { channel: '#a', url: 'http://127.0.0.1:9/hook-a' }, { channel: '#b', url: 'http://127.0.0.1:9/hook-b' }] })).reply, {});
    const page = await newPage();
    await page.goto(`${fleet.base}/settings`);
    const slack = page.locator('#k-form-slack');
    // [what is typed, the reason, the one field marked]
    const cases = [
      // Named only by its number: the new entry, the third.
      [[['#k-slack-new-url', 'http://127.0.0.1:9/hook-c']], /^Slack entry 3: a channel is needed$/, '#k-slack-new-channel'],
      // Named by number and name, with an entry after it: the second.
      [[['#k-slack-1-channel', '#b2'], ['#k-slack-new-channel', '#c']], /^Slack channel "#b2" \(entry 2\): the incoming webhook URL/,
        '#k-slack-1-url'],
    ];
    const got = [];
    try {
      for (const [typed, reason] of cases) {
        for (const [sel, text] of typed) await page.fill(sel, text);
        const [resp] = await Promise.all([page.waitForResponse('**/api/v1/updateslack'),
          slack.locator('button[type="submit"]').click()]);
        assert.deepEqual(await resp.json(), { error: 'bad input' });
        const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
        assert.match(why, reason);
        await page.waitForFunction(() => document.querySelector('#k-form-slack [aria-invalid="true"]'));
        const marked = await slack.locator('[aria-invalid="true"]').evaluateAll((els) => els.map((e) => `#${e.id}`));
        got.push([why, marked, marked.length === 1 ? await page.textContent(`${marked[0]} + .k-field-note`) : null]);
      }
    } finally {
      await page.close();
      assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [] })).reply, {});
    }
    assert.deepEqual(got.map((g) => g.slice(1)), got.map((g, i) => [[cases[i][2]], noteOf(g[0])]));
  });

  await part(t, 'settings', 'a notifier\'s settings saved from a page loaded before another change are not saved over it: said, with a reload', async () => {
    const stored = async (form) => {
      const html = await (await fetch(`${fleet.base}/settings`)).text();
      return Array.from(html.matchAll(new RegExp(`id="k-${form}-\\d+-[a-z]+" type="[a-z]+" value="([^"]*)"`, 'g')), (m) => m[1]);
    };
    const book = async () => JSON.parse(/id="k-data-notifConfig">([^<]*)</.exec(
      await (await fetch(`${fleet.base}/notifications`)).text())[1]);
    const first = await newPage();
    const second = await newPage();
    const posts = watchPosts(second);
    await first.goto(`${fleet.base}/settings`);
    await second.goto(`${fleet.base}/settings`);
    // In the first tab: a Slack channel added; then a rule that sends to it.
    await first.fill('#k-slack-new-channel', '#ops');
    await first.fill('#k-slack-new-url', 'http://127.0.0.1:9/hook-ops');
    await Promise.all([first.waitForEvent('load'), first.click('#k-form-slack button[type="submit"]')]);
    assert.equal(await first.inputValue('#k-slack-0-channel'), '#ops');
    const rule = { enabled: true, sources: ['none-such-*'], destinations: [{ slack: { name: '#ops', prefix: '' } }] };
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', { version: 0, rules: [rule] })).reply, {});
    // In the second tab, loaded before: another channel added and saved. Not sent: said, with a reload.
    await second.fill('#k-slack-new-channel', '#dev');
    await second.fill('#k-slack-new-url', 'http://127.0.0.1:9/hook-dev');
    await second.click('#k-form-slack button[type="submit"]');
    const out = second.locator('#k-form-slack output.k-form-status');
    await second.waitForFunction(() => /Not saved/.test(document.querySelector('#k-form-slack output').textContent));
    assert.equal(await out.textContent(), 'Not saved: another change to the Slack channels was saved since this page was ' +
      'loaded (in another tab or by someone else), and saving now would undo it. Reload the page to see it, then make ' +
      'your change again. Reload the page');
    assert.match(await out.getAttribute('class'), /k-msg-error/);
    assert.deepEqual(posts, []);
    await shoot(second, 'settings-stale');
    // The first tab's change stands: the channel, and the rule that sends to it.
    assert.deepEqual(await stored('slack'), ['#ops', '****']);
    assert.deepEqual((await book()).rules, [rule]);
    // Reloaded, the page shows it; the change made again is saved.
    await Promise.all([second.waitForEvent('load'), out.locator('button', { hasText: 'Reload the page' }).click()]);
    assert.equal(await second.inputValue('#k-slack-0-channel'), '#ops');
    await second.fill('#k-slack-new-channel', '#dev');
    await second.fill('#k-slack-new-url', 'http://127.0.0.1:9/hook-dev');
    await Promise.all([second.waitForEvent('load'), second.click('#k-form-slack button[type="submit"]')]);
    assert.deepEqual(await stored('slack'), ['#ops', '****', '#dev', '****']);
    assert.deepEqual((await book()).rules, [rule]);

    // A form that stays on the page: saved, what it saved is its record (the key as the server shows it, "****"),
    // so it saves again; a change made elsewhere since is said.
    const pdOut = second.locator('#k-form-pagerduty output.k-form-status');
    for (const key of ['PD-KEY', '****']) {
      await second.fill('#k-pd-key', key);
      await second.click('#k-form-pagerduty button[type="submit"]');
      await second.waitForFunction(() => /Saved|Not saved|refused/.test(document.querySelector('#k-form-pagerduty output').textContent));
      assert.equal(await pdOut.textContent(), 'Saved', key);
    }
    assert.deepEqual((await apiPost('/api/v1/updatepd', { servicekey: '' })).reply, {});
    await second.fill('#k-pd-key', 'PD-OTHER');
    await second.click('#k-form-pagerduty button[type="submit"]');
    await second.waitForFunction(() => /Not saved/.test(document.querySelector('#k-form-pagerduty output').textContent));
    assert.match(await pdOut.textContent(), /^Not saved: another change to the PagerDuty settings was saved since/);
    assert.equal(/value="([^"]*)" data-json="servicekey"/.exec(await (await fetch(`${fleet.base}/settings`)).text())[1], '');
    assert.deepEqual(posts.filter((p) => p === '/api/v1/updatepd').length, 2);
    await first.close();
    await second.close();
    // As they were: no channel, no rule.
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', { version: 0, rules: [] })).reply, {});
    assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [] })).reply, {});
  });

  await part(t, 'settings', 'a notifier\'s settings whose stored record cannot be read again are not saved unchecked', async () => {
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/settings`);
    const out = page.locator('#k-form-pagerduty output.k-form-status');
    // [how the page read again is answered, what the words say of it]
    const cases = [
      [(route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'broken' }), 'the server answered 500'],
      [(route) => route.abort(), /^the server is not reachable \(/],
      [async (route) => route.fulfill({ response: await route.fetch({ url: `${fleet.base}/notifications` }) }),
        'the server answered with another page ("notifications")'],
      [async (route) => {
        const resp = await route.fetch();
        await route.fulfill({ response: resp, body: (await resp.text()).replace('id="k-form-pagerduty"', 'id="k-form-none"') });
      }, 'the page read again has no such form'],
    ];
    for (const [answer, words] of cases) {
      await page.route('**/settings', answer);
      await out.evaluate((el) => { el.textContent = ''; });
      await page.fill('#k-pd-key', 'PD-UNCHECKED');
      await page.click('#k-form-pagerduty button[type="submit"]');
      await page.waitForFunction(() => /^(Saved|Not saved)|refused/.test(document.querySelector('#k-form-pagerduty output').textContent));
      const said = await out.textContent();
      const lead = 'Not saved: the PagerDuty settings stored now could not be read, to see whether another change was saved ' +
        'since this page was loaded: ';
      assert.ok(said.startsWith(lead), said);
      if (typeof words === 'string') assert.equal(said.slice(lead.length), words);
      else assert.match(said.slice(lead.length), words);
      await page.unroute('**/settings');
    }
    assert.deepEqual(posts, []);
    assert.equal(/value="([^"]*)" data-json="servicekey"/.exec(await (await fetch(`${fleet.base}/settings`)).text())[1], '');
    await page.close();
    expectedConsoleErrors(/\/settings: Failed to load resource: (the server responded with a status of 500|net::ERR_FAILED)/);
  });

  await part(t, 'settings', 'a Slack channel or HipChat room removed on System Settings since the rules page was loaded is named, also after the reload', async () => {
    assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [{ channel: '#ops', url: 'http://127.0.0.1:9/hook-ops' },
      { channel: '#dev', url: 'http://127.0.0.1:9/hook-dev' }] })).reply, {});
    assert.deepEqual((await apiPost('/api/v1/updatehc', { entries: [{ room: 'ops-room', token: 'T-ROOM', server: '' }] })).reply, {});
    const mail = { email: { to: ['web@example.com'], cc: [], prefix: '' } };
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', { version: 0, rules: [
      { enabled: true, sources: ['web-*'], destinations: [{ slack: { name: '#ops', prefix: '' } }, mail] },
      { enabled: true, sources: ['db-*'], destinations: [{ hipchat: { name: 'ops-room', prefix: '' } }] }] })).reply, {});
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/notifications`);
    // On System Settings in another tab: the channel and the room removed, and the rules pruned with them.
    assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [{ channel: '#dev', url: '****' }] })).reply, {});
    assert.deepEqual((await apiPost('/api/v1/updatehc', { entries: [] })).reply, {});
    await page.click('#k-rules-save');
    await page.waitForFunction(() => /^Not saved/.test(document.getElementById('k-rules-status').textContent));
    const gone = (numbered) => `the Slack channel "#ops" was removed on System Settings, and with it the destination that ` +
      `sent to it (rule 1, destination 1${numbered}); the HipChat room "ops-room" was removed on System Settings, and with ` +
      `it the destination that sent to it (rule 2, destination 1${numbered}), and rule 2, which had no other destination.`;
    assert.equal(await page.textContent('#k-rules-status'), 'Not saved: another change to the rules was saved since this ' +
      'page was loaded (in another tab or by someone else), and saving now would undo it. Since then ' + gone('') +
      ' Reload the page to see it, then make your change again. Reload the page');
    assert.deepEqual(posts, []);
    await shoot(page, 'notifications-pruned');
    // Reloaded, the page says it again over the rules as stored, where the page was scrolled to (on a phone, far down).
    await page.setViewportSize(WIDTHS.phone);
    await Promise.all([page.waitForEvent('load'), page.locator('#k-rules-status button', { hasText: 'Reload the page' }).click()]);
    const said = 'Reloaded with the rules as stored now: ' + gone(', as numbered before the reload');
    assert.equal(await page.textContent('#k-messages'), said);
    await noticeInViewAfterReload(page, 'the rules page');
    await page.screenshot({ path: path.join(ARTIFACTS, 'notifications-pruned-reloaded-phone.png') });
    await dismissNotice(page, 'the rules page');
    await page.setViewportSize(WIDTHS.desktop);
    assert.equal(await page.locator('#k-rules .k-rule').count(), 1);
    assert.equal(await page.locator('#k-rules .k-dest').count(), 1);
    await page.close();
    // As they were: no rule, no channel, no room.
    assert.deepEqual((await apiPost('/api/v1/updatenotifcfg', { version: 0, rules: [] })).reply, {});
    assert.deepEqual((await apiPost('/api/v1/updateslack', { entries: [] })).reply, {});
  });

  await part(t, 'services', 'saving a service deleted since the page was loaded says that it is gone, not "database error"', async () => {
    const page = await newPage();
    const config = JSON.stringify({ address: '127.0.0.1:1' });
    assert.deepEqual((await apiPost('/api/v1/createservice', { name: 'doomed-svc', type: 1, config })).reply, {});
    await page.goto(`${fleet.base}/manage/services`);
    assert.deepEqual((await apiPost('/api/v1/deleteservice', { name: 'doomed-svc' })).reply, {});
    const card = page.locator('.k-service[data-service="doomed-svc"]');
    const [resp] = await Promise.all([page.waitForResponse('**/api/v1/updateservice'),
      card.locator('.k-service-form button[type="submit"]').click()]);
    assert.deepEqual(await resp.json(), { error: 'database error' });
    const why = decodeURIComponent(resp.headers()['x-korvane-reason'] || '');
    assert.match(why, /^there is no service "doomed-svc" any more: it was deleted or renamed since the page was loaded/);
    await page.waitForFunction(() => /doomed-svc/.test(document.querySelector('.k-service[data-service="doomed-svc"] ' +
      '.k-service-form .k-form-status').textContent));
    // Said as it is, without the reply's "database error".
    assert.equal(await card.locator('.k-service-form .k-form-status').textContent(), `The server refused it: ${why}`);
    assert.equal(await card.locator('[aria-invalid="true"]').count(), 0);
    await page.close();
  });

  await part(t, 'services', 'a service saved from a page loaded before another change is not saved over it: said, with a reload', async () => {
    const config = (address) => JSON.stringify({ address });
    assert.deepEqual((await apiPost('/api/v1/createservice', { name: 'stale-svc', type: 1, config: config('127.0.0.1:1') })).reply, {});
    const storedAddress = async () => JSON.parse(((await fleet.api('/api/v1/getservices')).services || [])
      .find((x) => x.name === 'stale-svc').config).address;
    const page = await newPage();
    const posts = watchPosts(page);
    await page.goto(`${fleet.base}/manage/services`);
    const card = page.locator('.k-service[data-service="stale-svc"]');
    const address = card.locator('[data-setting="address"]');
    const status = card.locator('.k-service-form .k-form-status');
    // In another tab, the address set anew; here, another one typed: not sent, said, with a reload.
    assert.deepEqual((await apiPost('/api/v1/updateservice', { name: 'stale-svc',
      defn: { name: 'stale-svc', type: 1, config: config('127.0.0.1:2') } })).reply, {});
    await address.fill('127.0.0.1:5');
    await card.locator('.k-service-form button[type="submit"]').click();
    await page.waitForFunction(() => /Not saved/.test(document.querySelector('.k-service[data-service="stale-svc"] ' +
      '.k-service-form .k-form-status').textContent));
    assert.equal(await status.textContent(), 'Not saved: another change to the service was saved since this page was ' +
      'loaded (in another tab or by someone else), and saving now would undo it. Reload the page to see it, then make ' +
      'your change again. Reload the page');
    assert.equal(await card.locator('.k-service-form button[type="submit"]').isDisabled(), false);
    assert.deepEqual(posts, []);
    assert.equal(await storedAddress(), '127.0.0.1:2');
    await shoot(page, 'manage-services-stale');
    // Reloaded, the page shows it; the change made again is saved.
    await Promise.all([page.waitForEvent('load'), status.locator('button', { hasText: 'Reload the page' }).click()]);
    assert.equal(await address.inputValue(), '127.0.0.1:2');
    await address.fill('127.0.0.1:3');
    await Promise.all([page.waitForEvent('load'), card.locator('.k-service-form button[type="submit"]').click()]);
    assert.equal(await address.inputValue(), '127.0.0.1:3');
    assert.equal(await storedAddress(), '127.0.0.1:3');
    assert.deepEqual(posts, ['/api/v1/updateservice']);
    await page.close();
    assert.deepEqual((await apiPost('/api/v1/deleteservice', { name: 'stale-svc' })).reply, {});
  });

  await part(t, 'dashboards', 'every page fits a 390 px screen, and every table shows each column without sideways scrolling', async () => {
    const page = await newPage('phone');
    const paths = ['/', '/alerts', '/sources', '/sourcegroups', '/dashes', '/eventhistory', '/thresholds',
      '/notifications', '/settings', '/oss-licenses.html', '/manage/sourcegroups', '/manage/services',
      new URL(dashUrl).pathname, new URL(graphUrl).pathname];
    for (const p of paths) {
      await page.goto(fleet.base + p);
      await page.waitForLoadState('networkidle');
      const found = await page.evaluate(() => {
        const doc = document.documentElement;
        const out = { page: doc.scrollWidth, screen: doc.clientWidth, outside: [], rows: 0 };
        document.querySelectorAll('table').forEach((t) => {
          out.rows += t.tBodies[0] ? t.tBodies[0].rows.length : 0;
          t.querySelectorAll('tbody td, tbody th').forEach((c) => {
            const r = c.getBoundingClientRect();
            if (r.width > 1 && (r.left < -0.5 || r.right > doc.clientWidth + 0.5)) {
              out.outside.push(`${c.getAttribute('data-label')}: ${Math.round(r.left)}..${Math.round(r.right)}`);
            }
          });
        });
        document.querySelectorAll('.k-table-wrap, .k-graph-plot').forEach((w) => {
          if (w.scrollWidth > w.clientWidth + 1) out.outside.push(`${w.className} scrolls to ${w.scrollWidth}`);
        });
        return out;
      });
      assert.ok(found.page <= found.screen, `${p} is ${found.page} px wide`);
      assert.deepEqual(found.outside, [], p);
      // The tables that were empty at first have rows by now.
      if (['/alerts', '/eventhistory', '/thresholds', '/sources'].includes(p)) assert.ok(found.rows > 0, p);
    }
    // The columns people look for are on the screen, under their names.
    await page.goto(`${fleet.base}/alerts`);
    const breached = page.locator('#k-alerts-table tbody td.k-breached').first();
    assert.equal(await breached.getAttribute('data-label'), 'Breached metrics');
    assert.ok(await breached.isVisible());
    assert.match(await breached.textContent(), /sys\.mem\.used \(critical, above\)/);
    await page.goto(`${fleet.base}/eventhistory`);
    const event = page.locator('#k-history-table tbody td[data-label="Event"]').first();
    assert.ok(await event.isVisible());
    for (const [name, p] of [['alerts', '/alerts'], ['eventhistory', '/eventhistory'], ['thresholds', '/thresholds'],
      ['sources', '/sources'], ['settings', '/settings'], ['notifications', '/notifications']]) {
      await page.goto(fleet.base + p);
      await page.waitForLoadState('networkidle');
      await shoot(page, name);
    }
    await page.close();
  });

  await part(t, 'services', 'the Redis service polls with its password, also after a save that sent the password back as ****', async () => {
    const svc = async () => ((await fleet.api('/api/v1/getservices')).services || []).find((s) => s.name === SERVICE);
    const first = await fleet.waitFor('the first poll of the Redis service', async () => {
      const s = await svc();
      return s && s.lastfetchts ? s : null;
    }, 120000);
    assert.equal(first.lastfetchlog, undefined, `the poll failed: ${first.lastfetchlog}`);

    const page = await newPage();
    await page.goto(`${fleet.base}/manage/services`);
    const card = page.locator(`.k-service[data-service="${SERVICE}"]`);
    assert.match(await card.locator('.k-fetch').textContent(), /: ok$/);
    assert.equal(await card.locator('[data-setting="pass"]').inputValue(), '****');
    await Promise.all([page.waitForEvent('load'), card.locator('.k-service-form button[type="submit"]').click()]);
    const second = await fleet.waitFor('a poll after the save', async () => {
      const s = await svc();
      return s && s.lastfetchts > first.lastfetchts ? s : null;
    }, 120000);
    assert.equal(second.lastfetchlog, undefined, `the poll after the save failed: ${second.lastfetchlog}`);

    // Its dashboard draws Redis's own small values with ticks that read apart.
    let states;
    await fleet.waitFor('the Redis dashboard drawn', async () => {
      const resp = await page.goto(`${fleet.base}/source/${SERVICE}`);
      if (resp.status() !== 200) return false;
      states = await plotStates(page, '#k-graphs .k-graph-plot');
      return states.some((s) => s.title.startsWith('In-memory Items') && s.state === 'drawn');
    }, 120000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(states)}`); });
    const ticks = await page.$$eval('#k-graphs .k-graph-plot[data-y-ticks]', (plots) => plots.map((p) => [
      p.closest('.k-graph').querySelector('.k-graph-title').textContent, JSON.parse(p.getAttribute('data-y-ticks'))]));
    for (const [title, labels] of ticks) assert.deepEqual(duplicates(labels), [], `${title}: ${labels}`);
    await shoot(page, 'redis-dashboard');
    await page.close();
  });

  await t.test('no page logs a console error or opens a dialog', async () => {
    const page = await newPage();
    const paths = ['/', '/alerts', '/sources', '/sourcegroups', '/dashes', '/eventhistory', '/thresholds',
      '/notifications', '/settings', '/oss-licenses.html', '/manage/sourcegroups', '/manage/services'];
    // (The dashboard and the graph editor where this part's cases made them.)
    const made = [dashUrl, graphUrl].filter((u) => u).map((u) => new URL(u).pathname);
    for (const size of Object.keys(WIDTHS)) {
      await page.setViewportSize(WIDTHS[size]);
      for (const p of paths.concat(made)) {
        const resp = await page.goto(fleet.base + p);
        assert.equal(resp.status(), 200, p);
        await page.waitForLoadState('networkidle');
      }
    }
    await page.close();
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(dialogs, []);
  });
});
