// The web interface in a real browser: headless Chromium (Debian's, driven by
// playwright-core) against a real korvane-server fed by a real korvane-agent
// on loopback. Screenshots of the dashboard, the alerts page and the graph
// editor at 1280 and 390 px go to <build>/test-artifacts/pages/.
//
// Usage: node pages_test.js SOURCE_DIR BUILD_DIR
// Exits 77 (ctest: skipped) with a message when Chromium is not installed.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Fleet, sleep } = require('./fleet');

const BUILD_DIR = path.resolve(process.argv[3] || process.argv[2] || 'build');
const CHROMIUM = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: ${CHROMIUM} is not installed (scripts/install-deps.sh installs Debian's chromium)`);
  process.exit(77);
}
const { chromium } = require(path.join(BUILD_DIR, 'web/node_modules/playwright-core'));

const HOST = 'web-1.test';
const EVIL = '<img src=x onerror=alert(1)>';
const ARTIFACTS = path.join(BUILD_DIR, 'test-artifacts/pages');
const WIDTHS = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };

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
  context.on('page', watch);
  // The evil-named source, by datagram as any sender may: three samples.
  const now = Math.floor(Date.now() / 1000);
  for (const ago of [120, 60, 0]) await fleet.sendSample(EVIL, 'sys.os.loadavg', now - ago, 0.5 + ago / 100);
  // Four samples with 7 minutes of silence in the middle (more than the gap
  // threshold of a one-hour range).
  for (const [ago, v] of [[600, 1], [540, 2], [120, 3], [60, 4]]) await fleet.sendSample('gap.test', 'sys.os.loadavg', now - ago, v);
  await fleet.waitFor('the agent host and its dashboard', async () => {
    const names = await fleet.api('/api/v1/getsrcnames');
    const servers = names.servers || [];
    return servers.includes(HOST) && servers.includes(EVIL) && servers.includes('gap.test');
  }, 30000);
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
    if (process.exitCode) console.log(`server log:\n${fleet.log('korvane-server')}`);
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
  }, selector, { timeout: 20000 });
  return page.$$eval(selector, (plots) => plots.map((p) => ({
    title: (p.closest('.k-graph') || document).querySelector('.k-graph-title, h1')?.textContent.trim(),
    state: p.getAttribute('data-state'),
    points: Number(p.getAttribute('data-points')),
  })));
}

async function pagesRendered() {
  const resp = await fetch(`${fleet.base}/sources`);
  return resp.status === 200;
}

test('the drawing module draws every metric of the host from the datapoints API', async () => {
  const page = await newPage();
  await page.goto(`${fleet.base}/ping`);
  await page.addStyleTag({ url: '/js/vendor/uPlot.min.css' });
  for (const js of ['/js/korvane.js', '/js/vendor/uPlot.iife.min.js', '/js/graphs.js']) {
    await page.addScriptTag({ url: js });
  }
  const metrics = (await fleet.api('/api/v1/getsrcmetrics', { source: HOST })).metrics;
  assert.ok(metrics.length > 10, `the agent's metrics: ${metrics}`);
  const gauges = metrics.filter((m) => /^sys\.(os\.loadavg|mem\.used|os\.procs\.)/.test(m));
  // The agent's graphs report may come before the samples of its first pass
  // are stored: wait until every gauge has one.
  await fleet.waitFor('a sample of every gauge', async () => {
    const to = Math.floor(Date.now() / 1000) + 60;
    for (const m of gauges) {
      const q = `source=${encodeURIComponent(HOST)}&metric=${encodeURIComponent(m)}&from=${to - 3600}&to=${to}` +
        '&graphType=0&interval=0';
      const reply = await (await fetch(`${fleet.base}/api/v1/datapoints?${q}`)).json();
      if (!reply.data || reply.data.length === 0) return false;
    }
    return true;
  }, 120000);
  const result = await page.evaluate(async ({ host, gauges }) => {
    const el = document.createElement('div');
    el.style.width = '600px';
    document.body.appendChild(el);
    const graph = { gtype: 0, interval: 0, ptype: 1, name: 'stack', noneg: false,
      metrics: gauges.map((m) => ({ stype: 0, source: host, metric: m, ctype: 0, thresholds: { critub: 1 } })) };
    const ctl = window.Korvane.graphs.draw(el, graph, { metricInfo: {}, range: 3600 });
    await ctl.refresh();
    return { state: el.getAttribute('data-state'), points: Number(el.getAttribute('data-points')),
      canvas: !!el.querySelector('canvas'), legend: el.querySelectorAll('.u-legend .u-series').length };
  }, { host: HOST, gauges });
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
    const ctl = window.Korvane.graphs.draw(el, graph, { range: 3600 });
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

test('the API forms build the JSON the web API expects', async () => {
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
    let bad;
    try { K.formJson(form('<input data-json="n" data-kind="number" value="1x">')); } catch (e) { bad = e.message; }
    return { settings: K.formJson(settings), entry2: K.formJson(settings, true).entries[2],
             allRemoved: K.formJson(allRemoved), bad };
  });
  assert.deepEqual(cases.settings, {
    name: 'web', port: 8080, enabled: true, hosts: ['a', 'b', 'c'],
    tags: [{ key: 'env', value: 'prod' }, { key: 'role', value: 'web' }], type: 3,
    entries: [{ url: 'u0' }, { url: 'u2' }],
  });
  assert.deepEqual(cases.entry2, { url: 'u2' });
  assert.deepEqual(cases.allRemoved, { entries: [] });
  assert.match(cases.bad, /Not a number/);
  await page.close();
});

test('the pages', async (t) => {
  if (!(await pagesRendered())) {
    t.skip('this server renders no pages yet (/sources answers 404)');
    return;
  }

  let dashUrl;
  await t.test('the sources page lists the host, and its link opens its dashboard', async () => {
    const page = await newPage();
    await page.goto(`${fleet.base}/sources`);
    const link = page.locator('a.k-source-link', { hasText: HOST });
    await link.first().waitFor();
    await link.first().click();
    await page.waitForURL(`**/source/${encodeURIComponent(HOST)}`);
    dashUrl = page.url();
    await page.close();
  });

  await t.test('the dashboard draws every graph with data', async () => {
    const page = await newPage();
    // Rates need two samples of a counter: up to one report interval.
    let states;
    await fleet.waitFor('every graph drawn with data', async () => {
      await page.goto(dashUrl);
      states = await plotStates(page, '#k-graphs .k-graph-plot');
      return states.every((s) => s.state === 'drawn' && s.points > 0);
    }, 60000).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(states, null, 1)}`); });
    assert.ok(states.length >= 5, `graphs: ${JSON.stringify(states)}`);
    await shoot(page, 'dashboard');
    await page.close();
  });

  let graphUrl;
  await t.test('a graph edited and saved keeps its change after a reload', async () => {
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

  await t.test('a graph added to a new dashboard is listed and drawn there', async () => {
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

  await t.test('a threshold below the current value puts the graph in alert after an alerter run', async () => {
    const page = await newPage();
    await fleet.waitFor('an alert on the alerts page', async () => {
      await page.goto(`${fleet.base}/alerts`);
      return (await page.locator('#k-alerts-table tbody tr', { hasText: 'Memory Usage (edited)' }).count()) > 0;
    }, 30000);
    await shoot(page, 'alerts');
    // The history entry is the alerter's own doing.
    await fleet.waitFor('the breach in the event history', async () => {
      await page.goto(`${fleet.base}/eventhistory`);
      return (await page.locator('#k-history-table tbody tr', { hasText: 'Memory Usage (edited)' }).count()) > 0;
    }, 30000);
    await page.goto(dashUrl);
    const card = page.locator('.k-graph', { hasText: 'Memory Usage (edited)' });
    assert.match(await card.getAttribute('class'), /k-alert-crit/);
    await page.close();
  });

  await t.test('a source named like HTML shows as text, and its link opens its dashboard', async () => {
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

  await t.test('no page logs a console error or opens a dialog', async () => {
    const page = await newPage();
    const paths = ['/', '/alerts', '/sources', '/sourcegroups', '/dashes', '/eventhistory', '/thresholds',
      '/notifications', '/settings', '/oss-licenses.html', '/manage/sourcegroups', '/manage/services'];
    for (const size of Object.keys(WIDTHS)) {
      await page.setViewportSize(WIDTHS[size]);
      for (const p of paths.concat([new URL(dashUrl).pathname, new URL(graphUrl).pathname])) {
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
