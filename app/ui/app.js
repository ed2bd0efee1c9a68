// Brennic page script: draws the node's status and forwards the user's actions as commands.
// Every decision lives in the node; this only displays. Texts go in as plain text only.
(function () {
  'use strict';

  // Host of the maker's sign-in page, named in the pairing texts.
  const SIGN_IN_HOST = 'www.kalvex.example';
  const TICK_MS = 2000;
  const MAX_EVENTS = 30;

  const TEXTS = {
    de: {
      connectTitle: 'Mit deinem Kalvex-Konto verbinden',
      connectText: 'Dein PC rechnet dann das Pelmora-Register mit und meldet, ob alles stimmt.',
      can1: 'prüft jeden Block selbst nach',
      can2: 'bekommt Belohnungen für dein Konto',
      cannot: 'kein Zugriff auf Wallet, Überweisungen, Chat oder Profil',
      pcName: 'Name dieses PCs',
      connectBtn: 'Mit Kalvex verbinden',
      pairTitle: 'Im Browser bestätigen',
      pairText: 'Melde dich auf ' + SIGN_IN_HOST + ' an und bestätige diesen Code:',
      openBrowser: 'Browser öffnen',
      waiting: 'Wir warten auf deine Bestätigung …',
      pwHint: 'Dein Passwort gibst du nur auf ' + SIGN_IN_HOST + ' ein – nie in diesem Programm.',
      cancel: 'Abbrechen',
      alarmTitle: 'Abweichung gefunden.',
      checkedUpTo: 'Geprüft bis',
      onlineToday: 'Heute online',
      countsForReward: 'zählt für die Belohnung',
      samples: 'Stichproben',
      samplesSub: 'heute richtig',
      network: 'Netzwerk',
      nodesActive: 'Knoten aktiv',
      reward: 'Belohnung heute',
      miningBonus: 'Kalvex-Bonus',
      cpToday: 'CP (Abrechnung um Mitternacht)',
      recent: 'Letzte Prüfungen',
      autostart: 'Mit dem PC starten',
      disconnect: 'Trennen',
      pause: 'Pausieren',
      resume: 'Fortsetzen',
      sRunning: 'Läuft · prüft mit',
      sSyncing: 'Holt das Register …',
      sPaused: 'Pausiert',
      sAlarm: 'Abweichung',
      sOff: 'Nicht verbunden',
      sPairing: 'Wartet auf Bestätigung',
      probe: 'Belohnungen starten bald – deine Zeit wird schon gezählt.',
      boostOn: 'aktiv',
      boostOff: 'noch nicht',
      blocks: 'Blöcke geprüft',
      content: 'davon mit Inhalt',
      confirmLogout: 'Diesen PC wirklich vom Konto trennen?',
      behind: 'holt auf',
      minAbbr: 'min',
      h: 'h',
      alarmMore: 'Dein Knoten bestätigt diese Kette nicht mehr und hat Kalvex informiert.',
      p: {
        history_rewritten: 'ein schon geprüfter Block wurde verändert',
        hash_mismatch: 'Blockkennung passt nicht',
        prev_mismatch: 'Kette unterbrochen',
        signature_invalid: 'Unterschrift ungültig',
        height_gap: 'Lücke in der Kette',
        merkle_mismatch: 'Inhalt passt nicht zum Block',
        tx_count_mismatch: 'Anzahl der Überweisungen passt nicht',
        tx_id_mismatch: 'Kennung einer Überweisung passt nicht',
        operator_key_changed: 'Schlüssel des Betreibers geändert',
        chain_shortened: 'Register ist kürzer als die eigene Kopie',
      },
    },
    en: {
      connectTitle: 'Connect your Kalvex account',
      connectText:
        'Your PC will then check the Pelmora register and report whether everything adds up.',
      can1: 'checks every block itself',
      can2: 'earns rewards for your account',
      cannot: 'no access to wallet, transfers, chat or profile',
      pcName: 'Name of this PC',
      connectBtn: 'Connect with Kalvex',
      pairTitle: 'Confirm in your browser',
      pairText: 'Sign in on ' + SIGN_IN_HOST + ' and confirm this code:',
      openBrowser: 'Open browser',
      waiting: 'Waiting for your confirmation …',
      pwHint: 'You only enter your password on ' + SIGN_IN_HOST + ' – never in this program.',
      cancel: 'Cancel',
      alarmTitle: 'Mismatch found.',
      checkedUpTo: 'Checked up to',
      onlineToday: 'Online today',
      countsForReward: 'counts for the reward',
      samples: 'Spot checks',
      samplesSub: 'correct today',
      network: 'Network',
      nodesActive: 'nodes active',
      reward: 'Reward today',
      miningBonus: 'Kalvex bonus',
      cpToday: 'CP (settled at midnight)',
      recent: 'Recent checks',
      autostart: 'Start with the computer',
      disconnect: 'Disconnect',
      pause: 'Pause',
      resume: 'Resume',
      sRunning: 'Running · checking',
      sSyncing: 'Fetching the register …',
      sPaused: 'Paused',
      sAlarm: 'Mismatch',
      sOff: 'Not connected',
      sPairing: 'Waiting for confirmation',
      probe: 'Rewards start soon – your time is already being counted.',
      boostOn: 'active',
      boostOff: 'not yet',
      blocks: 'blocks checked',
      content: 'with content',
      confirmLogout: 'Really disconnect this PC from the account?',
      behind: 'catching up',
      minAbbr: 'min',
      h: 'h',
      alarmMore: 'Your node no longer confirms this chain and has informed Kalvex.',
      p: {
        history_rewritten: 'an already checked block was changed',
        hash_mismatch: 'block id does not match',
        prev_mismatch: 'chain is broken',
        signature_invalid: 'signature invalid',
        height_gap: 'gap in the chain',
        merkle_mismatch: 'content does not match the block',
        tx_count_mismatch: 'number of transfers does not match',
        tx_id_mismatch: 'id of a transfer does not match',
        operator_key_changed: 'operator key changed',
        chain_shortened: 'register is shorter than the own copy',
      },
    },
  };

  const SCREENS = ['s-connect', 's-pairing', 's-main'];

  function byId(id) {
    return document.getElementById(id);
  }

  function ignore() {}

  // 1. Language: "de" alone or followed by anything but a letter, digit or underscore.
  const tag = navigator.language || '';
  const lang = /^de(?![A-Za-z0-9_])/i.test(tag) ? 'de' : 'en';
  const t = TEXTS[lang];
  document.documentElement.lang = lang;

  // 2. The shell's invoke function, taken once.
  const shell = window.brennic;
  const invoke = shell.invoke.bind(shell);

  // 3. Fixed texts.
  for (const el of document.querySelectorAll('[data-t]')) {
    const key = el.getAttribute('data-t');
    el.textContent = Object.hasOwn(t, key) && typeof t[key] === 'string' ? t[key] : '';
  }

  // 4. Name prefill.
  byId('f-name').value = lang === 'de' ? 'Mein PC' : 'My PC';

  // 5. Whole numbers, grouped the language's way.
  const numbers = new Intl.NumberFormat(lang, { maximumFractionDigits: 0 });

  function isMissing(v) {
    return v === undefined || v === null;
  }

  function isText(v) {
    return typeof v === 'string' && v !== '';
  }

  function isObject(v) {
    return typeof v === 'object' && v !== null && !Array.isArray(v);
  }

  // A reply that render can draw from start to end: the status object's shape. Anything else
  // (a string, a number, null, an array, an object without these fields) is unreadable. `me`
  // is whatever the node service last answered and never makes a status unreadable.
  function isStatus(s) {
    return (
      isObject(s) &&
      typeof s.state === 'string' &&
      Array.isArray(s.ledgers) &&
      s.ledgers.every(isObject) &&
      Array.isArray(s.events) &&
      s.events.every(isObject) &&
      (isMissing(s.pairing) || isObject(s.pairing))
    );
  }

  // Writes only what differs: an equal write still makes the engine recompute style and
  // repaint, every tick, also while the window is hidden.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setHidden(el, hidden) {
    if (el.hidden !== hidden) el.hidden = hidden;
  }

  function show(id) {
    for (const screen of SCREENS) setHidden(byId(screen), screen !== id);
  }

  function minutes(m) {
    if (isMissing(m)) return '–';
    const h = Math.floor(m / 60);
    if (h !== 0) return h + ' ' + t.h + ' ' + (m % 60) + ' ' + t.minAbbr;
    return m + ' ' + t.minAbbr;
  }

  // One formatter for all times: toLocaleTimeString would build a new one per call. With hour
  // and minute given both format alike; an invalid date, which the formatter refuses, keeps
  // its own text.
  const TIME_OPTIONS = { hour: '2-digit', minute: '2-digit' };
  const times = new Intl.DateTimeFormat(lang, TIME_OPTIONS);

  function time(ms) {
    const date = new Date(ms);
    if (Number.isNaN(date.getTime())) return date.toLocaleTimeString(lang, TIME_OPTIONS);
    return times.format(date);
  }

  function ticker(ledger) {
    return ledger === 'cold:orv' ? 'ORV' : 'OLC';
  }

  function problemText(code) {
    return Object.hasOwn(t.p, code) ? t.p[code] : code;
  }

  function setPill(state, alarm) {
    const pill = byId('v-state');
    let cls = '';
    if (alarm) cls = 'alarm';
    else if (state === 'running') cls = 'ok';
    else if (state === 'syncing' || state === 'pairing') cls = 'sync';
    const className = cls ? 'pille ' + cls : 'pille';
    if (pill.className !== className) pill.className = className;

    let label = t.sOff;
    if (alarm) label = t.sAlarm;
    else if (state === 'running') label = t.sRunning;
    else if (state === 'syncing') label = t.sSyncing;
    else if (state === 'paused') label = t.sPaused;
    else if (state === 'pairing') label = t.sPairing;
    setText(pill.lastElementChild, label);
  }

  // The lists are built anew only when what they show has changed; most ticks it has not.
  let drawnLedgers = null;
  let drawnEvents = null;

  function renderLedgers(ledgers) {
    const rows = ledgers.map((l) => {
      const tip = l.verified_tip;
      return {
        cls: isText(l.problem) ? 'warn' : ticker(l.ledger).toLowerCase(),
        text: ticker(l.ledger) + ' #' + (isMissing(tip) ? '–' : numbers.format(tip)),
        behind: !isMissing(tip) && !isMissing(l.register_tip) && l.register_tip > tip,
      };
    });
    const key = JSON.stringify(rows);
    if (key === drawnLedgers) return;
    const box = byId('v-chains');
    box.replaceChildren();
    for (const r of rows) {
      const row = document.createElement('div');
      row.className = r.cls;
      row.textContent = r.text;
      if (r.behind) {
        // The mark in a span of its own, so that a narrow tile wraps it as a whole.
        row.append('  ');
        const mark = document.createElement('span');
        mark.textContent = '(' + t.behind + ')';
        row.appendChild(mark);
      }
      box.appendChild(row);
    }
    drawnLedgers = key;
  }

  function renderCounters(me) {
    setText(byId('v-online'), minutes(me.todayMinutes));
    const c = me.challengesToday;
    setText(byId('v-samples'), isMissing(c) ? '–' : c.ok + ' / ' + c.total);
    const n = me.network;
    setText(byId('v-net'), isMissing(n) ? '–' : numbers.format(n.active));
  }

  function renderReward(me) {
    const r = isMissing(me.reward) ? {} : me.reward;
    const active = (me.boostHoursToday || 0) > 0;
    setText(
      byId('v-boost'),
      isMissing(r.boostPercent)
        ? '–'
        : '+' + r.boostPercent + ' % ' + (active ? t.boostOn : t.boostOff),
    );
    setText(byId('v-cp'), isMissing(r.cpCapPerDay) ? '–' : '≤ ' + r.cpCapPerDay + ' CP');
    const target = (r.minHoursPerDay || 4) * 60;
    const width = Math.min(100, Math.round(((me.todayMinutes || 0) / target) * 100));
    const bar = byId('v-cpbar');
    if (bar.style.width !== width + '%') bar.style.width = width + '%';
    setText(byId('v-reward-note'), r.payout === false ? t.probe : '');
  }

  function renderEvents(events) {
    const items = events
      .slice(0, MAX_EVENTS)
      .map((e) => ({ when: time(e.at), cls: 'ev-' + e.kind, text: ' ' + e.text }));
    const key = JSON.stringify(items);
    if (key === drawnEvents) return;
    const list = byId('v-events');
    list.replaceChildren();
    for (const i of items) {
      const item = document.createElement('li');
      const when = document.createElement('time');
      when.textContent = i.when;
      const what = document.createElement('span');
      what.className = i.cls;
      what.textContent = i.text;
      item.append(when, what);
      list.appendChild(item);
    }
    drawnEvents = key;
  }

  function render(s) {
    const ledgers = s.ledgers || [];
    const alarms = ledgers.filter((l) => isText(l.problem));
    setPill(s.state, alarms.length > 0);
    setText(byId('v-user'), isText(s.username) ? '@' + s.username : '');

    if (s.state === 'not_connected') {
      show('s-connect');
      return;
    }
    if (s.state === 'pairing' && !isMissing(s.pairing)) {
      show('s-pairing');
      setText(byId('v-code'), s.pairing.user_code);
      return;
    }
    show('s-main');

    const banner = byId('v-alarm');
    setHidden(banner, alarms.length === 0);
    setText(
      byId('v-alarm-text'),
      alarms.map((l) => ticker(l.ledger) + ': ' + problemText(l.problem)).join(' · ') +
        ' – ' +
        t.alarmMore,
    );

    renderLedgers(ledgers);
    // A presence reply that is no object holds none of the members shown.
    const me = isObject(s.me) ? s.me : {};
    renderCounters(me);
    renderReward(me);
    renderEvents(s.events || []);

    let blocks = 0;
    let content = 0;
    for (const l of ledgers) {
      blocks += l.blocks || 0;
      content += l.content_checked || 0;
    }
    setText(
      byId('v-data'),
      numbers.format(blocks) + ' ' + t.blocks + ' · ' + numbers.format(content) + ' ' + t.content,
    );

    setText(byId('b-pause'), s.state === 'paused' ? t.resume : t.pause);
  }

  // A failed call or an unreadable reply leaves the page as it was; the next tick tries again.
  function tick() {
    try {
      invoke('status', {})
        .then((s) => {
          if (isStatus(s)) render(s);
        })
        .catch(ignore);
    } catch {
      // no shell to ask; the next tick tries again
    }
  }

  // 6. Buttons.
  const connect = byId('b-connect');
  const connectError = byId('e-connect');
  connect.addEventListener('click', () => {
    connect.disabled = true;
    connectError.hidden = true;
    invoke('start_pairing', { name: byId('f-name').value })
      .then(
        () => tick(),
        (err) => {
          connectError.textContent = String(err);
          connectError.hidden = false;
        },
      )
      .finally(() => {
        connect.disabled = false;
      });
  });

  byId('b-open').addEventListener('click', () => {
    invoke('open_verify', {}).catch(ignore);
  });

  byId('b-cancel').addEventListener('click', () => {
    invoke('cancel_pairing', {}).then(tick, ignore);
  });

  // Decided from a fresh status, not from the label the page last drew.
  byId('b-pause').addEventListener('click', () => {
    invoke('status', {})
      .then((s) => {
        // Without a readable status there is nothing to decide from.
        if (!isStatus(s)) return;
        return invoke('set_paused', { on: s.state !== 'paused' });
      })
      .then(tick, ignore);
  });

  byId('b-logout').addEventListener('click', () => {
    if (!window.confirm(t.confirmLogout)) return;
    invoke('logout', {}).then(tick, ignore);
  });

  // 7. Settings; setting the switch here fires no change event.
  const autostart = byId('f-autostart');
  invoke('settings', {})
    .then((r) => {
      autostart.checked = Boolean(r.autostart);
    })
    .catch(ignore);

  // 8. The switch; a refusal puts it back.
  autostart.addEventListener('change', () => {
    invoke('set_autostart', { on: autostart.checked }).catch(() => {
      autostart.checked = !autostart.checked;
    });
  });

  // 9. Status now and every 2000 ms.
  tick();
  setInterval(tick, TICK_MS);
})();
