// The page: takes recordings and folders from the choosers or a drop, has a
// worker convert them one after another, and gives each a card that says in
// plain words how it went, with the tool's own line, a summary, the
// downloads and a timeline of the movie's input; past a handful the cards
// become a compact list with a filter. The batch line above them counts
// them and offers one zip of all.
'use strict';

// convert.js, loaded first, gives outputStem, isRecordingName, sharedOutputs
// and what tells a movie by its first bytes; timeline.js gives the timeline's summary and columns.

// A file this large gets a worker to itself, ended as soon as it is done,
// so that the memory its conversion took returns at once.
const LARGE_FILE = 16 * 1024 * 1024;
const isLarge = (record) => record.file.size > LARGE_FILE;
const IN_FLIGHT = 4;
const ZIP_NAME = 'girconv-outputs.zip';
// How long a worker started when the user reaches for files waits for them.
const WARM_FOR = 60 * 1000;
const NOT_A_SERVER = 'This page has to be opened through a web server, for example python3 -m http.server, not as a file.';
const NOT_LOADED = 'The converter did not load, so nothing can be converted here. Reload the page to try again; '
    + 'if this goes on, the site\'s girconv.js or girconv.wasm is missing or damaged.';

// Past this many recordings the cards become a compact list.
const COMPACT_AFTER = 6;
// Cards made at a time while many are added, so that the page's thread is
// never held up for long.
const CARDS_AT_ONCE = 25;
// The live region changes at most this often, and a batch announces at
// most this many times before its last, whatever fails in it.
const ANNOUNCE_EVERY = 1500;
const ANNOUNCEMENTS_PER_BATCH = 9;

const page = {
    ready: null, // null while the converter loads, then true, or why it cannot run
    records: [], // { id, file, path, folder, card, state, words, result, outputs }, in the order added
    queue: [], // the records waiting, the next one first
    unrendered: [], // records added whose cards are still to be made
    converter: null, // { worker, ready, sent, warm } while a worker lives
    batch: null, // { finished, announced } from the first recording added to the last finished
    said: { waiting: [], ending: null, timer: null, last: 0 }, // what the live region is still to say
    cleared: null, // what Clear took, until Undo or the next recordings
    nextId: 0,
    zipping: false, // while a zip is being made
    zipAfterBatch: false, // Download all was pressed while the batch ran
    zipUrl: null,
    build: null, // the cache of the build this page loaded, once the service worker has told it
    toFailed: null, // the counts line's "F failed" as a button, with more than one result
};

const ICONS = {
    waiting: 'M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1Zm0 1.5a5.5 5.5 0 1 1 0 11 5.5 5.5 0 0 1 0-11Z',
    done: 'M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1Zm-1.1 10.2L3.8 8.1l1.1-1.1 2 2 4.2-4.2 1.1 1.1Z',
    warning: 'M8 1 15.5 14.5H.5Zm-.75 5v4.5h1.5V6Zm0 5.5V13h1.5v-1.5Z',
    failed: 'M8 1a7 7 0 1 0 0 14A7 7 0 0 0 8 1ZM5.2 4.1 8 6.9l2.8-2.8 1.1 1.1L9.1 8l2.8 2.8-1.1 1.1L8 9.1l-2.8 2.8-1.1-1.1L6.9 8 4.1 5.2Z',
};
ICONS.converting = ICONS.waiting;

function formatBytes(size) {
    if (size < 1024)
        return `${size} bytes`;
    if (size < 1024 * 1024)
        return `${(size / 1024).toFixed(1)} KiB`;
    return `${(size / (1024 * 1024)).toFixed(1)} MiB`;
}

const number = (text) => Number(text).toLocaleString('en');
const frames = (count) => `${number(count)} frame${Number(count) === 1 ? '' : 's'}`;

// The recording in plain words, from girconv --info's lines.
function summaryOf(info) {
    const given = (key, words) => (info[key] === undefined ? undefined : words(info[key]));
    const pad = (kind) => kind.replace(/^(\d)-button/, '$1-button pad').replace(', adaptor', ' on a four-pad adaptor');
    // a movie tells only whether it starts from a save state, and declares
    // no frame count
    const block = (size) => (size === 'none' ? 'none' : size === 'yes' ? 'needed' : `${number(size)} bytes`);
    const declared = info['frames-declared'] ?? info['frames-present'];
    const present = info['frames-present'] === declared ? number(info['frames-present'])
        : `${number(info['frames-present'])} of ${number(declared)} declared`;
    return [
        ['Frames', given('frames-present', () => present)],
        ['Duration', given('duration', (text) => text)],
        ['Frame rate', given('frame-rate', (rate) => `${rate} per second`)],
        ['Pad 1A', given('pad-1A', pad)],
        ['Pad 2A', given('pad-2A', pad)],
        ['Save state', given('save-state', block)],
        ['SRAM', given('sram', block)],
        ['Format', given('format', (form) => (form === 'gzip' ? 'gzip-compressed' : form))],
        ['Rerecords', given('rerecords', number)],
        ['Comment', given('comment', (text) => text)],
    ].filter(([, value]) => value !== undefined);
}

// The tool's lines, first match wins; the words lead the card, the line
// itself stays beneath them.
const WARNINGS = [
    [/recording ends after (\d+) of (\d+) frames/,
        (m) => `Converted, but the recording ends early: the movie has ${number(m[1])} of its ${frames(m[2])}.`],
    [/compressed data is damaged after (\d+) frames/,
        (m) => `Converted, but the compressed data is damaged: the movie has the ${frames(m[1])} before the damage.`],
    [/compressed data is damaged after the last frame/,
        () => 'Converted, but the compressed data is damaged after the last frame, so some of the movie\'s input may be wrong.'],
    [/checksum does not match|stored length does not match/,
        () => 'Converted: the movie is whole, but the recording\'s checksum does not match, so it may hold damaged input.'],
    [/gzip trailer is cut short/,
        () => 'Converted: the movie is whole, but the recording\'s checksum is missing, so it may hold damaged input.'],
];
const BLOCK_WORDS = { 'save-state': 'save state', SRAM: 'SRAM' };
const FAILURES = [
    [/data ends inside the header/, () => 'This file is too short to be a GIR recording.'],
    [/compressed data is damaged before the header ends/,
        () => 'The compressed data is damaged before the recording even begins.'],
    [/not a GIR recording \(wrong signature\)/, () => 'This is not a GIR recording.'],
    [/unsupported GIR version (\d+)/, (m) => `This recording is GIR version ${m[1]}; girconv knows only version 1.`],
    [/(save-state|SRAM) block of \d+ bytes is larger than supported/,
        (m) => `This recording's ${BLOCK_WORDS[m[1]]} is larger than girconv takes.`],
    [/(save-state|SRAM) block is shorter than declared/, (m) => `This recording ends inside its ${BLOCK_WORDS[m[1]]}.`],
    [/: cannot (open|read)/, () => 'The file could not be read.'],
];
// A movie is looked into, never converted.
const MOVIE_WORDS = 'A GMV movie, looked into: nothing converted. Its facts and input timeline are below.';
// a gzip movie's frames are not inflated here
const MOVIE_WORDS_GZIP = 'A gzip-compressed GMV movie, looked into: nothing converted. Its facts are below.';
const MOVIE_FAILURES = [
    [/GMV movie cut short/, () => 'This GMV movie ends inside its header.'],
    [/: cannot (open|read)/, () => 'The file could not be read.'],
];
const DROPPED_BACK = {
    movie: 'This is already a GMV movie: girconv makes movies from GIR recordings (.gir, .giz).',
    'save state': 'This is a save state, not a recording: girconv hands these back beside a movie.',
    SRAM: 'This is an SRAM file, not a recording: girconv hands these back beside a movie.',
};

function wordsFor(table, line, otherwise) {
    for (const [pattern, words] of table) {
        const match = pattern.exec(line);
        if (match)
            return words(match);
    }
    return otherwise;
}

// The card's state and its leading sentence.
function plainWords(record, result) {
    const line = (result.messages ?? []).join('\n');
    if (result.loadFailed !== undefined)
        return { state: 'failed', words: 'Not converted: the converter did not load.' };
    const explanation = result.refused ?? result.crashed ?? result.tooLarge;
    if (explanation !== undefined)
        return { state: 'failed', words: explanation };
    if (result.lookedInto) {
        if (result.status === 0)
            return { state: 'done', words: result.timeline ? MOVIE_WORDS : MOVIE_WORDS_GZIP };
        return { state: 'failed', words: wordsFor(MOVIE_FAILURES, line, 'This GMV movie could not be read.') };
    }
    if (result.status === 0 && result.movie !== undefined) {
        return line === '' ? { state: 'done', words: 'Converted.' }
            : { state: 'warning', words: wordsFor(WARNINGS, line, 'Converted, with a warning.') };
    }
    if (record.file.size === 0)
        return { state: 'failed', words: 'This file is empty: it holds no recording.' };
    if (result.droppedBack)
        return { state: 'failed', words: DROPPED_BACK[result.droppedBack] };
    return { state: 'failed', words: wordsFor(FAILURES, line, 'Not converted.') };
}

const finished = (state) => state !== 'waiting' && state !== 'converting';

// The card's status and button from the record; a card not made yet shows
// them when it is.
function setStatus(record, state, words) {
    record.state = state;
    record.words = words;
    const card = record.card;
    if (card === null)
        return;
    card.dataset.state = state;
    card.querySelector('.status .words').textContent = words;
    card.querySelector('.status path').setAttribute('d', ICONS[state]);
    const button = card.querySelector('.remove');
    button.textContent = finished(state) ? 'Remove' : 'Cancel';
    button.setAttribute('aria-label', `${button.textContent} ${record.path}`);
}

// Space starts a link as Enter does, as it does a button.
function linkKeys(event) {
    if (event.key === ' ' && event.target instanceof HTMLAnchorElement && event.target.classList.contains('button')) {
        event.preventDefault();
        event.target.click();
    }
}

function addDownload(list, label, output) {
    const link = document.createElement('a');
    link.className = 'button';
    link.href = output.url;
    link.download = output.name;
    link.textContent = `${label} `;
    const detail = document.createElement('span');
    detail.className = 'detail';
    detail.textContent = `${output.name}, ${formatBytes(output.blob.size)}`;
    link.append(detail);
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
}

// The outputs' names: the recording's stem in its folder, which no other
// recording in the list shares; the zip keeps the folders.
function nameOutputs(record, result) {
    const stem = outputStem(record.path);
    for (const [label, extension, blob] of [['Movie', 'gmv', result.movie], ['Save state', 'gst', result.saveState],
        ['SRAM', 'srm', result.sram]]) {
        if (blob === undefined)
            continue;
        const entry = `${stem}.${extension}`;
        record.outputs.push({
            label, entry, name: entry.slice(record.folder.length), blob, url: URL.createObjectURL(blob),
        });
    }
}

function showResult(record, result) {
    const { state, words } = plainWords(record, result);
    record.result = result;
    // a movie looked into has no outputs to name
    if (state !== 'failed' && !result.lookedInto)
        nameOutputs(record, result);
    setStatus(record, state, words);
    if (record.card !== null) {
        fillCard(record);
        rove(record.card);
    }
    page.batch ??= { finished: [], announced: 0 };
    page.batch.finished.push(record);
    if (state === 'failed')
        announce(record);
}

// What a finished card shows beneath its status.
function fillCard(record) {
    const card = record.card;
    const result = record.result;
    const toolLine = card.querySelector('.tool-line');
    const reason = result.loadFailed;
    const lines = reason !== undefined ? [reason] : result.messages ?? [];
    toolLine.textContent = lines.join('\n');
    toolLine.hidden = lines.length === 0;
    if (record.state === 'failed')
        return;
    const summary = card.querySelector('.summary');
    const facts = summaryOf(result.info ?? {});
    for (const [term, value] of facts) {
        const dt = document.createElement('dt');
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.textContent = value;
        summary.append(dt, dd);
    }
    summary.hidden = summary.childElementCount === 0;
    const line = card.querySelector('.facts');
    line.textContent = facts.filter(([term]) => term === 'Frames' || term === 'Duration')
        .map(([term, value]) => (term === 'Frames' ? `${value} frames` : value)).join(' · ');
    line.hidden = line.textContent === '';
    const downloads = card.querySelector('.downloads');
    for (const output of record.outputs)
        addDownload(downloads, output.label, output);
    if (result.timeline !== undefined) {
        const open = document.createElement('button');
        open.type = 'button';
        open.className = 'button secondary timeline-open';
        open.textContent = 'Input timeline';
        open.setAttribute('aria-label', `Input timeline of ${record.path}`);
        open.addEventListener('click', () => openTimeline(record, open));
        const item = document.createElement('li');
        item.append(open);
        downloads.append(item);
    }
    downloads.hidden = false;
}

function makeCard(record) {
    const card = document.getElementById('card').content.firstElementChild.cloneNode(true);
    record.card = card;
    card.querySelector('.name').textContent = record.path;
    card.dataset.recording = record.path;
    card.querySelector('.remove').addEventListener('click', () => removeRecording(record));
    setStatus(record, record.state, record.words);
    if (finished(record.state))
        fillCard(record);
    rove(card);
    return card;
}

// The compact list is one Tab stop a row: the control of it last reached,
// else its first; the arrow keys move along the row and to the rows above
// and below, Home and End to the row's ends.
const rowControls = (card) => [...card.querySelectorAll('.downloads a, .downloads button'),
    card.querySelector('.card-head .remove')];

function rove(card, reached = null) {
    const compact = document.getElementById('cards').classList.contains('compact');
    if (reached !== null) {
        card.querySelector('[data-rove]')?.removeAttribute('data-rove');
        reached.setAttribute('data-rove', '');
    }
    const current = card.querySelector('[data-rove]') ?? rowControls(card)[0];
    for (const control of rowControls(card)) {
        if (compact)
            control.tabIndex = control === current ? 0 : -1;
        else
            control.removeAttribute('tabindex');
    }
}

function roveKeys(event) {
    const cards = document.getElementById('cards');
    const card = event.target.closest?.('.card');
    if (!cards.classList.contains('compact') || card === null || event.altKey || event.ctrlKey || event.metaKey)
        return;
    const controls = rowControls(card);
    const at = controls.indexOf(event.target);
    if (at < 0)
        return;
    const shown = (row) => row?.matches('.card') && getComputedStyle(row).display !== 'none';
    const nextRow = (from, step) => {
        let row = step > 0 ? from.nextElementSibling : from.previousElementSibling;
        while (row !== null && !(shown(row) && rowControls(row).length > 0))
            row = step > 0 ? row.nextElementSibling : row.previousElementSibling;
        return row;
    };
    let target = null;
    if (event.key === 'ArrowRight' || event.key === 'ArrowLeft')
        target = controls[Math.max(0, Math.min(controls.length - 1, at + (event.key === 'ArrowRight' ? 1 : -1)))];
    else if (event.key === 'Home' || event.key === 'End')
        target = controls[event.key === 'Home' ? 0 : controls.length - 1];
    else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        const row = nextRow(card, event.key === 'ArrowDown' ? 1 : -1);
        // the same place in the row, or its last control
        target = row === null ? event.target : rowControls(row)[Math.min(at, rowControls(row).length - 1)];
    } else {
        return;
    }
    event.preventDefault();
    target.focus();
}

// The live region: one line per failure and one per batch, never a card's
// whole text, and no more often than ANNOUNCE_EVERY. Each change replaces
// what it said before, so that nothing is read twice.
function announce(failedRecord) {
    const said = page.said;
    if (failedRecord !== null) {
        if (page.batch.announced >= ANNOUNCEMENTS_PER_BATCH)
            return; // the batch's counts tell of it
        said.waiting.push(failedRecord.path);
    }
    if (said.timer !== null)
        return;
    said.timer = setTimeout(sayNow, Math.max(0, said.last + ANNOUNCE_EVERY - Date.now()));
    if (page.batch !== null)
        page.batch.announced++;
}

function failedLine(names) {
    const shown = names.length > 3 ? `${names.slice(0, 3).join(', ')} and ${names.length - 3} more`
        : names.join(' and ');
    return `${shown}: not converted.`;
}

function sayNow() {
    const said = page.said;
    said.timer = null;
    said.last = Date.now();
    const lines = [];
    if (said.waiting.length > 0)
        lines.push(failedLine(said.waiting));
    said.waiting = [];
    if (said.ending !== null) {
        const [only, ...more] = said.ending.finished;
        if (more.length > 0)
            lines.push(`${countsLine()}.`);
        else if (only !== undefined && only.result?.lookedInto && only.state !== 'failed')
            lines.push(`${only.path}: a GMV movie, looked into.`);
        else if (only !== undefined && only.state !== 'failed')
            lines.push(`${only.path}: converted${only.state === 'warning' ? ', with a warning' : ''}.`);
        said.ending = null;
    }
    if (lines.length > 0)
        say(...lines);
}

function say(...lines) {
    document.getElementById('announcements').replaceChildren(...lines.map((text) => {
        const line = document.createElement('p');
        line.textContent = text;
        return line;
    }));
}

// The counts in the command line's words: W of the N converted had a
// warning, and F failed.
function counts() {
    const tally = { done: 0, warning: 0, failed: 0, converting: 0, waiting: 0, movies: 0 };
    for (const record of page.records)
        tally[record.state === 'done' && record.result?.lookedInto ? 'movies' : record.state]++;
    return tally;
}

// The counts line in three parts, the failures apart: "N recordings: C
// converted (W with warnings), ", "F failed", then what is still to come.
function countsParts() {
    const tally = counts();
    const total = page.records.length;
    const pending = [[tally.converting, 'converting'], [tally.waiting, 'waiting']]
        .filter(([count]) => count > 0).map(([count, what]) => `, ${count} ${what}`).join('');
    const movies = tally.movies === 0 ? '' : `${tally.movies} movie${tally.movies === 1 ? '' : 's'} looked into, `;
    const noun = tally.movies === 0 ? 'recording' : 'file';
    return [`${total} ${noun}${total === 1 ? '' : 's'}: ${tally.done + tally.warning} converted `
        + `(${tally.warning} with warnings), ${movies}`, `${tally.failed} failed`, pending, tally.failed];
}

const countsLine = () => countsParts().slice(0, 3).join('');

function updateBatch() {
    const total = page.records.length;
    document.getElementById('batch').hidden = total === 0;
    document.getElementById('drop').classList.toggle('holding', total > 0);
    const [before, failedWords, after, failed] = countsParts();
    const tally = counts();
    const line = document.getElementById('counts');
    line.querySelector('.words').textContent = before;
    line.querySelector('.rest').textContent = after;
    // with more than one result, "F failed" leads to them
    const toFailed = page.toFailed;
    const failedPart = line.querySelector('.failed');
    if (failed > 0 && total > 1) {
        toFailed.textContent = failedWords;
        failedPart.replaceChildren(toFailed);
    } else {
        failedPart.textContent = failedWords;
    }
    const all = document.getElementById('download-all');
    all.disabled = !page.zipping && !page.zipAfterBatch && !page.records.some((r) => r.outputs.length > 0);
    all.setAttribute('aria-busy', String(page.zipping || page.zipAfterBatch));
    const waiting = document.getElementById('zip-waiting');
    const left = tally.converting + tally.waiting;
    waiting.hidden = !page.zipAfterBatch;
    if (page.zipAfterBatch) {
        waiting.textContent = `The zip of all is made once the ${left === 1 ? 'last recording is' : `${left} `
            + 'recordings still to convert are'} done.`;
    }
    const compact = total > COMPACT_AFTER;
    const cards = document.getElementById('cards');
    if (cards.classList.contains('compact') !== compact) {
        cards.classList.toggle('compact', compact);
        for (const card of cards.querySelectorAll('.card'))
            rove(card);
    }
    measureRows();
    document.getElementById('batch').classList.toggle('sticky', compact);
    stickyHeight();
    document.getElementById('filter').hidden = !compact;
    if (!compact)
        setFilter('all');
    else
        noneShown();
}

// The sticky batch line's height, which the page's scroll padding keeps
// clear, so that the focus and the rows scrolled to are never under it.
function stickyHeight() {
    const batch = document.getElementById('batch');
    const sticky = batch.classList.contains('sticky') && !batch.hidden;
    document.documentElement.style.setProperty('--sticky-height',
        `${sticky ? batch.getBoundingClientRect().height : 0}px`);
}

// Shows all recordings, or only those that failed or have a warning.
// A filter that leaves nothing says so, instead of an empty page.
const NONE_SHOWN = { failed: 'No recording has failed.', warning: 'No recording has a warning.' };
function setFilter(filter) {
    document.getElementById('cards').dataset.filter = filter;
    for (const button of document.querySelectorAll('#filter button'))
        button.setAttribute('aria-pressed', String(button.dataset.filter === filter));
    noneShown();
}

function noneShown() {
    const filter = document.getElementById('cards').dataset.filter ?? 'all';
    const note = document.getElementById('none-shown');
    note.hidden = filter === 'all' || page.records.some((record) => record.state === filter);
    note.textContent = NONE_SHOWN[filter] ?? '';
}

// Scrolls the list's first row shown to just under the batch line, which
// stays in view above it.
function showFirst() {
    const first = [...document.getElementById('cards').children].find((card) => card.offsetParent !== null);
    if (first === undefined)
        return null;
    const below = document.getElementById('batch').getBoundingClientRect().bottom;
    const { top, bottom } = first.getBoundingClientRect();
    if (top < below || bottom > innerHeight)
        window.scrollBy(0, top - below - 8);
    return first;
}

function filterBy(filter) {
    setFilter(filter);
    showFirst();
}

// The counts' "F failed" leads to the failures: the list filtered to them,
// or among a few cards, the first failed one.
function showFailed() {
    if (document.getElementById('cards').classList.contains('compact')) {
        filterBy('failed');
        showFirst()?.querySelector('.name').focus();
        return;
    }
    const card = document.querySelector('#cards > .card[data-state="failed"]');
    card?.scrollIntoView({ block: 'start' });
    card?.querySelector('.name').focus({ preventScroll: true });
}

function showNotReady(words, toolLine) {
    page.ready = words;
    const note = document.getElementById('not-ready');
    note.querySelector('.words').textContent = words;
    const line = note.querySelector('.tool-line');
    line.textContent = toolLine ?? '';
    line.hidden = toolLine === undefined;
    note.hidden = false;
    document.querySelector('#drop .hint').hidden = true;
    document.querySelector('#drop .private').hidden = true;
    for (const id of ['files', 'folder', 'try-sample'])
        document.getElementById(id).disabled = true;
}

// A worker's script, and the files it loads, from the build this page came
// with, whichever build the service worker now is.
const ofThisBuild = (script) => (page.build === null ? script : `${script}?build=${encodeURIComponent(page.build)}`);

// The worker that converts; its first message says whether the module runs.
// sent holds the records handed to it and not yet finished, in order.
function startConverter() {
    const converter = { worker: new Worker(ofThisBuild('worker.js')), ready: false, sent: [], warm: false };
    converter.worker.onmessage = ({ data }) => {
        if (data.ready) {
            converter.ready = true;
            if (page.ready === null) {
                page.ready = true;
                for (const id of ['files', 'folder', 'try-sample'])
                    document.getElementById(id).disabled = false;
            }
            pump();
        } else if (data.started !== undefined) {
            const record = converter.sent.find((sent) => sent.id === data.started);
            if (record) {
                setStatus(record, 'converting',
                    isLarge(record) ? `Converting ${formatBytes(record.file.size)}…` : 'Converting…');
            }
            updateBatch();
        } else if (data.progress !== undefined) {
            const record = converter.sent.find((sent) => sent.id === data.progress);
            if (record && record.state === 'converting') {
                setStatus(record, 'converting',
                    `Converting ${formatBytes(record.file.size)}… ${Math.floor(data.share * 100)}% read`);
            }
        } else if (data.loadFailed !== undefined && data.id === undefined) {
            converterFailed(converter, data.loadFailed);
        } else {
            finishRecording(converter, data);
        }
    };
    converter.worker.onerror = (event) => {
        event.preventDefault();
        const reason = event.message || 'worker.js did not load';
        if (converter.ready) {
            // a conversion broke the worker: that recording fails, the rest go on
            const [record] = stopConverter();
            if (record) {
                page.queue.shift(); // put back first in line, it fails instead
                showResult(record, { crashed: `The converter stopped unexpectedly (${reason}).` });
            }
            pump();
        } else {
            converterFailed(converter, reason);
        }
    };
    return converter;
}

// Fails every recording left: those the worker had wait first in line.
function converterFailed(converter, reason) {
    if (page.converter === converter)
        stopConverter();
    const failed = page.queue;
    page.queue = [];
    showNotReady(NOT_LOADED, reason);
    for (const record of failed)
        showResult(record, { loadFailed: reason });
    endBatch();
}

// Ends the worker; the records it had not finished wait again, first in
// line, and are returned.
function stopConverter() {
    if (page.converter === null)
        return [];
    const unfinished = page.converter.sent;
    page.converter.worker.terminate();
    page.converter = null;
    for (const record of unfinished)
        setStatus(record, 'waiting', 'Waiting');
    page.queue.unshift(...unfinished);
    return unfinished;
}

function finishRecording(converter, result) {
    const at = converter.sent.findIndex((record) => record.id === result.id);
    if (at < 0)
        return; // cancelled after it was sent
    const [record] = converter.sent.splice(at, 1);
    showResult(record, result);
    if (isLarge(record))
        stopConverter();
    pump();
}

const batchRunning = () => page.queue.length > 0 || page.converter?.sent.length > 0;

// The batch is over once nothing waits or converts: its counts are said,
// and the zip asked for meanwhile is made.
function endBatch() {
    updateBatch();
    if (batchRunning())
        return;
    if (page.zipAfterBatch) {
        page.zipAfterBatch = false;
        downloadAll();
    }
    if (page.batch === null)
        return;
    page.said.ending = page.batch;
    page.batch = null;
    announce(null);
}

// Hands the waiting recordings to the worker, starting one when none lives:
// a few small ones ahead, so that the worker never waits for the page (all
// of a large batch at once would hold the page up), and a large one alone.
// Ends the worker once nothing is left.
function pump() {
    updateBatch();
    if (page.ready !== true)
        return;
    const converter = page.converter;
    if (page.queue.length === 0) {
        if (converter === null || (converter.sent.length === 0 && !converter.warm)) {
            stopConverter();
            endBatch();
        }
        return;
    }
    if (converter === null) {
        try {
            page.converter = startConverter();
        } catch (error) {
            converterFailed(null, error.message);
            return;
        }
    }
    page.converter.warm = false;
    const sent = page.converter.sent;
    while (page.queue.length > 0 && sent.length < IN_FLIGHT) {
        if (sent.length > 0 && (isLarge(sent[0]) || isLarge(page.queue[0])))
            break;
        const record = page.queue.shift();
        sent.push(record);
        page.converter.worker.postMessage({ id: record.id, file: record.file });
    }
}

// A worker started as the file chooser opens or files are dragged in has
// started its module by the time they come; unused, it is ended again.
function warmConverter() {
    if (page.ready !== true || page.converter !== null)
        return;
    try {
        page.converter = startConverter();
    } catch {
        return; // pump says why, when files come
    }
    const warmed = page.converter;
    warmed.warm = true;
    setTimeout(() => {
        if (page.converter === warmed && warmed.warm)
            stopConverter();
    }, WARM_FOR);
}

// Whether a file is a GMV movie, told by its first bytes as the converter
// tells it.
async function isMovieFile(file) {
    try {
        const head = new Uint8Array(await file.slice(0, HEAD_SIZE).arrayBuffer());
        return isMovieStart(await leadingBytes(head, GMV_SIGNATURE.length));
    } catch {
        return false; // unreadable: its conversion says why
    }
}

// files are { file, path }: path is the file's place in a folder chosen or
// dropped ("takes/day 1/take.gir"), or its own name. A choice that comes
// while one before it is still being looked at waits for it.
function addRecordings(files) {
    if (files.length === 0 || typeof page.ready === 'string')
        return;
    if (page.adding)
        page.adding.push(files);
    else
        takeRecordings(files);
}

function takeRecordings(files) {
    forgetCleared();
    // in the order of their paths, however they came, so that the same
    // pairs are refused in the same words; a file already in the list or
    // given twice (the same path, size and time) is converted once
    const sameFile = (one, other) => one.path === other.path && one.file.size === other.file.size
        && one.file.lastModified === other.file.lastModified;
    const known = (given) => page.records.some((record) => sameFile(record, given));
    files = [...files].sort((a, b) => a.path.localeCompare(b.path))
        .filter((given, at, all) => at === 0 || !sameFile(all[at - 1], given));
    const again = files.filter(known).map(({ path }) => path);
    files = files.filter((given) => !known(given));
    if (again.length > 0) {
        say(`${again.length > 3 ? `${again.slice(0, 3).join(', ')} and ${again.length - 3} more` : again.join(' and ')}: `
            + 'already in the list, not converted again.');
    }
    if (files.length === 0)
        return;
    // new recordings are never hidden by a filter
    setFilter('all');
    page.batch ??= { finished: [], announced: 0 };
    // recordings whose outputs would share names with others' are refused
    // before they are read
    // a movie is looked into and makes no outputs, so it shares no names:
    // where names would be shared, the files that share them are looked at
    // first (rarely; every other choice is taken at once)
    const outputsHeld = (record) => record.state !== 'failed' && !record.movie && !record.result?.lookedInto;
    const heldBy = new Map(page.records.filter(outputsHeld).map((record) => [outputStem(record.path).toLowerCase(),
        record]));
    const held = new Map([...heldBy].map(([stem, record]) => [stem, record.path]));
    const clashes = sharedOutputs(files.map(({ path }) => path), held);
    if (clashes.every((clash) => clash === null)) {
        addTaken(files, clashes, held, new Set());
        return;
    }
    page.adding = [];
    const suspects = files.filter((_, at) => clashes[at] !== null).map(({ file }) => file)
        .concat(files.flatMap(({ path }) => {
            const holder = heldBy.get(outputStem(path).toLowerCase());
            return holder === undefined ? [] : [holder.file];
        }));
    Promise.all(suspects.map(async (file) => [file, await isMovieFile(file)])).then((told) => {
        const movies = new Set(told.filter(([, movie]) => movie).map(([file]) => file));
        for (const record of heldBy.values())
            record.movie ||= movies.has(record.file);
        const stillHeld = new Map([...heldBy].filter(([, record]) => !record.movie)
            .map(([stem, record]) => [stem, record.path]));
        const recordings = files.filter(({ file }) => !movies.has(file));
        const shared = sharedOutputs(recordings.map(({ path }) => path), stillHeld);
        const movieOrClash = files.map((given) => (movies.has(given.file) ? null : shared[recordings.indexOf(given)]));
        if (typeof page.ready !== 'string')
            addTaken(files, movieOrClash, stillHeld, movies);
        const waiting = page.adding;
        page.adding = null;
        waiting.forEach(addRecordings);
    });
}

// Puts the recordings of a choice in the list: each with its clash, or
// null and to be converted.
function addTaken(files, clashes, held, movies) {
    const added = [];
    files.forEach(({ file, path }, at) => {
        const folder = path.slice(0, path.length - file.name.length);
        const record = {
            id: page.nextId++, file, path, folder, card: null, state: 'waiting', words: 'Waiting', result: null,
            outputs: [], movie: movies.has(file),
        };
        page.records.push(record);
        added.push(record);
        const clash = clashes[at];
        if (clash === null) {
            page.queue.push(record);
            return;
        }
        const others = clash.with.length > 3 ? `${clash.with.slice(0, 3).join(', ')} and ${clash.with.length - 3} more`
            : clash.with.join(' and ');
        const names = `${outputStem(path).slice(folder.length)}.gmv`;
        showResult(record, {
            refused: held.has(outputStem(path).toLowerCase())
                ? `Not converted: the outputs of ${others}, in the list already, have the same names (${names}). `
                    + 'Remove it first, or rename this one.'
                : `Not converted: ${others} would have outputs of the same names (${names}). `
                    + 'Rename one of them, or convert them apart.',
            messages: clash.lines,
        });
    });
    pump();
    // newest first, under the batch line, and brought into view with it
    const anchor = document.createComment('added');
    document.getElementById('cards').prepend(anchor);
    page.unrendered.push({ records: added, anchor, shown: false });
    renderSome();
}

// The height of a drawn row of each finished state, for the rows off
// screen that are not drawn, so that the list's height holds still as it
// scrolls.
function measureRows() {
    const cards = document.getElementById('cards');
    if (!cards.classList.contains('compact'))
        return;
    for (const state of ['done', 'warning', 'failed']) {
        const drawn = [...cards.querySelectorAll(`.card[data-state="${state}"]`)].find((card) => {
            const { top, bottom } = card.getBoundingClientRect();
            return bottom > 0 && top < innerHeight;
        });
        if (drawn === undefined)
            continue;
        // the placeholder is the row's content, inside its padding and border
        const style = getComputedStyle(drawn);
        const around = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth']
            .reduce((sum, key) => sum + parseFloat(style[key]), 0);
        cards.style.setProperty(`--row-${state}`, `${drawn.getBoundingClientRect().height - around}px`);
    }
}

// Makes the cards of the recordings added, a few at a time.
let rendering = null;
function renderSome() {
    rendering = null;
    const group = page.unrendered[0];
    if (group === undefined)
        return;
    const made = document.createDocumentFragment();
    for (const record of group.records.splice(0, CARDS_AT_ONCE)) {
        if (page.records.includes(record))
            made.append(makeCard(record));
    }
    group.anchor.before(made);
    if (!group.shown) {
        group.shown = true;
        document.getElementById('batch').scrollIntoView({ block: 'nearest' });
        group.anchor.parentNode.firstElementChild?.scrollIntoView({ block: 'nearest' });
    }
    if (group.records.length === 0) {
        group.anchor.remove();
        page.unrendered.shift();
    }
    if (page.unrendered.length > 0)
        rendering = setTimeout(renderSome, 0);
}

function releaseOutputs(record) {
    for (const output of record.outputs)
        URL.revokeObjectURL(output.url);
    record.outputs = [];
}

// Cancels a recording that waits or converts, or removes a finished one;
// the focus moves to the next card's name, which no conversion changes.
function removeRecording(record) {
    const converter = page.converter;
    if (converter !== null && converter.sent[0] === record && record.state === 'converting') {
        stopConverter();
    } else if (converter !== null && converter.sent.includes(record)) {
        converter.sent.splice(converter.sent.indexOf(record), 1);
        converter.worker.postMessage({ cancel: record.id });
    }
    const at = page.queue.indexOf(record);
    if (at >= 0)
        page.queue.splice(at, 1);
    releaseOutputs(record);
    page.records = page.records.filter((other) => other !== record);
    const shown = (card) => card && getComputedStyle(card).display !== 'none';
    let next = record.card.nextElementSibling;
    while (next && !shown(next))
        next = next.nextElementSibling;
    let previous = record.card.previousElementSibling;
    while (previous && !shown(previous))
        previous = previous.previousElementSibling;
    record.card.remove();
    ((next ?? previous)?.querySelector('.name') ?? document.getElementById('files')).focus();
    pump();
}

// Clear takes every result away, a batch still running too; Undo brings
// them back, and those not finished wait again.
function clearResults() {
    forgetCleared();
    stopConverter();
    clearTimeout(rendering);
    rendering = null;
    for (const group of page.unrendered)
        group.anchor.remove();
    const cards = document.getElementById('cards');
    page.cleared = { records: page.records, cards: [...cards.children], unrendered: page.unrendered };
    page.records = [];
    page.queue = [];
    page.unrendered = [];
    page.batch = null;
    page.zipAfterBatch = false;
    cards.replaceChildren();
    document.getElementById('zip-problem').hidden = true;
    const note = document.getElementById('cleared');
    const count = page.cleared.records.length;
    note.querySelector('.words').textContent = `${count} result${count === 1 ? '' : 's'} cleared.`;
    note.hidden = false;
    say('Results cleared.');
    updateBatch();
    document.getElementById('undo').focus();
}

function undoClear() {
    const cleared = page.cleared;
    page.cleared = null;
    document.getElementById('cleared').hidden = true;
    page.records = cleared.records.concat(page.records);
    document.getElementById('cards').append(...cleared.cards);
    for (const group of cleared.unrendered) {
        document.getElementById('cards').append(group.anchor);
        page.unrendered.push(group);
    }
    const unfinished = cleared.records.filter((record) => !finished(record.state));
    if (unfinished.length > 0) {
        page.batch ??= { finished: [], announced: 0 };
        page.queue.push(...unfinished);
    }
    say(`${cleared.records.length} result${cleared.records.length === 1 ? '' : 's'} back.`);
    renderSome();
    pump();
    document.getElementById('clear').focus();
}

// What Clear took is let go for good.
function forgetCleared() {
    if (page.cleared === null)
        return;
    for (const record of page.cleared.records)
        releaseOutputs(record);
    page.cleared = null;
    document.getElementById('cleared').hidden = true;
    if (page.zipUrl !== null)
        URL.revokeObjectURL(page.zipUrl);
    page.zipUrl = null;
}

// Download all keeps the focus while the zip is made: the button stays as
// it is, busy, and a second press meanwhile does nothing. Pressed while
// recordings still convert, it waits for them, and says so: a zip of part
// of the batch under the name of all of it would pass for the whole.
function downloadAll() {
    if (page.zipping || page.zipAfterBatch)
        return;
    if (batchRunning()) {
        page.zipAfterBatch = true;
        updateBatch();
        return;
    }
    const entries = page.records.flatMap((record) => record.outputs.map(({ entry, blob }) => ({ name: entry, blob })));
    const problem = document.getElementById('zip-problem');
    problem.hidden = true;
    const zipper = new Worker(ofThisBuild('zipper.js'));
    const done = (words) => {
        zipper.terminate();
        page.zipping = false;
        if (words !== undefined) {
            problem.textContent = words;
            problem.hidden = false;
        }
        updateBatch();
    };
    zipper.onmessage = ({ data }) => {
        if (data.failed !== undefined) {
            done(`The zip could not be made (${data.failed}).`);
            return;
        }
        if (page.zipUrl !== null)
            URL.revokeObjectURL(page.zipUrl);
        page.zipUrl = URL.createObjectURL(data.zip);
        const link = document.createElement('a');
        link.href = page.zipUrl;
        link.download = ZIP_NAME;
        link.hidden = true;
        document.body.append(link);
        link.click();
        link.remove();
        done();
    };
    zipper.onerror = (event) => {
        event.preventDefault();
        done(`The zip could not be made (${event.message || 'zipper.js did not load'}).`);
    };
    page.zipping = true;
    updateBatch();
    zipper.postMessage({ entries });
}

// The site's own sample, to try the page without a recording of one's
// own; one time for it, so that a second press finds it in the list.
async function trySample() {
    warmConverter();
    try {
        const response = await fetch('sample.giz');
        if (!response.ok)
            throw new Error(`HTTP ${response.status}`);
        const file = new File([await response.blob()], 'sample.giz', { lastModified: 0 });
        addRecordings([{ file, path: 'sample.giz' }]);
    } catch (error) {
        say(`The sample recording could not be loaded (${reasonOf(error)}).`);
    }
}

// Every recording in the folders and files dropped, subfolders included.
async function droppedFiles(transfer) {
    const found = [];
    const entries = [...transfer.items].map((item) => item.webkitGetAsEntry?.()).filter((entry) => entry);
    if (entries.length === 0)
        return [...transfer.files].map((file) => ({ file, path: file.name }));
    const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
    const walk = async (entry, inFolder) => {
        if (entry.isFile) {
            if (!inFolder || isRecordingName(entry.name))
                found.push({ file: await fileOf(entry), path: entry.fullPath.replace(/^\//, '') });
            return;
        }
        const reader = entry.createReader();
        for (;;) {
            const some = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
            if (some.length === 0)
                break;
            for (const inside of some)
                await walk(inside, true);
        }
    };
    for (const entry of entries)
        await walk(entry, false);
    return found.sort((a, b) => a.path.localeCompare(b.path));
}

// A drag of files anywhere makes the whole window the drop target. The
// browser sends dragover all the while something is held over the page, so
// a drag cancelled or taken elsewhere ends when they stop.
const DRAG_GONE = 1000;
function watchDrags() {
    const target = document.getElementById('drop-target');
    const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
    let gone = null;
    const hide = () => {
        clearTimeout(gone);
        target.hidden = true;
    };
    const held = () => {
        clearTimeout(gone);
        gone = setTimeout(hide, DRAG_GONE);
    };
    document.addEventListener('dragenter', (event) => {
        if (!carriesFiles(event) || typeof page.ready === 'string')
            return;
        event.preventDefault();
        target.hidden = false;
        held();
        warmConverter();
    });
    document.addEventListener('dragleave', (event) => {
        if (event.relatedTarget === null)
            hide();
    });
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        if (event.dataTransfer)
            event.dataTransfer.dropEffect = typeof page.ready === 'string' ? 'none' : 'copy';
        if (!target.hidden)
            held();
    });
    document.addEventListener('drop', async (event) => {
        event.preventDefault();
        hide();
        if (event.dataTransfer)
            addRecordings(await droppedFiles(event.dataTransfer));
    });
}

// The service worker; a new version waits until the user reloads for it.
// Another tab may have let it take over already: Reload then only reloads.
// The page learns its own build's cache, which its workers name, so that
// they load the files it loaded with.
function watchVersions() {
    if (!('serviceWorker' in navigator))
        return; // the page works as well, only not offline
    let asked = false;
    const askBuild = () => {
        if (page.build === null)
            navigator.serviceWorker.controller?.postMessage('build');
    };
    navigator.serviceWorker.addEventListener('message', ({ data }) => {
        if (typeof data?.build === 'string' && page.build === null)
            page.build = data.build;
    });
    navigator.serviceWorker.startMessages();
    askBuild();
    const offer = (waiting) => {
        if (!waiting || navigator.serviceWorker.controller === null)
            return; // the first visit: nothing older shows
        document.getElementById('new-version').hidden = false;
        document.getElementById('reload').onclick = () => {
            if (waiting.state !== 'installed') {
                location.reload();
                return;
            }
            asked = true;
            waiting.postMessage('take over');
        };
    };
    navigator.serviceWorker.register('sw.js').then((registration) => {
        offer(registration.waiting);
        registration.addEventListener('updatefound', () => {
            const installing = registration.installing;
            // a tab behind others may hear of it once it is installed
            if (installing === null)
                offer(registration.waiting);
            installing?.addEventListener('statechange', () => {
                if (installing.state === 'installed')
                    offer(installing);
            });
        });
    }).catch(() => {});
    // the first visit's worker takes the page over too, with no reload
    navigator.serviceWorker.addEventListener('controllerchange', () => {
        if (asked)
            location.reload();
        else
            askBuild();
    });
}

// The timeline of one movie's input, in the dialog: rows of buttons, time
// across, zoomed and scrolled by its buttons, the wheel, a drag or the
// keyboard; the frames and buttons under the pointer (or the keyboard's
// cursor) are told beneath it, and the presses as text below that. The
// picture's columns are its device pixels; the cursor and the pointer name
// one whole column each.
const TIMELINE_ROW = 16; // CSS pixels
// the least room between two of the time axis's ticks, in CSS pixels
const TICK_GAP = 110;
// the room a tick's label takes, in CSS pixels
const TICK_LABEL = 80;
const TIMELINE_MIN_SPAN = 16; // frames across at the closest zoom
// the wheel's pixels that zoom twice as far in or out
const WHEEL_DOUBLING = 200;
const WHEEL_LINE = 16;
const timeline = {
    record: null, opener: null, rows: [], start: 0, span: 0, view: null, width: 1,
    cursor: null, // the keyboard's column, drawn
    pointed: null, // the column the readout tells of, the cursor's or the pointer's
    zooming: 0, // doublings the wheel asked for that have not yet changed the span
    goal: null, // a frame gone to, whose column the cursor takes once drawn
    speak: false, // whether the next drawing is told to the live region
    hover: false, // whether the pointer is over the picture, which marks its column
    drawing: 0,
    listing: 0, // the text view's page of presses being read; an older one is dropped
    listed: null, // { bit, first, shown }: the page of presses shown
};
// Where the focus goes when a control disables itself: its opposite, else
// the picture.
const TIMELINE_INSTEAD = { in: 'out', out: 'in', whole: 'in', earlier: 'later', later: 'earlier' };

function setUpTimeline() {
    const dialog = document.getElementById('timeline');
    const canvas = dialog.querySelector('canvas');
    document.getElementById('timeline-close').addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
        timeline.record = null;
        timeline.view = null;
        timeline.opener?.focus();
    });
    for (const button of dialog.querySelectorAll('[data-move]'))
        button.addEventListener('click', () => moveTimeline(button.dataset.move));
    for (const button of dialog.querySelectorAll('[data-press]'))
        button.addEventListener('click', () => goToPress(Number(button.dataset.press)));
    document.getElementById('press-list-button').addEventListener('change', () => showPresses({ index: 0 }));
    for (const button of dialog.querySelectorAll('[data-presses]')) {
        button.addEventListener('click', () => {
            if (timeline.listed === null)
                return;
            const { first, shown } = timeline.listed;
            showPresses({ index: Math.max(0, first + Number(button.dataset.presses) * PRESSES_SHOWN
                + (Number(button.dataset.presses) > 0 ? shown - PRESSES_SHOWN : 0)) });
        });
    }
    dialog.querySelector('.press-list-from').addEventListener('submit', (event) => {
        event.preventDefault();
        const summary = timeline.record.result.timeline;
        const text = document.getElementById('press-list-from').value;
        const frame = text.trim() === '' ? 0 : frameOf(text, summary.rate, summary.frames);
        if (frame === null) {
            dialog.querySelector('.press-range').textContent = `Give a frame from 0 to ${number(summary.frames - 1)}, `
                + 'or a time such as 0:00:20.000.';
            return;
        }
        showPresses({ frame });
    });
    dialog.querySelector('.timeline-goto').addEventListener('submit', (event) => {
        event.preventDefault();
        goTo(document.getElementById('timeline-goto').value);
    });
    const columnOf = (event) => Math.floor((event.offsetX / Math.max(1, canvas.clientWidth)) * timeline.width);
    canvas.addEventListener('pointermove', (event) => {
        if (event.buttons === 1 && timeline.dragFrom !== undefined) {
            const frames = ((event.clientX - timeline.dragFrom) * timeline.span) / canvas.clientWidth;
            timeline.dragFrom = event.clientX;
            timeline.start -= frames;
            drawTimeline();
            return;
        }
        timeline.hover = true;
        pointAt(columnOf(event), false);
    });
    canvas.addEventListener('pointerleave', () => {
        timeline.hover = false;
        placeMarker();
    });
    canvas.addEventListener('pointerdown', (event) => {
        timeline.dragFrom = event.clientX;
        canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointerup', () => {
        timeline.dragFrom = undefined;
    });
    // The plain wheel scrolls the page, unless the picture has the focus or
    // a modifier is held (a trackpad's pinch comes with Ctrl); the zoom
    // follows the gesture's size, so a trackpad's many small steps zoom as
    // far as a wheel's few large ones.
    canvas.addEventListener('wheel', (event) => {
        const horizontal = Math.abs(event.deltaX) > Math.abs(event.deltaY);
        const taken = horizontal || document.activeElement === canvas || event.ctrlKey || event.metaKey
            || event.altKey;
        if (!taken || timeline.record === null)
            return;
        event.preventDefault();
        const unit = event.deltaMode === 1 ? WHEEL_LINE : event.deltaMode === 2 ? canvas.clientWidth : 1;
        if (horizontal) {
            timeline.start += ((event.deltaX * unit) / canvas.clientWidth) * timeline.span;
            drawTimeline();
        } else {
            zoomTimeline(-(event.deltaY * unit) / WHEEL_DOUBLING, event.offsetX / canvas.clientWidth);
        }
    }, { passive: false });
    canvas.addEventListener('keydown', (event) => {
        // one device pixel a step, so that every column can be told; with
        // Shift, ten CSS pixels
        const step = event.shiftKey ? Math.round(10 * devicePixelRatio) : 1;
        const from = timeline.cursor ?? Math.floor(timeline.width / 2);
        const moves = {
            ArrowLeft: () => pointAt(from - step, true),
            ArrowRight: () => pointAt(from + step, true),
            '+': () => moveTimeline('in'),
            '=': () => moveTimeline('in'),
            '-': () => moveTimeline('out'),
            Home: () => moveTimeline('whole'),
            PageUp: () => moveTimeline('earlier'),
            PageDown: () => moveTimeline('later'),
        };
        if (moves[event.key] !== undefined) {
            event.preventDefault();
            moves[event.key]();
        }
    });
    // drawn again at a new size, or in the colours of a new scheme
    const redraw = () => {
        if (timeline.record !== null)
            drawTimeline();
    };
    new ResizeObserver(redraw).observe(canvas);
    for (const query of ['(prefers-color-scheme: dark)', '(forced-colors: active)'])
        matchMedia(query).addEventListener('change', redraw);
}

function openTimeline(record, opener) {
    const summary = record.result.timeline;
    const dialog = document.getElementById('timeline');
    Object.assign(timeline, {
        record, opener, rows: timelineRows(summary.kinds), start: 0, span: Math.max(1, summary.frames), cursor: null,
        pointed: null, zooming: 0, speak: false, goal: null, hover: false, listed: null,
    });
    for (const button of dialog.querySelectorAll('[data-presses]'))
        button.disabled = true;
    document.getElementById('timeline-heading').textContent = `Input of ${record.path}`;
    dialog.querySelector('.rows').replaceChildren(...timeline.rows.map((row) => {
        const item = document.createElement('li');
        item.textContent = row.label;
        return item;
    }));
    for (const id of ['timeline-button', 'press-list-button']) {
        document.getElementById(id).replaceChildren(...timeline.rows.map((row) => {
            const option = document.createElement('option');
            option.value = row.bit;
            option.textContent = `Pad ${row.label}`;
            return option;
        }));
    }
    document.getElementById('press-list-from').value = '';
    dialog.querySelector('canvas').setAttribute('aria-label', `The input of ${record.path}, frame by frame: `
        + 'the arrow keys move along it, and the same presses are listed as text below');
    const kinds = summary.kinds.map((kind, pad) => `pad ${pad + 1} ${kind}-button`).join(', ');
    dialog.querySelector('.presses tbody').replaceChildren(...timeline.rows.map((row) => {
        const button = summary.buttons[row.bit];
        const cells = [`Pad ${row.label}`, number(button.pressed), number(button.presses)];
        const line = document.createElement('tr');
        line.append(...cells.map((text, at) => {
            const cell = document.createElement(at === 0 ? 'th' : 'td');
            if (at === 0)
                cell.scope = 'row';
            cell.textContent = text;
            return cell;
        }));
        return line;
    }));
    dialog.querySelector('.presses summary').textContent = `Presses as text (${number(summary.frames)} frames, `
        + `${summary.rate} a second, ${kinds})`;
    dialog.querySelector('.pointer').textContent = 'Point at the picture, or focus it and use the arrow keys, '
        + 'to see the frames and buttons there.';
    dialog.querySelector('.said').textContent = '';
    dialog.showModal();
    drawTimeline();
    showPresses({ index: 0 });
}

// Zooms around the keyboard's cursor, where there is one, else the middle.
function moveTimeline(move, around = timeline.cursor === null ? 0.5 : (timeline.cursor + 0.5) / timeline.width) {
    const frames = timeline.record.result.timeline.frames;
    if (move === 'in' || move === 'out') {
        zoomTimeline(move === 'in' ? 1 : -1, around);
        return;
    }
    if (move === 'whole') {
        timeline.span = frames;
        timeline.start = 0;
    } else if (move === 'earlier' || move === 'later') {
        timeline.start += (move === 'later' ? 1 : -1) * Math.max(1, Math.round(timeline.span / 2));
    }
    timeline.speak = true;
    drawTimeline();
}

// A frame ("1200") or a time ("0:00:20", "1:23.5", "20.5s"), as a frame of
// the movie, or null.
function frameOf(text, rate, frames) {
    const given = text.trim().replace(/,/g, '');
    let frame = null;
    if (/^\d+$/.test(given)) {
        frame = Number(given);
    } else {
        const time = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?)s?$/.exec(given);
        if (time !== null && (given.includes(':') || given.endsWith('s') || given.includes('.'))) {
            const seconds = Number(time[1] ?? 0) * 3600 + Number(time[2] ?? 0) * 60 + Number(time[3]);
            frame = Math.floor(seconds * rate + 1e-9);
        }
    }
    return frame !== null && frame < frames ? frame : null;
}

// Shows a frame in the middle of the view, at the zoom it has, with the
// keyboard's cursor on its column.
function goTo(text) {
    const summary = timeline.record.result.timeline;
    const frame = frameOf(text, summary.rate, summary.frames);
    if (frame === null) {
        const words = `Give a frame from 0 to ${number(summary.frames - 1)}, or a time such as 0:00:20.000.`;
        document.querySelector('#timeline .pointer').textContent = words;
        document.querySelector('#timeline .said').textContent = words;
        timeline.pointed = null;
        return;
    }
    timeline.start = frame - timeline.span / 2;
    timeline.goal = frame;
    timeline.speak = true;
    drawTimeline();
}

// The movie a timeline shows: the one made, or the movie looked into.
const movieOf = (record) => (record.result.lookedInto ? record.file
    : record.outputs.find((output) => output.label === 'Movie').blob);

// The movie's frames [first, end) as bytes, 3 a frame.
async function movieFrames(record, first, end) {
    return new Uint8Array(await movieOf(record)
        .slice(MOVIE_HEADER + MOVIE_FRAME * first, MOVIE_HEADER + MOVIE_FRAME * end).arrayBuffer());
}

// The first frame of a press of a button after frame from (direction 1),
// or the last before it (-1), or null: the movie's frames a stretch at a
// time, stretches whose blocks never hold the button passed over.
const PRESS_STRETCH = 256 * TIMELINE_BLOCK;
async function findPress(record, bit, from, direction) {
    const summary = record.result.timeline;
    const held = (bytes, at) => (pressedAt(bytes, at * MOVIE_FRAME) >>> bit) & 1;
    const stretches = Math.ceil(summary.frames / PRESS_STRETCH);
    for (let stretch = Math.floor(from / PRESS_STRETCH); stretch >= 0 && stretch < stretches; stretch += direction) {
        const start = stretch * PRESS_STRETCH;
        const end = Math.min(summary.frames, start + PRESS_STRETCH);
        let any = false;
        for (let block = start / TIMELINE_BLOCK; block < end / TIMELINE_BLOCK && !any; block++)
            any = summary.counts[block * TIMELINE_BITS + bit] > 0;
        if (!any)
            continue;
        // one frame before the stretch too, to tell a press that starts at it
        const first = Math.max(0, start - 1);
        const bytes = await movieFrames(record, first, end);
        const starts = (frame) => held(bytes, frame - first) === 1 && (frame === 0 || held(bytes, frame - 1 - first) === 0);
        if (direction > 0) {
            for (let frame = Math.max(start, from + 1); frame < end; frame++) {
                if (starts(frame))
                    return frame;
            }
        } else {
            for (let frame = Math.min(end, from) - 1; frame >= start; frame--) {
                if (starts(frame))
                    return frame;
            }
        }
    }
    return null;
}

// Moves the cursor to the next or previous press of the button chosen,
// from the cursor's column (or the view's middle).
async function goToPress(direction) {
    const record = timeline.record;
    const view = timeline.view;
    if (record === null || view === null)
        return;
    const bit = Number(document.getElementById('timeline-button').value);
    const at = timeline.cursor ?? Math.floor(timeline.width / 2);
    const from = direction > 0 ? view.ranges[2 * at + 1] - 1 : view.ranges[2 * at];
    // busy until the press is found and drawn, as while a view is drawn
    const canvas = document.querySelector('#timeline canvas');
    canvas.setAttribute('aria-busy', 'true');
    const frame = await findPress(record, bit, from, direction);
    if (timeline.record !== record)
        return;
    if (frame === null) {
        canvas.setAttribute('aria-busy', 'false');
        const label = timeline.rows.find((row) => row.bit === bit).label;
        const words = `No ${direction > 0 ? 'later' : 'earlier'} press of ${label}.`;
        document.querySelector('#timeline .pointer').textContent = words;
        document.querySelector('#timeline .said').textContent = words;
        return;
    }
    goTo(String(frame));
}

// Presses of a button, count of them as [first, last] frames, from the
// press numbered index (counted from 0) or from the first to begin at or
// after a frame: the block that holds it from the summary's presses begun
// per block, then the movie's frames from there, a stretch at a time,
// stretches that neither begin nor end a press of it passed over unread.
// Gives the first one's number and the presses.
async function listPresses(record, bit, { index = null, frame = null }, count) {
    const summary = record.result.timeline;
    const blocks = Math.ceil(summary.frames / TIMELINE_BLOCK);
    const begun = (block) => summary.starts[block * TIMELINE_BITS + bit];
    let block = 0;
    let number = 0; // the presses begun before the frame scanned
    if (index !== null) {
        for (; block < blocks - 1 && number + begun(block) <= index; block++)
            number += begun(block);
    } else {
        for (; block < Math.floor(frame / TIMELINE_BLOCK); block++)
            number += begun(block);
    }
    const wanted = (at) => (index !== null ? number >= index : at >= frame);
    let at = block * TIMELINE_BLOCK;
    let held = at > 0 ? (pressedAt(await movieFrames(record, at - 1, at), 0) >>> bit) & 1 : 0;
    let first = null;
    const presses = [];
    while (at < summary.frames && (presses.length < count || held === 1 && presses.length > 0
        && presses.at(-1)[1] === null)) {
        const end = Math.min(summary.frames, at + PRESS_STRETCH);
        let changes = false;
        for (let inside = at / TIMELINE_BLOCK; inside < end / TIMELINE_BLOCK && !changes; inside++) {
            const length = Math.min(TIMELINE_BLOCK, summary.frames - inside * TIMELINE_BLOCK);
            const pressed = summary.counts[inside * TIMELINE_BITS + bit];
            changes = begun(inside) > 0 || pressed !== (held === 1 ? length : 0);
        }
        if (changes) {
            const bytes = await movieFrames(record, at, end);
            for (let frame = at; frame < end; frame++) {
                const now = (pressedAt(bytes, (frame - at) * MOVIE_FRAME) >>> bit) & 1;
                if (now === 1 && held === 0) {
                    if (presses.length < count && wanted(frame)) {
                        first ??= number;
                        presses.push([frame, null]);
                    }
                    number++;
                } else if (now === 0 && held === 1 && presses.at(-1)?.[1] === null) {
                    presses.at(-1)[1] = frame - 1;
                    if (presses.length === count)
                        return { first, presses };
                }
                held = now;
            }
        }
        at = end;
    }
    // a press still held at the end lasts to the last frame
    if (presses.at(-1)?.[1] === null)
        presses.at(-1)[1] = summary.frames - 1;
    return { first: first ?? summary.buttons[bit].presses, presses };
}

// The text view's page of presses of the button chosen, PRESSES_SHOWN of
// them, numbered as in the whole movie.
const PRESSES_SHOWN = 50;
async function showPresses(where) {
    const record = timeline.record;
    const bit = Number(document.getElementById('press-list-button').value);
    const dialog = document.getElementById('timeline');
    const listing = ++timeline.listing;
    const { first, presses } = await listPresses(record, bit, where, PRESSES_SHOWN);
    if (listing !== timeline.listing || timeline.record !== record)
        return;
    const summary = record.result.timeline;
    const total = summary.buttons[bit].presses;
    const label = `Pad ${timeline.rows.find((row) => row.bit === bit).label}`;
    timeline.listed = { bit, first, shown: presses.length };
    dialog.querySelector('.press-range').textContent = presses.length === 0
        ? `${label}: no press ${total === 0 ? 'in this movie' : 'from there on'} (${number(total)} in all).`
        : `${label}: presses ${number(first + 1)} to ${number(first + presses.length)} of ${number(total)}.`;
    const list = dialog.querySelector('.press-items');
    list.start = first + 1;
    list.replaceChildren(...presses.map(([from, to]) => {
        const item = document.createElement('li');
        const length = to - from + 1;
        item.textContent = `${from === to ? `Frame ${number(from)}` : `Frames ${number(from)} to ${number(to)}`}, `
            + `${timeOf(from, summary.rate)}, ${frames(length)}`;
        return item;
    }));
    const [earlier, later] = dialog.querySelectorAll('[data-presses]');
    const focused = document.activeElement;
    earlier.disabled = first === 0 || total === 0;
    later.disabled = first + presses.length >= total;
    // a control that turns itself off hands the focus to its opposite
    if (focused === earlier && earlier.disabled)
        (later.disabled ? document.getElementById('press-list-button') : later).focus();
    else if (focused === later && later.disabled)
        (earlier.disabled ? document.getElementById('press-list-button') : earlier).focus();
}

// Zooms in by doublings (out when negative) around a share of the view's
// width; steps too small to change the span by a frame add up.
function zoomTimeline(doublings, around = 0.5) {
    const frames = timeline.record.result.timeline.frames;
    timeline.zooming += doublings;
    const span = Math.max(Math.min(frames, TIMELINE_MIN_SPAN),
        Math.min(frames, Math.round(timeline.span / 2 ** timeline.zooming)));
    if (span === timeline.span && Math.abs(timeline.zooming) < 1)
        return;
    timeline.zooming = 0;
    const centre = timeline.start + timeline.span * around;
    timeline.span = span;
    timeline.start = centre - span * around;
    timeline.speak = true;
    drawTimeline();
}

// Draws the view from the summary's blocks or, closer in, from the movie's
// own frames in view; an older drawing still reading is dropped.
async function drawTimeline() {
    const record = timeline.record;
    const summary = record.result.timeline;
    const dialog = document.getElementById('timeline');
    const canvas = dialog.querySelector('canvas');
    timeline.span = Math.max(1, Math.min(summary.frames, Math.round(timeline.span)));
    timeline.start = Math.max(0, Math.min(summary.frames - timeline.span, Math.round(timeline.start)));
    const width = Math.max(1, Math.round(canvas.clientWidth * devicePixelRatio));
    if (timeline.span / width >= TIMELINE_BLOCK) {
        // drawn from whole blocks: the view is too, so that no column holds
        // frames outside it
        const end = Math.min(summary.frames,
            Math.ceil((timeline.start + timeline.span) / TIMELINE_BLOCK) * TIMELINE_BLOCK);
        timeline.start = Math.floor(timeline.start / TIMELINE_BLOCK) * TIMELINE_BLOCK;
        timeline.span = end - timeline.start;
    }
    const { start, span } = timeline;
    const rowHeight = Math.round(TIMELINE_ROW * devicePixelRatio);
    const drawing = ++timeline.drawing;
    canvas.setAttribute('aria-busy', 'true');
    let frames = null;
    if (span / width < TIMELINE_BLOCK) {
        frames = await movieFrames(record, start, start + span);
        if (drawing !== timeline.drawing || timeline.record !== record)
            return;
    }
    const view = viewColumns(summary, start, span, width, frames);
    timeline.view = view;
    // a picture drawn at a new width keeps its cursor and readout on the
    // same place in the view
    for (const key of ['cursor', 'pointed']) {
        if (timeline[key] !== null)
            timeline[key] = Math.min(width - 1, Math.floor(((timeline[key] + 0.5) * width) / timeline.width));
    }
    timeline.width = width;
    if (timeline.goal !== null) {
        // the column that holds the frame gone to
        let column = 0;
        while (column < width - 1 && view.ranges[2 * column + 1] <= timeline.goal)
            column++;
        timeline.cursor = column;
        timeline.pointed = column;
        timeline.goal = null;
    }
    canvas.width = width;
    canvas.height = timeline.rows.length * rowHeight;
    const style = getComputedStyle(canvas);
    const context = canvas.getContext('2d');
    context.fillStyle = style.backgroundColor;
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = style.borderTopColor;
    for (let row = 1; row < timeline.rows.length; row++)
        context.fillRect(0, row * rowHeight - 1, width, 1);
    context.fillStyle = style.color;
    timeline.rows.forEach(({ bit }, row) => {
        // a run of columns pressed alike is one rectangle; a column pressed
        // in part of its frames is drawn lower, never less than a third
        let from = 0;
        for (let column = 1; column <= width; column++) {
            const share = view.shares[from * 24 + bit];
            if (column < width && view.shares[column * 24 + bit] === share)
                continue;
            if (share > 0) {
                const height = Math.max(rowHeight / 3, (rowHeight - 3) * share);
                context.fillRect(from, row * rowHeight + rowHeight - 2 - height, column - from, height);
            }
            from = column;
        }
    });
    if (timeline.cursor !== null) {
        context.fillStyle = style.outlineColor;
        context.fillRect(timeline.cursor, 0, Math.max(1, Math.round(devicePixelRatio)), canvas.height);
    }
    const rate = summary.rate;
    drawAxis(view, rate, width);
    placeMarker();
    const viewLine = `Frames ${number(start)} to ${number(start + span - 1)} of `
        + `${number(summary.frames)} (${timeOf(start, rate)} to ${timeOf(start + span, rate)})`;
    dialog.querySelector('.view').textContent = viewLine;
    // the readout follows the view: the same column, in the frames it now holds
    if (timeline.pointed !== null)
        dialog.querySelector('.pointer').textContent = readoutAt(timeline.pointed);
    if (timeline.speak) {
        timeline.speak = false;
        dialog.querySelector('.said').textContent = timeline.cursor === null ? viewLine
            : `${readoutAt(timeline.cursor)}. ${viewLine}`;
    }
    const buttons = [...dialog.querySelectorAll('[data-move]')];
    const focused = buttons.find((button) => button === document.activeElement);
    for (const button of buttons) {
        const move = button.dataset.move;
        button.disabled = (move === 'in' && span <= Math.min(summary.frames, TIMELINE_MIN_SPAN))
            || ((move === 'out' || move === 'whole') && span >= summary.frames)
            || (move === 'earlier' && start === 0) || (move === 'later' && start + span >= summary.frames);
    }
    if (focused?.disabled) {
        const instead = dialog.querySelector(`[data-move="${TIMELINE_INSTEAD[focused.dataset.move]}"]`);
        (instead.disabled ? canvas : instead).focus();
    }
    canvas.setAttribute('aria-busy', 'false');
}

// The time axis beneath the picture: ticks a round number of frames or
// seconds apart, each with its time and its frame.
function drawAxis(view, rate, width) {
    // closer on a narrow picture, so that it still shows two or three
    const ticks = axisTicks(view.ranges, rate, Math.min(TICK_GAP * devicePixelRatio, width / 3));
    document.querySelector('#timeline .axis').replaceChildren(...ticks.map(({ frame, column, time }) => {
        const tick = document.createElement('li');
        tick.dataset.frame = frame;
        tick.style.left = `${(100 * column) / width}%`;
        // a label that would run past the picture's end is drawn before its tick
        tick.classList.toggle('end', (width - column) / devicePixelRatio < TICK_LABEL);
        const [clock, count] = [document.createElement('span'), document.createElement('span')];
        clock.textContent = time;
        count.textContent = number(frame);
        count.className = 'frame';
        tick.append(clock, count);
        return tick;
    }));
}

// The marker over the columns that hold the frames under the pointer:
// a line far out, the width of a frame close in.
function placeMarker() {
    const marker = document.querySelector('#timeline .marker');
    const { view, pointed, width } = timeline;
    marker.hidden = !timeline.hover || view === null || pointed === null;
    if (marker.hidden)
        return;
    let [from, to] = [pointed, pointed];
    const same = (column) => view.ranges[2 * column] === view.ranges[2 * pointed];
    while (from > 0 && same(from - 1))
        from--;
    while (to < width - 1 && same(to + 1))
        to++;
    // inside the picture's border
    const canvas = document.querySelector('#timeline canvas');
    const scale = canvas.clientWidth / width;
    marker.style.left = `${canvas.clientLeft + from * scale}px`;
    marker.style.width = `${Math.max(2, (to - from + 1) * scale)}px`;
    marker.style.top = `${canvas.clientTop}px`;
    marker.style.height = `${canvas.clientHeight}px`;
}

// The frames of one whole column and the buttons held in them, with the
// share of those frames for a button held in part of them.
function readoutAt(at) {
    const view = timeline.view;
    const summary = timeline.record.result.timeline;
    const [first, end] = [view.ranges[2 * at], view.ranges[2 * at + 1]];
    const held = timeline.rows.filter(({ bit }) => view.shares[at * 24 + bit] > 0).map(({ label, bit }) => {
        const share = view.shares[at * 24 + bit];
        return share < 1 ? `${label} (${Math.round(share * 100)}%)` : label;
    });
    const frames = end - first === 1 ? `Frame ${number(first)}` : `Frames ${number(first)} to ${number(end - 1)}`;
    return `${frames} (${timeOf(first, summary.rate)}): ${held.length > 0 ? held.join(', ') : 'nothing pressed'}`;
}

// Tells of a column beneath the picture; the keyboard's cursor moves to it
// and says it, the pointer only shows it.
function pointAt(column, byKeyboard) {
    if (timeline.view === null)
        return;
    const at = Math.max(0, Math.min(timeline.width - 1, Math.floor(column)));
    timeline.pointed = at;
    document.querySelector('#timeline .pointer').textContent = readoutAt(at);
    placeMarker();
    if (byKeyboard) {
        timeline.cursor = at;
        document.querySelector('#timeline .said').textContent = readoutAt(at);
        drawTimeline();
    }
}

document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('files');
    input.addEventListener('click', warmConverter);
    input.addEventListener('change', () => {
        addRecordings(Array.from(input.files, (file) => ({ file, path: file.name })));
        input.value = '';
    });
    const folder = document.getElementById('folder');
    folder.addEventListener('click', warmConverter);
    folder.addEventListener('change', () => {
        addRecordings(Array.from(folder.files).filter((file) => isRecordingName(file.name))
            .map((file) => ({ file, path: file.webkitRelativePath || file.name })));
        folder.value = '';
    });
    document.addEventListener('keydown', linkKeys);
    const cards = document.getElementById('cards');
    cards.addEventListener('keydown', roveKeys);
    // the control reached is the row's Tab stop from then on
    cards.addEventListener('focusin', (event) => {
        const card = event.target.closest('.card');
        if (card !== null && rowControls(card).includes(event.target))
            rove(card, event.target);
    });
    document.getElementById('try-sample').addEventListener('click', trySample);
    // the results live only in this tab: leaving it asks first
    window.addEventListener('beforeunload', (event) => {
        if (page.records.some((record) => record.outputs.length > 0))
            event.preventDefault();
    });
    document.getElementById('download-all').addEventListener('click', downloadAll);
    document.getElementById('clear').addEventListener('click', clearResults);
    document.getElementById('undo').addEventListener('click', undoClear);
    page.toFailed = document.getElementById('failed-button').content.firstElementChild.cloneNode(true);
    page.toFailed.addEventListener('click', showFailed);
    for (const button of document.querySelectorAll('#filter button'))
        button.addEventListener('click', () => filterBy(button.dataset.filter));
    setUpTimeline();
    new ResizeObserver(stickyHeight).observe(document.getElementById('batch'));
    window.addEventListener('resize', measureRows);
    watchDrags();
    if (location.protocol === 'file:') {
        showNotReady(NOT_A_SERVER);
        return;
    }
    watchVersions();
    try {
        page.converter = startConverter();
    } catch (error) {
        showNotReady(NOT_LOADED, error.message);
    }
});
