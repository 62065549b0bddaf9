// The page: takes recordings from the file chooser or a drop, has the worker
// convert them, and gives each a card with its summary, the tool's message
// and the downloads.
'use strict';

// convert.js, loaded first, gives stemOf.

const pending = new Map(); // conversion id to its card
let nextId = 0;
let worker = null;

function startWorker() {
    try {
        worker = new Worker('worker.js');
    } catch (error) {
        showNotReady(location.protocol === 'file:'
            ? 'This page has to be opened through a web server, for example python3 -m http.server, not as a file.'
            : `The converter cannot start here: ${error.message}`);
        return;
    }
    worker.onmessage = ({ data }) => {
        const card = pending.get(data.id);
        pending.delete(data.id);
        if (card)
            showResult(card, data);
    };
    worker.onerror = (event) => {
        event.preventDefault();
        const reason = event.message || 'the converter did not load';
        for (const card of pending.values())
            showResult(card, { crashed: `The converter stopped: ${reason}.` });
        pending.clear();
        worker.terminate();
        worker = null;
    };
}

function showNotReady(text) {
    const note = document.getElementById('not-ready');
    note.textContent = text;
    note.hidden = false;
}

function formatBytes(size) {
    if (size < 1024)
        return `${size} bytes`;
    if (size < 1024 * 1024)
        return `${(size / 1024).toFixed(1)} KiB`;
    return `${(size / (1024 * 1024)).toFixed(1)} MiB`;
}

// The recording in plain words, from girconv --info's lines.
function summaryOf(info) {
    const number = (text) => Number(text).toLocaleString('en');
    const given = (key, words) => (info[key] === undefined ? undefined : words(info[key]));
    const pad = (kind) => kind.replace(/^(\d)-button/, '$1-button pad').replace(', adaptor', ' on a four-pad adaptor');
    const block = (size) => (size === 'none' ? 'none' : `${number(size)} bytes`);
    const frames = info['frames-present'] === info['frames-declared'] ? number(info['frames-present'])
        : `${number(info['frames-present'])} of ${number(info['frames-declared'])} declared`;
    return [
        ['Frames', given('frames-present', () => frames)],
        ['Duration', given('duration', (text) => text)],
        ['Frame rate', given('frame-rate', (rate) => `${rate} per second`)],
        ['Pad 1A', given('pad-1A', pad)],
        ['Pad 2A', given('pad-2A', pad)],
        ['Save state', given('save-state', block)],
        ['SRAM', given('sram', block)],
        ['Format', given('format', (form) => (form === 'gzip' ? 'gzip-compressed' : form))],
    ].filter(([, value]) => value !== undefined);
}

function addDownload(list, label, name, bytes) {
    const link = document.createElement('a');
    link.className = 'button';
    link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    link.download = name;
    link.textContent = `${label} `;
    const detail = document.createElement('span');
    detail.className = 'detail';
    detail.textContent = `${name}, ${formatBytes(bytes.length)}`;
    link.append(detail);
    const item = document.createElement('li');
    item.append(link);
    list.append(item);
}

function showResult(card, result) {
    const status = card.querySelector('.status');
    const problem = card.querySelector('.problem');
    const message = card.querySelector('.message');
    const explanation = result.refused ?? result.crashed ?? result.tooLarge;
    if (explanation) {
        problem.textContent = explanation;
        problem.hidden = false;
    }
    if (result.messages && result.messages.length > 0) {
        message.textContent = result.messages.join('\n');
        message.classList.toggle('error', result.status !== 0);
        message.hidden = false;
    }
    const done = result.status === 0 && result.movie !== undefined;
    card.dataset.state = done ? 'done' : 'failed';
    status.textContent = !done ? 'Not converted'
        : result.messages.length > 0 ? 'Converted, with a warning' : 'Converted';
    if (!done)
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

    const downloads = card.querySelector('.downloads');
    const name = stemOf(card.dataset.recording);
    addDownload(downloads, 'Movie', `${name}.gmv`, result.movie);
    if (result.saveState)
        addDownload(downloads, 'Save state', `${name}.gst`, result.saveState);
    if (result.sram)
        addDownload(downloads, 'SRAM', `${name}.srm`, result.sram);
    downloads.hidden = false;
}

function addRecordings(files) {
    const cards = document.getElementById('cards');
    const template = document.getElementById('card');
    for (const file of files) {
        const card = template.content.firstElementChild.cloneNode(true);
        card.dataset.recording = file.name;
        card.querySelector('.name').textContent = file.name;
        cards.append(card);
        if (worker === null)
            startWorker();
        if (worker === null) {
            showResult(card, { crashed: 'The converter cannot run on this page.' });
            continue;
        }
        const id = nextId++;
        pending.set(id, card);
        worker.postMessage({ id, file });
    }
}

document.addEventListener('DOMContentLoaded', () => {
    const input = document.getElementById('files');
    input.addEventListener('change', () => {
        addRecordings(Array.from(input.files));
        input.value = '';
    });
    const drop = document.getElementById('drop');
    document.addEventListener('dragover', (event) => {
        event.preventDefault();
        drop.classList.add('dragging');
    });
    document.addEventListener('dragleave', (event) => {
        if (event.relatedTarget === null)
            drop.classList.remove('dragging');
    });
    document.addEventListener('drop', (event) => {
        event.preventDefault();
        drop.classList.remove('dragging');
        addRecordings(Array.from(event.dataTransfer.files));
    });
    startWorker();
});
