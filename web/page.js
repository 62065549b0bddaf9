// The page: takes recordings from the file chooser or a drop, has a worker
// convert them one after another, and gives each a card that says in plain
// words how it went, with the tool's own line, a summary and the downloads;
// the batch line above the cards counts them and offers one zip of all.
'use strict';

// convert.js, loaded first, gives stemOf and distinctStem.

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

const page = {
    ready: null, // null while the converter loads, then true, or why it cannot run
    records: [], // { id, file, card, state, outputs }, in the order added
    queue: [], // the records waiting, the next one first
    taken: new Set(), // every output name offered, in lower case
    converter: null, // { worker, ready, sent, warm } while a worker lives
    finishedInBatch: 0,
    nextId: 0,
    zipping: false, // while a zip is being made
    zipUrl: null,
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
    const block = (size) => (size === 'none' ? 'none' : `${number(size)} bytes`);
    const present = info['frames-present'] === info['frames-declared'] ? number(info['frames-present'])
        : `${number(info['frames-present'])} of ${number(info['frames-declared'])} declared`;
    return [
        ['Frames', given('frames-present', () => present)],
        ['Duration', given('duration', (text) => text)],
        ['Frame rate', given('frame-rate', (rate) => `${rate} per second`)],
        ['Pad 1A', given('pad-1A', pad)],
        ['Pad 2A', given('pad-2A', pad)],
        ['Save state', given('save-state', block)],
        ['SRAM', given('sram', block)],
        ['Format', given('format', (form) => (form === 'gzip' ? 'gzip-compressed' : form))],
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

function setStatus(record, state, words) {
    record.state = state;
    const card = record.card;
    card.dataset.state = state;
    card.querySelector('.status .words').textContent = words;
    card.querySelector('.status path').setAttribute('d', ICONS[state]);
    const button = card.querySelector('.remove');
    const finished = state !== 'waiting' && state !== 'converting';
    button.textContent = finished ? 'Remove' : 'Cancel';
    button.setAttribute('aria-label', `${button.textContent} ${record.file.name}`);
}

function addDownload(list, label, name, blob) {
    const link = document.createElement('a');
    link.className = 'button';
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.textContent = `${label} `;
    const detail = document.createElement('span');
    detail.className = 'detail';
    detail.textContent = `${name}, ${formatBytes(blob.size)}`;
    link.append(detail);
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
    return { name, blob, url: link.href };
}

function showResult(record, result) {
    const { state, words } = plainWords(record, result);
    setStatus(record, state, words);
    const card = record.card;
    const toolLine = card.querySelector('.tool-line');
    const reason = result.loadFailed;
    const lines = reason !== undefined ? [reason] : result.messages ?? [];
    toolLine.textContent = lines.join('\n');
    toolLine.hidden = lines.length === 0;
    announce(`${record.file.name}: ${state === 'done' ? 'converted' : state === 'warning' ? 'converted, with a warning'
        : 'not converted'}.`);
    if (state === 'failed')
        return;

    const summary = card.querySelector('.summary');
    for (const [term, value] of summaryOf(result.info ?? {})) {
        const dt = document.createElement('dt');
        dt.textContent = term;
        const dd = document.createElement('dd');
        dd.textContent = value;
        summary.append(dt, dd);
    }
    summary.hidden = summary.childElementCount === 0;

    // a second recording of one stem gets "stem (2)" for all its outputs
    const stem = distinctStem(stemOf(record.file.name), page.taken);
    const downloads = card.querySelector('.downloads');
    for (const [label, extension, blob] of [['Movie', 'gmv', result.movie], ['Save state', 'gst', result.saveState],
        ['SRAM', 'srm', result.sram]]) {
        if (blob === undefined)
            continue;
        const name = `${stem}.${extension}`;
        page.taken.add(name.toLowerCase());
        record.outputs.push(addDownload(downloads, label, name, blob));
    }
    downloads.hidden = false;
}

// The one live region: a short sentence per finished recording and one per
// batch, never a card's whole text.
function announce(text) {
    const region = document.getElementById('announcements');
    const line = document.createElement('p');
    line.textContent = text;
    region.append(line);
    while (region.childElementCount > 20)
        region.firstElementChild.remove();
}

function countsLine() {
    const count = (state) => page.records.filter((record) => record.state === state).length;
    const total = page.records.length;
    const pending = count('waiting') + count('converting');
    return `${total} recording${total === 1 ? '' : 's'}: ${count('done')} converted, `
        + `${count('warning')} with a warning, ${count('failed')} failed${pending > 0 ? `, ${pending} waiting` : ''}`;
}

function updateBatch() {
    document.getElementById('batch').hidden = page.records.length === 0;
    document.getElementById('counts').textContent = countsLine();
    document.getElementById('download-all').disabled = page.zipping || !page.records.some((r) => r.outputs.length > 0);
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
    document.getElementById('files').disabled = true;
}

// The worker that converts; its first message says whether the module runs.
// sent holds the records handed to it and not yet finished, in order.
function startConverter() {
    const converter = { worker: new Worker('worker.js'), ready: false, sent: [], warm: false };
    converter.worker.onmessage = ({ data }) => {
        if (data.ready) {
            converter.ready = true;
            if (page.ready === null) {
                page.ready = true;
                document.getElementById('files').disabled = false;
            }
            pump();
        } else if (data.started !== undefined) {
            const record = converter.sent.find((sent) => sent.id === data.started);
            if (record)
                setStatus(record, 'converting', 'Converting…');
            updateBatch();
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
    updateBatch();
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
    page.finishedInBatch++;
    if (isLarge(record))
        stopConverter();
    pump();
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
            if (page.finishedInBatch > 1)
                announce(`All done. ${countsLine()}.`);
            page.finishedInBatch = 0;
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

function addRecordings(files) {
    if (files.length === 0 || typeof page.ready === 'string')
        return;
    const template = document.getElementById('card');
    const added = document.createDocumentFragment();
    for (const file of files) {
        const card = template.content.firstElementChild.cloneNode(true);
        const record = { id: page.nextId++, file, card, state: 'waiting', outputs: [] };
        card.querySelector('.name').textContent = file.name;
        card.dataset.recording = file.name;
        card.querySelector('.remove').addEventListener('click', () => removeRecording(record));
        setStatus(record, 'waiting', 'Waiting');
        page.records.push(record);
        page.queue.push(record);
        added.append(card);
    }
    // newest first, under the batch line, and brought into view with it
    const cards = document.getElementById('cards');
    const first = added.firstElementChild;
    cards.prepend(added);
    updateBatch();
    document.getElementById('batch').scrollIntoView({ block: 'nearest' });
    first.scrollIntoView({ block: 'nearest' });
    pump();
}

function releaseOutputs(record) {
    for (const output of record.outputs) {
        URL.revokeObjectURL(output.url);
        page.taken.delete(output.name.toLowerCase());
    }
    record.outputs = [];
}

// Cancels a recording that waits or converts, or removes a finished one;
// the focus moves to the next card's button.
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
    const next = record.card.nextElementSibling ?? record.card.previousElementSibling;
    record.card.remove();
    (next?.querySelector('.remove') ?? document.getElementById('files')).focus();
    pump();
}

function clearResults() {
    stopConverter();
    for (const record of page.records)
        releaseOutputs(record);
    page.records = [];
    page.queue = [];
    page.taken.clear();
    page.finishedInBatch = 0;
    if (page.zipUrl !== null)
        URL.revokeObjectURL(page.zipUrl);
    page.zipUrl = null;
    document.getElementById('cards').replaceChildren();
    document.getElementById('zip-problem').hidden = true;
    announce('Results cleared.');
    updateBatch();
    document.getElementById('files').focus();
}

function downloadAll() {
    const entries = page.records.flatMap((record) => record.outputs.map(({ name, blob }) => ({ name, blob })));
    const problem = document.getElementById('zip-problem');
    problem.hidden = true;
    const zipper = new Worker('zipper.js');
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

// A drag of files anywhere makes the whole window the drop target.
function watchDrags() {
    const target = document.getElementById('drop-target');
    const carriesFiles = (event) => event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
    let depth = 0;
    const hide = () => {
        depth = 0;
        target.hidden = true;
    };
    document.addEventListener('dragenter', (event) => {
        if (!carriesFiles(event) || typeof page.ready === 'string')
            return;
        event.preventDefault();
        depth++;
        target.hidden = false;
        warmConverter();
    });
    document.addEventListener('dragleave', () => {
        if (--depth <= 0)
            hide();
    });
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        if (event.dataTransfer)
            event.dataTransfer.dropEffect = typeof page.ready === 'string' ? 'none' : 'copy';
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        hide();
        addRecordings(Array.from(event.dataTransfer?.files ?? []));
    });
}

document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('files');
    input.addEventListener('click', warmConverter);
    input.addEventListener('change', () => {
        addRecordings(Array.from(input.files));
        input.value = '';
    });
    document.getElementById('download-all').addEventListener('click', downloadAll);
    document.getElementById('clear').addEventListener('click', clearResults);
    watchDrags();
    if (location.protocol === 'file:') {
        showNotReady(NOT_A_SERVER);
        return;
    }
    if ('serviceWorker' in navigator) {
        // without it the page works as well, only not offline
        navigator.serviceWorker.register('sw.js').catch(() => {});
    }
    try {
        page.converter = startConverter();
    } catch (error) {
        showNotReady(NOT_LOADED, error.message);
    }
});
