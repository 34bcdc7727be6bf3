// The common browser code's readers, in node without a browser: korvane.js
// runs in a context of its own with a page of no elements and a fetch of the
// test's making. What they decide stands on every page (the rules page's
// e-mail addresses, the reason the server sends, the numbers of a form), so
// each is pinned by a table of cases here; the browser test shows them on
// the pages.
//
// Usage: node korvane_js_test.js SOURCE_DIR
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { test } = require('node:test');
const assert = require('node:assert/strict');

const SOURCE_DIR = path.resolve(process.argv[2] || path.join(__dirname, '../..'));
const SCRIPT = path.join(SOURCE_DIR, 'share/korvane/www/js/korvane.js');

// Korvane of a fresh context; fetch answers every request with reply(url, options).
function load(reply) {
  const document = {
    readyState: 'complete',
    getElementById: () => null,
    querySelectorAll: () => [],
    addEventListener: () => {},
  };
  const context = { document, fetch: async (url, options) => reply(url, options) };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(SCRIPT, 'utf8'), context, { filename: SCRIPT });
  return context.Korvane;
}

const K = load(() => { throw new Error('no request expected'); });

test('a list of addresses splits only at the commas between addresses', () => {
  const cases = [
    ['ops@example.com, dev@example.com', ['ops@example.com', 'dev@example.com']],
    ['"Doe, Ann" <ann@example.com>, b@x', ['"Doe, Ann" <ann@example.com>', 'b@x']],
    // An escaped quote inside a quoted name does not end it: its comma stays inside.
    ['"Roe \\"Boss, Bo\\"" <bo@example.com>, ops@example.com', ['"Roe \\"Boss, Bo\\"" <bo@example.com>', 'ops@example.com']],
    ['(night, shift) ops@example.com; dev@example.com', ['(night, shift) ops@example.com', 'dev@example.com']],
    ['(a \\) b, c) ops@example.com', ['(a \\) b, c) ops@example.com']],
    ['<d,e@z>, f@[1,2]', ['<d,e@z>', 'f@[1,2]']],
    ['G: g@x, h@x;, i@x', ['G: g@x, h@x;', 'i@x']],
    ['a@x\nb@x', ['a@x', 'b@x']],
    [' , ,', []],
  ];
  for (const [text, want] of cases) assert.deepEqual(Array.from(K.splitAddresses(text)), want, text);
});

test('an address is taken or refused as the server\'s parser does, and a refusal says what is wrong', () => {
  // [address, null when taken, else a pattern of what the words must say (and must not)]
  const cases = [
    ['ops@example.com', null],
    ['Ops <ops@example.com>', null],
    ['"Doe, Ann" <ann@example.com>', null],
    ['"Roe \\"Boss, Bo\\"" <bo@example.com>', null],
    ['ops@example.com (pager)', null],
    ['"a@b"@example.com', null],
    ['ann@[192.0.2.1]', null],
    ['Ops: ops@example.com;', null],
    ['J\u00fcrgen <j@example.com>', null],
    ['ops@example..com', /two stand in a row/],
    ['.ops@example.com', /a "\." stands at the start or end/],
    ['ops.@example.com', /a "\." stands at the start or end/],
    ['ops@example.com.', /a "\." stands at the start or end/],
    ['ops..x@example.com', /two stand in a row/],
    ['a@b@c', /it has more than one "@"$/, /commas/],
    ['boss@@example', /more than one "@"/, /commas/],
    ['a@b c@d', /more than one address: separate them with commas/],
    ['ops@example.com pager', /"pager" follows the address/],
    ['ops@example.com>', /"<" and ">" do not enclose one address/],
    ['not an address', /it has no "@"/],
    ['ops@', /no domain follows the "@"/],
    ['@example.com', /nothing stands before the "@"/],
    ['Ann <ann@example.com', /its "<" is not closed by ">"/],
    ['"Doe, Ann <ann@example.com>', /quoted name or part is not closed/],
    ['(unclosed ops@example.com', /"\(" and "\)" do not enclose a comment/],
    ['Ops: a@example.com, b@example.com;', /group of more than one address/],
  ];
  for (const [address, says, never] of cases) {
    const words = K.mailAddressProblem(address);
    if (says === null) {
      assert.equal(words, null, address);
      continue;
    }
    assert.ok(words, `${address}: taken, but the server refuses it`);
    assert.ok(words.startsWith(`"${address}" is not an e-mail address: `), `${address}: ${words}`);
    assert.match(words, says, address);
    if (never) assert.doesNotMatch(words, never, address);
  }
});

test('the server\'s reason is read from its header, percent-decoded', async () => {
  const cases = [
    ['no channel "#ops" is set up', 'no channel "#ops" is set up'],
    ['the To address "j%C3%BCrgen" is not an e-mail address', 'the To address "j\u00fcrgen" is not an e-mail address'],
    ['100%25 %22sure%22', '100% "sure"'],
    // Not percent-encoding as the server writes it: shown as it came.
    ['50% off', '50% off'],
  ];
  for (const [header, want] of cases) {
    const k = load(() => new Response('{"error":"bad input"}', { headers: { 'X-Korvane-Reason': header } }));
    const reply = await k.post('/api/v1/x', {});
    assert.deepEqual({ ...reply }, { error: 'bad input' }, header);
    assert.equal(k.reasonOf(reply), want, header);
    assert.equal(k.replyText(reply), `The server refused it: ${want}`, header);
  }
  // The reply's fixed words give way to the reason.
  const db = load(() => new Response('{"error":"database error"}', { headers: { 'X-Korvane-Reason': 'there is no service ' +
    '%22x%22 any more' } }));
  assert.equal(db.replyText(await db.post('/api/v1/x', {})), 'The server refused it: there is no service "x" any more');
  const plain = load(() => new Response('{"error":"bad input"}'));
  const reply = await plain.post('/api/v1/x', {});
  assert.equal(plain.reasonOf(reply), null);
  assert.equal(plain.replyText(reply), 'The server refused it as bad input (its log says why)');
});

test('a number is read as written, and what is no number is refused with its reason', () => {
  // [text, whole, the value, or a pattern of the reason]
  const cases = [
    ['1.5', false, 1.5],
    [' -2 ', false, -2],
    ['+0.25', false, 0.25],
    ['.5', false, 0.5],
    ['1e3', false, 1000],
    ['', false, null],
    ['   ', false, null],
    ['60', true, 60],
    ['1,5', false, /^"1,5" is not a number as written: write the decimal point as "\."/],
    ['1,000', false, /^"1,000" is not a number as written/],
    ['1 000', false, /^"1 000" is not a number as written/],
    ['abc', false, /^"abc" is not a number$/],
    ['1.5.2', false, /^"1\.5\.2" is not a number/],
    ['0x10', false, /^"0x10" is not a number$/],
    ['Infinity', false, /^"Infinity" is not a number$/],
    ['1e999', false, /^"1e999" is not a number$/],
    ['1.5', true, /^"1\.5" is not a whole number$/],
    ['1,5', true, /^"1,5" is not a whole number as written/],
  ];
  for (const [text, whole, want] of cases) {
    const got = K.readNumber(text, whole);
    if (want instanceof RegExp) {
      assert.equal(got.value, undefined, `${text}: read as ${got.value}`);
      assert.match(got.problem, want, text);
    } else {
      assert.deepEqual({ ...got }, { value: want }, text);
    }
  }
});

test('a stored record read again compares equal to the copy kept when it says the same, and only then', () => {
  const rule = (over) => ({ enabled: true, sources: ['web-*'], destinations: [{ email: { to: ['a@x'], cc: [], prefix: '' } }],
    ...over });
  // [kept, read again, the same?]
  const cases = [
    [{ version: 0, rules: [rule()] }, { rules: [rule()], version: 0 }, true],
    // What says nothing, as the server leaves it out.
    [{ version: 0, rules: [rule()] }, { version: 0, rules: [rule({ destinations: [{ email: { to: ['a@x'] } }] })] }, true],
    [{ version: 0, rules: [] }, { version: 0, rules: null }, true],
    [{ entries: [{ channel: '#ops', url: '****' }] }, { entries: [{ url: '****', channel: '#ops' }] }, true],
    [{ servicekey: '' }, {}, true],
    // A change.
    [{ version: 0, rules: [rule(), rule({ sources: ['db-*'] })] }, { version: 0, rules: [rule()] }, false],
    [{ version: 0, rules: [rule(), rule({ sources: ['db-*'] })] }, { version: 0, rules: [rule({ sources: ['db-*'] }), rule()] }, false],
    [{ version: 0, rules: [rule()] }, { version: 0, rules: [rule({ enabled: false })] }, false],
    [{ destinations: [{ pagerduty: {} }] }, { destinations: [{ opsgenie: {} }] }, false],
    [{ destinations: [{ pagerduty: {} }] }, { destinations: [{}] }, false],
    [{ servicekey: '****' }, { servicekey: '' }, false],
    [{ entries: [{ channel: '#ops', url: '****' }] }, { entries: [{ channel: '#ops', url: '****' }, { channel: '#dev', url: '****' }] }, false],
    [{ n: 0 }, { n: 1 }, false],
    [{ n: 0 }, {}, false],
  ];
  for (const [kept, now, same] of cases) {
    assert.equal(K.canonical(kept) === K.canonical(now), same, `${JSON.stringify(kept)} / ${JSON.stringify(now)}`);
  }
});

test('a name taken says what holds it, and a request the server never answered is told from a refusal', async () => {
  const taken = load(() => new Response('{"exists":true}', { headers: { 'X-Korvane-Reason':
    'the name %22ops%22 is taken by a dashboard: choose another' } }));
  const r = await taken.post('/api/v1/createdash', { name: 'ops' });
  assert.equal(taken.replyText(r), 'The name "ops" is taken by a dashboard: choose another');
  assert.equal(taken.unanswered(r), false);
  const bare = load(() => new Response('{"exists":true}'));
  assert.equal(bare.replyText(await bare.post('/api/v1/createdash', {})), 'That name is already taken');
  const down = load(() => { throw new Error('connection refused'); });
  const lost = await down.post('/api/v1/reorder', {});
  assert.equal(down.replyText(lost), 'Server not reachable (connection refused)');
  assert.equal(down.unanswered(lost), true);
});
