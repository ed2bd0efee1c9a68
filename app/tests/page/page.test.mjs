// The page and its script in a real headless Chromium, one browser for the whole file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { PAIRING, artifactsDir, launch, ledger, openPage, status } from './harness.mjs';

let browser;
let artifacts;

before(async () => {
  browser = await launch();
  artifacts = artifactsDir();
});

after(async () => {
  await browser?.close();
  artifacts?.remove();
});

const ALARM_MORE_DE = 'Dein Knoten bestätigt diese Kette nicht mehr und hat Kalvex informiert.';

// Every visible value of the running view that the counters and the reward card write.
function runningValues() {
  const text = (id) => document.getElementById(id).textContent;
  return {
    online: text('v-online'),
    samples: text('v-samples'),
    net: text('v-net'),
    boost: text('v-boost'),
    cp: text('v-cp'),
    bar: document.getElementById('v-cpbar').style.width,
    note: text('v-reward-note'),
  };
}

describe('page', { concurrency: 8 }, () => {
  test('before the first status every screen is hidden and the header is neutral', async () => {
    const p = await openPage(browser, { held: ['status'] });
    const header = await p.page.evaluate(() => {
      const pill = document.getElementById('v-state');
      return {
        brand: document.querySelector('.marke').textContent,
        user: document.getElementById('v-user').textContent,
        pillClass: pill.className,
        label: pill.lastElementChild.textContent,
        dot: getComputedStyle(pill.firstElementChild).backgroundColor,
      };
    });
    assert.deepStrictEqual(header, {
      brand: 'Brennic',
      user: '',
      pillClass: 'pille',
      label: '',
      dot: 'rgb(141, 140, 163)',
    });
    // The screens' classes set a display mode; the hidden attribute still wins.
    assert.deepStrictEqual(await p.visibleScreens(), []);
    const hiddenDisplays = await p.page.evaluate(() =>
      ['s-connect', 's-pairing', 's-main', 'v-alarm', 'e-connect'].map(
        (id) => getComputedStyle(document.getElementById(id)).display,
      ),
    );
    assert.deepStrictEqual(hiddenDisplays, ['none', 'none', 'none', 'none', 'none']);
    // No inline script or style: the style sheet and one script at the end of the body.
    const markup = await p.page.evaluate(() => ({
      title: document.title,
      inline: document.querySelectorAll('style, script:not([src]), [style]').length,
      sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
      scripts: [...document.scripts].map((s) => s.getAttribute('src')),
      last: document.body.lastElementChild.getAttribute('src'),
    }));
    assert.deepStrictEqual(markup, {
      title: 'Brennic',
      inline: 0,
      sheets: ['/style.css'],
      scripts: ['app.js'],
      last: 'app.js',
    });
    // The script keeps to its own scope.
    const added = await p.page.evaluate(() => {
      const before = new Set(window.__globalsBefore);
      return Object.getOwnPropertyNames(window).filter((n) => !before.has(n));
    });
    assert.deepStrictEqual(added, []);
    await p.done();
  });

  test('screen, pill and pause label follow the state at every tick', async () => {
    const alarm = [ledger({ problem: 'prev_mismatch' }), ledger({ ledger: 'cold:olc' })];
    const cases = [
      // [status fields, screen, pill class, pill label]
      [{ state: 'not_connected', username: null }, 's-connect', 'pille', 'Nicht verbunden'],
      [{ state: 'not_connected', ledgers: alarm }, 's-connect', 'pille alarm', 'Abweichung'],
      [{ state: 'pairing', pairing: PAIRING }, 's-pairing', 'pille sync', 'Wartet auf Bestätigung'],
      [
        { state: 'pairing', ledgers: alarm, pairing: PAIRING },
        's-pairing',
        'pille alarm',
        'Abweichung',
      ],
      [{ state: 'pairing' }, 's-main', 'pille sync', 'Wartet auf Bestätigung'],
      [{ state: 'syncing' }, 's-main', 'pille sync', 'Holt das Register …'],
      [{ state: 'running' }, 's-main', 'pille ok', 'Läuft · prüft mit'],
      [{ state: 'running', ledgers: alarm }, 's-main', 'pille alarm', 'Abweichung'],
      [{ state: 'paused' }, 's-main', 'pille', 'Pausiert'],
      [{ state: 'paused', ledgers: alarm }, 's-main', 'pille alarm', 'Abweichung'],
      [{ state: 'stopped' }, 's-main', 'pille', 'Nicht verbunden'],
    ];
    const p = await openPage(browser, { replies: { status: status({ state: 'not_connected' }) } });
    await p.waitScreen('s-connect');
    for (const [fields, screen, pillClass, label] of cases) {
      await p.show(status(fields));
      await p.until(
        () => {
          const pill = document.getElementById('v-state');
          const shown = [...document.querySelectorAll('main > section')].filter((s) => !s.hidden);
          return [shown.map((s) => s.id), pill.className, pill.lastElementChild.textContent];
        },
        [[screen], pillClass, label],
      );
      if (screen === 's-pairing') assert.equal(await p.text('#v-code'), 'WKDX-4827');
      if (screen === 's-main') {
        const pause = fields.state === 'paused' ? 'Fortsetzen' : 'Pausieren';
        assert.equal(await p.text('#b-pause'), pause, JSON.stringify(fields));
      }
    }
    await p.done();
  });

  // The dot's opacity falls to 0.35 at half the period and returns, in steps of a tenth of a
  // second: the period and the depth of a smooth pulse, at a tenth of its frames.
  for (const [state, period] of [
    ['running', 2000],
    ['syncing', 1000],
  ]) {
    test(`the pill's dot pulses in steps while ${state}`, async () => {
      const p = await openPage(browser, { replies: { status: status({ state }) } });
      await p.until(
        () => document.getElementById('v-state').firstElementChild.getAnimations().length,
        1,
      );
      const pulse = await p.page.evaluate((period) => {
        const dot = document.getElementById('v-state').firstElementChild;
        const [animation] = dot.getAnimations();
        animation.pause();
        const opacityAt = (ms) => {
          animation.currentTime = ms;
          return Number(getComputedStyle(dot).opacity).toFixed(3);
        };
        const samples = [];
        for (let ms = 0; ms < period; ms += 10) samples.push(opacityAt(ms));
        const timing = animation.effect.getComputedTiming();
        return {
          name: animation.animationName,
          duration: timing.duration,
          iterations: timing.iterations,
          start: opacityAt(0),
          half: opacityAt(period / 2),
          lowest: samples.reduce((a, b) => (Number(b) < Number(a) ? b : a)),
          // Stretches of one value over the period: each change is one frame to draw.
          steps: samples.filter((v, i) => i === 0 || v !== samples[i - 1]).length,
        };
      }, period);
      assert.deepStrictEqual(pulse, {
        name: 'puls',
        duration: period,
        iterations: Infinity,
        start: '1.000',
        half: '0.350',
        lowest: '0.350',
        steps: (period / 1000) * 10,
      });
      await p.done();
    });
  }

  test('the user name and all texts reach the page as plain text', async () => {
    const markup = '<img src=x id=injected>';
    const s = status({
      username: markup,
      events: [{ at: 0, kind: 'ok', text: '<b id=bold>x</b>' }],
    });
    const p = await openPage(browser, { replies: { status: s } });
    await p.waitText('#v-user', '@' + markup);
    assert.equal(await p.text('#v-events li span'), ' <b id=bold>x</b>');
    assert.equal(await p.page.evaluate(() => document.querySelector('#injected, #bold')), null);
    for (const username of [null, '']) {
      await p.show(status({ username }));
      await p.waitText('#v-user', '');
    }
    await p.done();
  });

  test('the running view keeps its content while another screen is shown', async () => {
    const running = status({ me: { challengesToday: { ok: 7, total: 8 } } });
    const p = await openPage(browser, { replies: { status: running } });
    await p.waitText('#v-samples', '7 / 8');
    await p.show(status({ state: 'not_connected', me: null }));
    await p.waitScreen('s-connect');
    assert.equal(await p.text('#v-samples'), '7 / 8');
    await p.show(status({ state: 'pairing', pairing: PAIRING, me: null }));
    await p.waitScreen('s-pairing');
    assert.equal(await p.text('#v-samples'), '7 / 8');
    await p.show(status({ me: null }));
    await p.waitText('#v-samples', '–');
    await p.done();
  });

  test('the alarm banner names each alarm ledger and its problem', async () => {
    const cases = [
      [
        [ledger({ problem: 'prev_mismatch' }), ledger({ ledger: 'cold:olc' })],
        'ORV: Kette unterbrochen – ' + ALARM_MORE_DE,
      ],
      // A code without a text of its own shows as the code.
      [
        [ledger(), ledger({ ledger: 'cold:olc', problem: 'operator_key_unreadable' })],
        'OLC: operator_key_unreadable – ' + ALARM_MORE_DE,
      ],
      [
        [
          ledger({ problem: 'hash_mismatch' }),
          ledger({ ledger: 'cold:olc', problem: 'chain_shortened' }),
        ],
        'ORV: Blockkennung passt nicht · OLC: Register ist kürzer als die eigene Kopie – ' +
          ALARM_MORE_DE,
      ],
    ];
    const p = await openPage(browser, { replies: { status: status() } });
    await p.waitScreen('s-main');
    for (const [ledgers, text] of cases) {
      await p.show(status({ ledgers }));
      await p.waitText('#v-alarm-text', text);
      const banner = await p.page.evaluate(() => {
        const el = document.getElementById('v-alarm');
        return [el.hidden, getComputedStyle(el).display, el.firstElementChild.textContent];
      });
      assert.deepStrictEqual(banner, [false, 'flex', 'Abweichung gefunden.']);
    }
    // An empty problem text is no alarm.
    await p.show(status({ ledgers: [ledger({ problem: '' }), ledger({ ledger: 'cold:olc' })] }));
    await p.until(() => document.getElementById('v-alarm').hidden, true);
    const pill = await p.page.evaluate(() => document.getElementById('v-state').className);
    assert.equal(pill, 'pille ok');
    await p.done();
  });

  test('the alarm banner in English', async () => {
    const ledgers = [ledger({ problem: 'height_gap' }), ledger({ ledger: 'cold:x' })];
    const s = status({ ledgers });
    const p = await openPage(browser, { locale: 'en-US', replies: { status: s } });
    await p.waitText(
      '#v-alarm-text',
      'ORV: gap in the chain – Your node no longer confirms this chain and has informed Kalvex.',
    );
    assert.equal(await p.text('#v-alarm strong'), 'Mismatch found.');
    await p.done();
  });

  for (const [locale, rows, totals] of [
    [
      'de-DE',
      ['ORV #1.234.567  (holt auf)', 'OLC #5', 'OLC #7', 'ORV #–', 'OLC #9', 'ORV #2  (holt auf)'],
      '1.234 Blöcke geprüft · 12 davon mit Inhalt',
    ],
    [
      'en-US',
      [
        'ORV #1,234,567  (catching up)',
        'OLC #5',
        'OLC #7',
        'ORV #–',
        'OLC #9',
        'ORV #2  (catching up)',
      ],
      '1,234 blocks checked · 12 with content',
    ],
  ]) {
    test(`ledger rows and totals (${locale})`, async () => {
      const ledgers = [
        ledger({ register_tip: 1234568, verified_tip: 1234567, blocks: 1000, content_checked: 10 }),
        ledger({
          ledger: 'cold:olc',
          register_tip: 5,
          verified_tip: 5,
          blocks: 200,
          content_checked: 2,
        }),
        // Any other identifier reads as OLC; a register below the own tip is no catching up.
        ledger({ ledger: 'cold:xyz', register_tip: 3, verified_tip: 7, blocks: 34 }),
        ledger({ register_tip: 10, verified_tip: null, blocks: undefined }),
        ledger({ ledger: 'cold:olc', register_tip: null, verified_tip: 9, content_checked: null }),
        ledger({ register_tip: 3, verified_tip: 2, problem: 'hash_mismatch' }),
      ];
      const p = await openPage(browser, { locale, replies: { status: status({ ledgers }) } });
      await p.until(
        () =>
          [...document.querySelectorAll('#v-chains > *')].map((r) => [r.className, r.textContent]),
        rows.map((text, i) => [['orv', 'olc', 'olc', 'orv', 'olc', 'warn'][i], text]),
      );
      assert.equal(await p.text('#v-data'), totals);
      // Redrawing replaces the rows.
      await p.show(status({ ledgers: [ledger({ register_tip: 1, verified_tip: 1 })] }));
      await p.until(() => document.getElementById('v-chains').textContent, 'ORV #1');
      await p.done();
    });
  }

  test('counters and reward card', async () => {
    const reward = { boostPercent: 10, cpCapPerDay: 300, payout: false };
    const probe = 'Belohnungen starten bald – deine Zeit wird schon gezählt.';
    const none = { online: '–', samples: '–', net: '–', boost: '–', cp: '–', bar: '0%', note: '' };
    const cases = [
      // [me, what differs from an empty card]
      [null, {}],
      [
        { todayMinutes: 59, challengesToday: { ok: 7, total: 8 }, network: { active: 12345 } },
        { online: '59 min', samples: '7 / 8', net: '12.345', bar: '25%' },
      ],
      [
        { todayMinutes: 120, boostHoursToday: 0, reward },
        { online: '2 h 0 min', boost: '+10 % noch nicht', cp: '≤ 300 CP', bar: '50%', note: probe },
      ],
      [
        { todayMinutes: 300, boostHoursToday: 2, reward: { ...reward, payout: true } },
        { online: '5 h 0 min', boost: '+10 % aktiv', cp: '≤ 300 CP', bar: '100%' },
      ],
      [
        { todayMinutes: 60, reward: { minHoursPerDay: 2, cpCapPerDay: 1500 } },
        { online: '1 h 0 min', cp: '≤ 1500 CP', bar: '50%' },
      ],
      // Halves round upwards: 30 of 240 minutes is 12.5 %; 0 hours means the 4-hour target.
      [{ todayMinutes: 30, reward: { minHoursPerDay: 0 } }, { online: '30 min', bar: '13%' }],
      [
        { todayMinutes: 125, challengesToday: { ok: 0, total: 0 }, network: { active: 0 } },
        { online: '2 h 5 min', samples: '0 / 0', net: '0', bar: '52%' },
      ],
      [{ todayMinutes: 0, reward: {} }, { online: '0 min' }],
      // Without minutes the bar is empty.
      [
        { reward: { ...reward, minHoursPerDay: 1 } },
        { boost: '+10 % noch nicht', cp: '≤ 300 CP', note: probe },
      ],
      // A presence reply that is no object shows as an empty one does.
      [{ todayMinutes: 45, network: { active: 3 } }, { online: '45 min', net: '3', bar: '19%' }],
      [[], {}],
      [[{ todayMinutes: 45 }], {}],
      [5, {}],
      ['ok', {}],
      [true, {}],
      [false, {}],
      [0, {}],
    ];
    const p = await openPage(browser, { replies: { status: status() } });
    await p.waitScreen('s-main');
    for (const [me, expected] of cases) {
      await p.show(status({ me }));
      await p.until(runningValues, { ...none, ...expected });
    }
    await p.done();
  });

  test('a presence reply of any JSON value leaves the screens to the state', async () => {
    const counters = { todayMinutes: 125, challengesToday: { ok: 2, total: 3 } };
    const p = await openPage(browser, {
      replies: { status: status({ state: 'running', username: 'anna', me: counters }) },
    });
    await p.waitText('#v-online', '2 h 5 min');
    const screen = () =>
      [...document.querySelectorAll('main > section')].filter((s) => !s.hidden).map((s) => s.id);
    for (const me of [[], 5, 'ok', true]) {
      // The pairing is lost: the connect screen comes back, without the user name.
      await p.show(status({ state: 'not_connected', username: null, me }));
      await p.until(screen, ['s-connect']);
      assert.equal(await p.text('#v-user'), '', JSON.stringify(me));
      await p.show(status({ state: 'pairing', pairing: PAIRING, me }));
      await p.until(screen, ['s-pairing']);
      assert.equal(await p.text('#v-code'), 'WKDX-4827');
      await p.show(status({ state: 'paused', username: 'anna', me }));
      await p.until(screen, ['s-main']);
      await p.waitText('#b-pause', 'Fortsetzen');
      assert.deepStrictEqual(await p.page.evaluate(runningValues), {
        online: '–', samples: '–', net: '–', boost: '–', cp: '–', bar: '0%', note: '',
      });
      assert.equal(await p.text('#v-user'), '@anna');
    }
    await p.done();
  });

  test('counters and reward card in English', async () => {
    const me = {
      todayMinutes: 125,
      network: { active: 12345 },
      boostHoursToday: 1,
      reward: { boostPercent: 10, cpCapPerDay: 300, payout: false },
    };
    const p = await openPage(browser, { locale: 'en-US', replies: { status: status({ me }) } });
    await p.until(runningValues, {
      online: '2 h 5 min', samples: '–', net: '12,345', boost: '+10 % active', cp: '≤ 300 CP',
      bar: '52%', note: 'Rewards start soon – your time is already being counted.',
    });
    await p.show(status({ me: { ...me, boostHoursToday: 0 } }));
    await p.waitText('#v-boost', '+10 % not yet');
    await p.done();
  });

  for (const [locale, first] of [
    ['de-DE', '14:05'],
    ['en-US', /^02:05\sPM$/u],
  ]) {
    test(`events: the 30 newest, newest on top (${locale})`, async () => {
      const kinds = ['ok', 'warn', 'alarm'];
      // 14:05 in Berlin, one minute older per entry.
      const newest = Date.UTC(2026, 0, 15, 13, 5);
      const events = Array.from({ length: 50 }, (_, i) => ({
        at: newest - i * 60000,
        kind: kinds[i % 3],
        text: 'event ' + i,
      }));
      const p = await openPage(browser, { locale, replies: { status: status({ events }) } });
      await p.until(() => document.querySelectorAll('#v-events > li').length, 30);
      const items = await p.page.evaluate(() =>
        [...document.querySelectorAll('#v-events > li')].map((li) => ({
          tags: [...li.children].map((c) => c.tagName.toLowerCase()),
          time: li.children[0].textContent,
          cls: li.children[1].className,
          text: li.children[1].textContent,
          mark: getComputedStyle(li.children[1], '::before').content,
        })),
      );
      assert.match(items[0].time, first instanceof RegExp ? first : new RegExp('^' + first + '$'));
      assert.deepStrictEqual(
        items.map(({ tags, cls, text }) => [tags, cls, text]),
        events.slice(0, 30).map((e) => [['time', 'span'], 'ev-' + e.kind, ' ' + e.text]),
      );
      assert.deepStrictEqual(items.slice(0, 3).map((i) => i.mark), ['"✓"', '"!"', '"✕"']);
      await p.done();
    });
  }

  test('the language comes from navigator.language', async () => {
    const german = {
      lang: 'de',
      title: 'Mit deinem Kalvex-Konto verbinden',
      name: 'Mein PC',
      pill: 'Nicht verbunden',
      pairText: 'Melde dich auf www.kalvex.example an und bestätige diesen Code:',
      pwHint: 'Dein Passwort gibst du nur auf www.kalvex.example ein – nie in diesem Programm.',
      empty: [],
    };
    const english = {
      lang: 'en',
      title: 'Connect your Kalvex account',
      name: 'My PC',
      pill: 'Not connected',
      pairText: 'Sign in on www.kalvex.example and confirm this code:',
      pwHint: 'You only enter your password on www.kalvex.example – never in this program.',
      empty: [],
    };
    const cases = [
      // [context locale, navigator.language override (null: as the locale gives), expected]
      ['de-AT', null, german],
      ['de-DE', 'DE', german],
      ['de-DE', 'de', german],
      ['de-DE', 'De-ch', german],
      ['de-DE', 'de.utf8', german],
      ['en-US', null, english],
      ['de-DE', 'deu', english],
      ['de-DE', 'de_AT', english],
      ['de-DE', '', english],
      ['de-DE', 'fr', english],
      ['fr-FR', null, english],
    ];
    await Promise.all(
      cases.map(async ([locale, language, expected]) => {
        const p = await openPage(browser, {
          locale,
          language,
          replies: { status: status({ state: 'not_connected' }) },
        });
        await p.waitScreen('s-connect');
        const got = await p.page.evaluate(() => ({
          lang: document.documentElement.lang,
          title: document.querySelector('#s-connect h1').textContent,
          name: document.getElementById('f-name').value,
          pill: document.querySelector('#v-state').lastElementChild.textContent,
          pairText: document.querySelector('#s-pairing .matt').textContent,
          pwHint: document.querySelector('#s-pairing .klein').textContent,
          empty: [...document.querySelectorAll('[data-t]')]
            .filter((el) => el.textContent === '')
            .map((el) => el.getAttribute('data-t')),
        }));
        assert.deepStrictEqual(got, expected, `${locale} / ${JSON.stringify(language)}`);
        await p.done();
      }),
    );
  });

  test('connect: one request while it waits, the refusal stays until the next press', async () => {
    const p = await openPage(browser, {
      replies: { status: status({ state: 'not_connected' }) },
      held: ['start_pairing'],
    });
    await p.waitScreen('s-connect');
    await p.clearCalls();
    const button = p.page.locator('#b-connect');
    await button.click();
    assert.equal(await button.isDisabled(), true);
    await button.click({ force: true });
    await p.waitCalls([{ command: 'start_pairing', args: { name: 'Mein PC' } }]);

    await p.refuse('start_pairing', 'Netz: Zeitüberschreitung');
    await p.release('start_pairing');
    await p.waitText('#e-connect', 'Netz: Zeitüberschreitung');
    assert.equal(await p.page.locator('#e-connect').isVisible(), true);
    assert.equal(await button.isEnabled(), true);
    // A refusal starts no tick.
    assert.deepStrictEqual(await p.calls(), [
      { command: 'start_pairing', args: { name: 'Mein PC' } },
    ]);

    // Leaving the screen and coming back keeps the error line.
    await p.show(status({ state: 'pairing', pairing: PAIRING }));
    await p.waitScreen('s-pairing');
    await p.show(status({ state: 'not_connected' }));
    await p.waitScreen('s-connect');
    assert.equal(await p.page.locator('#e-connect').isVisible(), true);

    // The next press hides it at once; success starts a tick.
    await p.clearCalls();
    await p.reply('start_pairing', PAIRING);
    await p.hold('start_pairing');
    await button.click();
    assert.equal(await p.page.locator('#e-connect').isVisible(), false);
    await p.reply('status', status({ state: 'pairing', pairing: PAIRING }));
    await p.release('start_pairing');
    await p.waitScreen('s-pairing');
    assert.equal(await button.isEnabled(), true);
    assert.deepStrictEqual(await p.calls(), [
      { command: 'start_pairing', args: { name: 'Mein PC' } },
      { command: 'status', args: {} },
    ]);
    assert.equal(await p.page.locator('#e-connect').isVisible(), false);
    await p.done();
  });

  test('the name field takes 60 characters at most and sends them as typed', async () => {
    const p = await openPage(browser, { replies: { status: status({ state: 'not_connected' }) } });
    await p.waitScreen('s-connect');
    const field = p.page.locator('#f-name');
    assert.equal(await field.inputValue(), 'Mein PC');
    assert.equal(await field.getAttribute('autocomplete'), 'off');

    await field.click();
    await p.page.keyboard.press('Control+A');
    await p.page.keyboard.press('Backspace');
    await p.page.keyboard.type('x'.repeat(70));
    assert.equal(await field.inputValue(), 'x'.repeat(60));

    // Pasted text is cut as well.
    await p.page.keyboard.press('Control+A');
    await p.page.keyboard.insertText('  Büro ' + 'y'.repeat(80));
    const pasted = '  Büro ' + 'y'.repeat(53);
    assert.equal(await field.inputValue(), pasted);

    await p.clearCalls();
    await p.page.locator('#b-connect').click();
    await p.waitCalls([
      { command: 'start_pairing', args: { name: pasted } },
      { command: 'status', args: {} },
    ]);
    await p.done();
  });

  test('pairing screen: opening the browser and cancelling', async () => {
    const pairing = status({ state: 'pairing', pairing: PAIRING });
    const p = await openPage(browser, {
      replies: { status: pairing },
      refusals: { open_verify: 'Adresse nicht erlaubt' },
    });
    await p.waitScreen('s-pairing');
    await p.clearCalls();
    // A refused open is shown nowhere.
    const before = await p.page.evaluate(() => document.body.innerHTML);
    await p.page.locator('#b-open').click();
    await p.waitCalls([{ command: 'open_verify', args: {} }]);
    assert.equal(await p.page.evaluate(() => document.body.innerHTML), before);

    await p.clearCalls();
    await p.reply('status', status({ state: 'not_connected' }));
    await p.page.locator('#b-cancel').click();
    await p.waitScreen('s-connect');
    assert.deepStrictEqual(await p.calls(), [
      { command: 'cancel_pairing', args: {} },
      { command: 'status', args: {} },
    ]);
    await p.done();
  });

  for (const [drawn, fresh, on] of [
    ['running', 'paused', false],
    ['paused', 'running', true],
    ['syncing', 'syncing', true],
  ]) {
    test(`pause decides from a fresh status (drawn ${drawn}, now ${fresh})`, async () => {
      const p = await openPage(browser, { replies: { status: status({ state: drawn }) } });
      await p.waitText('#b-pause', drawn === 'paused' ? 'Fortsetzen' : 'Pausieren');
      await p.clearCalls();
      // The node changed; no tick has drawn it yet.
      await p.reply('status', status({ state: fresh }));
      await p.page.locator('#b-pause').click();
      await p.waitCalls([
        { command: 'status', args: {} },
        { command: 'set_paused', args: { on } },
        { command: 'status', args: {} },
      ]);
      await p.done();
    });
  }

  test('disconnect asks first; declining sends nothing', async () => {
    const p = await openPage(browser, { replies: { status: status() } });
    await p.waitScreen('s-main');
    await p.clearCalls();
    const messages = [];
    let answer = false;
    p.page.on('dialog', (d) => {
      messages.push([d.type(), d.message()]);
      return answer ? d.accept() : d.dismiss();
    });
    await p.page.locator('#b-logout').click();
    assert.deepStrictEqual(messages, [['confirm', 'Diesen PC wirklich vom Konto trennen?']]);
    assert.deepStrictEqual(await p.calls(), []);

    answer = true;
    await p.reply('status', status({ state: 'not_connected' }));
    await p.page.locator('#b-logout').click();
    await p.waitScreen('s-connect');
    assert.deepStrictEqual(await p.calls(), [
      { command: 'logout', args: {} },
      { command: 'status', args: {} },
    ]);
    assert.equal(messages.length, 2);
    await p.done();
  });

  test('the start-at-login switch', async () => {
    const p = await openPage(browser, {
      replies: { status: status(), settings: { autostart: true, version: '0.1.1' } },
    });
    const box = p.page.locator('#f-autostart');
    await p.until(() => document.getElementById('f-autostart').checked, true);
    // Setting it from the settings reply calls nothing.
    assert.deepStrictEqual(
      (await p.calls()).map((c) => c.command).filter((c) => c !== 'status'),
      ['settings'],
    );
    assert.deepStrictEqual((await p.calls())[0], { command: 'settings', args: {} });

    await p.clearCalls();
    await box.click();
    await p.waitCalls([{ command: 'set_autostart', args: { on: false } }]);
    assert.equal(await box.isChecked(), false);

    // A refusal turns it back, silently.
    await p.clearCalls();
    await p.refuse('set_autostart', 'Autostart: kein Schreibrecht');
    await box.click();
    await p.waitCalls([{ command: 'set_autostart', args: { on: true } }]);
    await p.until(() => document.getElementById('f-autostart').checked, false);
    // Clicking the label's text toggles it too.
    await p.reply('set_autostart', null);
    await p.clearCalls();
    await p.page.locator('.schalter span').click();
    await p.waitCalls([{ command: 'set_autostart', args: { on: true } }]);
    assert.equal(await box.isChecked(), true);
    await p.done();
  });

  test('a refused settings call leaves the switch off', async () => {
    const p = await openPage(browser, {
      replies: { status: status() },
      refusals: { settings: 'Einstellungen nicht lesbar' },
    });
    await p.waitScreen('s-main');
    assert.equal(await p.page.locator('#f-autostart').isChecked(), false);
    await p.done();
  });

  test('a tick every 2000 ms; failed ticks change nothing', async () => {
    const p = await openPage(browser, { replies: { status: status({ username: 'anna' }) } });
    await p.waitText('#v-user', '@anna');
    const statusCalls = async () => (await p.calls()).filter((c) => c.command === 'status').length;
    assert.equal(await statusCalls(), 1);
    await p.page.clock.runFor(1999);
    assert.equal(await statusCalls(), 1);
    await p.page.clock.runFor(1);
    await p.until(() => window.__fake.calls.filter((c) => c.command === 'status').length, 2);

    // A refused call, a reply that cannot be drawn, and nothing at all.
    await p.refuse('status', 'Knoten antwortet nicht');
    await p.tick();
    for (const broken of [{ state: 'running', ledgers: 5 }, null]) {
      await p.reply('status', broken);
      await p.tick();
    }
    await p.until(() => window.__fake.calls.filter((c) => c.command === 'status').length, 5);
    await p.waitScreen('s-main');
    assert.equal(await p.text('#v-user'), '@anna');

    await p.show(status({ username: 'bert' }));
    await p.waitText('#v-user', '@bert');
    await p.done();
  });

  test('an unreadable status reply changes nothing on the page', async () => {
    const drawn = status({
      state: 'running',
      username: 'anna',
      ledgers: [ledger({ problem: 'prev_mismatch', blocks: 7 }), ledger({ ledger: 'cold:olc' })],
      me: { todayMinutes: 125, challengesToday: { ok: 2, total: 3 }, network: { active: 40 } },
      events: [{ at: Date.UTC(2026, 0, 15, 10, 30), kind: 'ok', text: 'Register geprüft' }],
    });
    const p = await openPage(browser, { replies: { status: drawn } });
    await p.waitText('#v-user', '@anna');
    const page = () => document.body.innerHTML;
    const before = await p.page.evaluate(page);
    const statusCalls = () => window.__fake.calls.filter((c) => c.command === 'status').length;
    const unreadable = [
      'kaputt',
      '',
      42,
      0,
      null,
      true,
      false,
      [],
      [drawn],
      {},
      { state: 'not_connected' },
      status({ state: 5 }),
      status({ state: null }),
      status({ ledgers: 5 }),
      status({ ledgers: null }),
      status({ ledgers: [null] }),
      status({ ledgers: ['cold:orv'] }),
      status({ events: null }),
      status({ events: [null] }),
      status({ events: 'Register geprüft' }),
      status({ state: 'pairing', pairing: 'WKDX-4827' }),
    ];
    for (const reply of unreadable) {
      const calls = await p.page.evaluate(statusCalls);
      await p.show(reply);
      await p.until(statusCalls, calls + 1);
      // The reply has been handled by now: its promise settled before this evaluation ran.
      assert.equal(await p.page.evaluate(page), before, JSON.stringify(reply));
    }

    // Nor does the pause button act on one.
    await p.reply('status', 'kaputt');
    await p.clearCalls();
    await p.page.locator('#b-pause').click();
    await p.waitCalls([
      { command: 'status', args: {} },
      { command: 'status', args: {} },
    ]);
    assert.equal(await p.page.evaluate(page), before);

    // The next readable reply is drawn again.
    await p.show(status({ state: 'not_connected', username: 'bert' }));
    await p.waitScreen('s-connect');
    assert.equal(await p.text('#v-user'), '@bert');
    await p.done();
  });

  for (const [width, tileRows, cardColumns] of [
    [720, 2, 1],
    [800, 2, 1],
    [801, 1, 2],
    [880, 1, 2],
  ]) {
    test(`layout at a width of ${width}`, async () => {
      const p = await openPage(browser, {
        viewport: { width, height: 660 },
        replies: { status: status() },
      });
      await p.waitScreen('s-main');
      const layout = await p.page.evaluate(() => {
        const rows = (sel) =>
          new Set([...document.querySelectorAll(sel)].map((el) => el.getBoundingClientRect().top))
            .size;
        const columns = (sel) =>
          getComputedStyle(document.querySelector(sel)).gridTemplateColumns.split(' ').length;
        return {
          tileRows: rows('.raster4 > .wert'),
          tileColumns: columns('.raster4'),
          cardColumns: columns('.raster2'),
        };
      });
      assert.deepStrictEqual(layout, {
        tileRows,
        tileColumns: tileRows === 1 ? 4 : 2,
        cardColumns,
      });
      await p.done();
    });
  }

  test('the five fonts load from the page under its policy', async () => {
    const s = status({
      ledgers: [ledger({ verified_tip: 1234 }), ledger({ ledger: 'cold:olc', verified_tip: 99 })],
      me: { todayMinutes: 42, reward: { boostPercent: 10 } },
    });
    const p = await openPage(browser, { replies: { status: s } });
    await p.waitScreen('s-main');
    // The running view uses every face; the pairing code is drawn in the mono face as well.
    await p.page.evaluate(() => document.fonts.ready);
    await p.until(
      () =>
        [...document.fonts]
          .map((f) => `${f.family.replace(/"/g, '')} ${f.weight} ${f.status}`)
          .sort(),
      [
        'JetBrains Mono 500 loaded',
        'Onest 400 loaded',
        'Onest 500 loaded',
        'Onest 700 loaded',
        'Unbounded 800 loaded',
      ],
    );
    assert.deepStrictEqual(
      p.served.filter((u) => u.startsWith('/fonts/')).sort(),
      [
        '/fonts/JetBrainsMono-Medium.woff2',
        '/fonts/Onest-Bold.woff2',
        '/fonts/Onest-Medium.woff2',
        '/fonts/Onest-Regular.woff2',
        '/fonts/Unbounded-ExtraBold.woff2',
      ],
    );
    const families = await p.page.evaluate(() =>
      ['h1', '.marke span', '#v-code', '#v-online', '#v-chains', 'body'].map(
        (sel) => getComputedStyle(document.querySelector(sel)).fontFamily.split(',')[0],
      ),
    );
    assert.deepStrictEqual(families, [
      'Onest',
      'Unbounded',
      '"JetBrains Mono"',
      'Unbounded',
      '"JetBrains Mono"',
      'Onest',
    ]);
    assert.equal(
      await p.page.evaluate(() => document.fonts.check('700 21px Onest')),
      true,
    );
    await p.assertClean();

    // The policy is really in force: an inline script is refused and reported.
    await p.page.evaluate(() => {
      const el = document.createElement('script');
      el.textContent = 'window.__ran = true';
      document.body.appendChild(el);
    });
    await p.until(() => window.__fake.violations.length > 0, true);
    assert.equal(await p.page.evaluate(() => window.__ran), undefined);
    await p.context.close();
  });

  test('only the pairing code and the name field can be selected', async () => {
    const p = await openPage(browser, {
      replies: { status: status({ state: 'pairing', pairing: PAIRING }) },
    });
    await p.waitScreen('s-pairing');
    const userSelect = await p.page.evaluate(() =>
      Object.fromEntries(
        [
          '#v-code',
          '#f-name',
          'h1',
          '.matt',
          '.marke span',
          '#v-state',
          '.warte span',
          '#v-chains',
          '#v-events',
          '#v-data',
          '.liste li',
        ].map((sel) => [sel, getComputedStyle(document.querySelector(sel)).userSelect]),
      ),
    );
    assert.deepStrictEqual(userSelect, {
      '#v-code': 'text',
      '#f-name': 'text',
      h1: 'none',
      '.matt': 'none',
      '.marke span': 'none',
      '#v-state': 'none',
      '.warte span': 'none',
      '#v-chains': 'none',
      '#v-events': 'none',
      '#v-data': 'none',
      '.liste li': 'none',
    });
    const selected = async (sel) => {
      await p.page.evaluate(() => window.getSelection().removeAllRanges());
      await p.page.locator(sel).click({ clickCount: 3 });
      return p.page.evaluate(() => window.getSelection().toString().trim());
    };
    assert.equal(await selected('#v-code'), 'WKDX-4827');
    assert.equal(await selected('#s-pairing h1'), '');
    assert.equal(await selected('#s-pairing .klein'), '');
    await p.done();
  });

  test('screenshots', async () => {
    const shot = async (name, s, viewport) => {
      const p = await openPage(browser, { viewport, replies: { status: s } });
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: path.join(artifacts.dir, name), animations: 'disabled' });
      await p.done();
    };
    const now = Date.UTC(2026, 0, 15, 13, 42);
    const texts = [
      ['ok', 'ORV #1.284.311 geprüft, 3 Überweisungen'],
      ['ok', 'OLC #88.412 geprüft'],
      ['warn', 'Register nicht erreichbar, neuer Versuch'],
      ['ok', 'Stichprobe richtig beantwortet'],
      ['ok', 'ORV #1.284.310 geprüft'],
      ['ok', 'OLC #88.411 geprüft, 1 Überweisung'],
      ['ok', 'ORV #1.284.309 geprüft'],
      ['ok', 'Stichprobe richtig beantwortet'],
    ];
    const running = status({
      username: 'anna',
      ledgers: [
        ledger({
          register_tip: 1284311,
          verified_tip: 1284311,
          blocks: 1284312,
          content_checked: 40211,
        }),
        ledger({
          ledger: 'cold:olc',
          register_tip: 88530,
          verified_tip: 88412,
          blocks: 88413,
          content_checked: 2790,
        }),
      ],
      me: {
        todayMinutes: 125,
        challengesToday: { ok: 7, total: 7 },
        network: { active: 1873 },
        boostHoursToday: 2,
        reward: { boostPercent: 10, cpCapPerDay: 300, minHoursPerDay: 4, payout: false },
      },
      events: texts.map(([kind, text], i) => ({ at: now - i * 97000, kind, text })),
    });
    const alarm = status({
      ...running,
      ledgers: [ledger({ ...running.ledgers[0], problem: 'prev_mismatch' }), running.ledgers[1]],
      events: [
        { at: now, kind: 'alarm', text: 'ORV #1.284.311: Kette unterbrochen (prev_mismatch)' },
        ...running.events,
      ],
    });
    const wide = { width: 880, height: 660 };
    await Promise.all([
      shot('connect.png', status({ state: 'not_connected', username: null }), wide),
      shot('pairing.png', status({ state: 'pairing', pairing: PAIRING }), wide),
      shot('running.png', running, wide),
      shot('running-alarm.png', alarm, wide),
      shot('running-narrow.png', running, { width: 720, height: 560 }),
    ]);
  });
});
