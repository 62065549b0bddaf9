// The page in Debian's Chromium, served over HTTP from site/: recordings
// chosen with the keyboard alone or dropped on the window, their cards in
// plain words, the downloads' bytes against the native tool's (fetched, and
// as real downloads, the zip of a batch of six among them), a recording
// named x.gmv, one that inflates to gigabytes, a waiting one and the
// running one cancelled, Clear, a card added while scrolled down, forced
// colours, axe-core, the page installable, no request once the page has
// loaded, a reload with the network off, the page opened as a file, without
// JavaScript and with a damaged module, a worker that breaks; 200
// recordings at once (the live region's changes, the longest task, the
// list's density, its filter, Shift+Tab clear of the batch line, its
// columns lined up at 1280 px, one Tab stop a row and the arrows within,
// Download all by keyboard), a folder chosen and dropped and files chosen
// (outputs that would share names refused in girconv -d's words), a
// movie's input timeline (its readout against the movie's bytes at odd and
// even widths, the focus, the wheel, every press as text, the time axis at
// 60 and 50 frames a second, the pointer's marker), a movie dropped and
// looked into (its facts and timeline), a file chosen again, Download all
// during a batch, a new version offered to two tabs, each file sent once
// on the first visit, and screenshots in
// build/wasm/screenshots/ (light, dark and forced colours).
//   node browser_test.js site=DIR native=TOOL examples=DIR modules=DIR
//        chromium=PATH version=V screenshots=DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const support = require('./support.js');

const given = support.settings(['site', 'native', 'examples', 'modules', 'chromium', 'version', 'screenshots']);
const fromModules = (name) => require.resolve(name, { paths: [given.modules] });
const puppeteer = require(fromModules('puppeteer-core'));
const { INNER_NAME, conversionArgs, infoArgs, parseInfo, stemOf } = require(path.resolve(given.site, 'convert.js'));

// The card of a recording, as the page shows it.
function readCard(page, name) {
    return page.evaluate((recording) => {
        const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.recording === recording);
        if (!card)
            return null;
        const visible = (selector) => {
            const element = card.querySelector(selector);
            return element.hidden ? null : element.textContent;
        };
        const status = card.querySelector('.status');
        return {
            state: card.dataset.state,
            status: status.textContent,
            colour: getComputedStyle(status).color,
            icon: status.querySelector('svg path').getAttribute('d') !== '',
            toolLine: visible('.tool-line'),
            button: card.querySelector('.remove').textContent,
            summary: Object.fromEntries([...card.querySelectorAll('.summary dt')]
                .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
            downloads: [...card.querySelectorAll('.downloads a')].map((a) => ({ name: a.download, href: a.href })),
        };
    }, name);
}

function waitForCards(page, names) {
    return page.waitForFunction((wanted) => wanted.every((name) => {
        const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.recording === name);
        return card && !['waiting', 'converting'].includes(card.dataset.state);
    }), { timeout: 120000 }, names);
}

// Loaded: the converter has started, and the service worker holds the site.
async function waitForPage(page) {
    await page.waitForSelector('#files:not([disabled])', { timeout: 30000 });
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 })
        .catch(() => assert.fail('no service worker holds the page'));
}

// Files dropped on the page from outside, as a drag from a file manager
// ends; the window is the drop target while they are over it.
async function dropFiles(page, files) {
    return page.evaluate(async (encoded) => {
        const transfer = new DataTransfer();
        for (const [name, base64] of Object.entries(encoded))
            transfer.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name));
        const drag = (type, target) => target.dispatchEvent(
            new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
        const over = document.querySelector('footer');
        drag('dragenter', over);
        const box = document.getElementById('drop-target').getBoundingClientRect();
        const covered = !document.getElementById('drop-target').hidden && box.top <= 0 && box.left <= 0
            && box.bottom >= innerHeight && box.right >= innerWidth;
        drag('dragover', over);
        drag('drop', over);
        return { covered, after: !document.getElementById('drop-target').hidden };
    }, Object.fromEntries(Object.entries(files).map(([name, bytes]) => [name, bytes.toString('base64')])));
}

// A blob the page links to, as bytes.
async function linkedBytes(page, href) {
    const base64 = await page.evaluate(async (url) => {
        const blob = await (await fetch(url)).blob();
        return new Promise((resolve) => {
            const reader = new FileReader();
            reader.onload = () => resolve(reader.result.slice(reader.result.indexOf(',') + 1));
            reader.readAsDataURL(blob);
        });
    }, href);
    return Buffer.from(base64, 'base64');
}

// Every control has a name a screen reader can say.
function unlabelledControls(page) {
    return page.evaluate(() => [...document.querySelectorAll('input, button, a, select, textarea')]
        .filter((control) => {
            if (control.getAttribute('aria-label'))
                return false;
            if (control instanceof HTMLInputElement || control instanceof HTMLSelectElement)
                return control.labels.length === 0;
            return control.textContent.trim() === '';
        })
        .map((control) => control.outerHTML));
}

async function pressTabUntil(page, test, most) {
    for (let i = 0; i < most; i++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate(test))
            return true;
    }
    return false;
}

// The browser's downloads, each saved under its own id: next() waits for
// the next one to finish and gives its name and bytes.
async function watchDownloads(browser, folder) {
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: folder, eventsEnabled: true });
    const names = new Map();
    let waiting = null;
    cdp.on('Browser.downloadWillBegin', (event) => names.set(event.guid, event.suggestedFilename));
    cdp.on('Browser.downloadProgress', (event) => {
        if (waiting && event.state === 'completed')
            waiting.resolve({ name: names.get(event.guid), bytes: fs.readFileSync(path.join(folder, event.guid)) });
        else if (waiting && event.state === 'canceled')
            waiting.reject(new Error(`the download of ${names.get(event.guid)} was canceled`));
    });
    return {
        next: () => new Promise((resolve, reject) => {
            waiting = { resolve, reject };
        }),
    };
}

function crc32(bytes) {
    let crc = ~0;
    for (const byte of bytes) {
        crc ^= byte;
        for (let bit = 0; bit < 8; bit++)
            crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
    }
    return ~crc >>> 0;
}

// A zip's entries as an unzip tool finds them, through the central
// directory, each stored and checked against its size and CRC.
function readZip(zip) {
    const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 5, 6]));
    assert.ok(end >= 0, 'no end of central directory');
    const entries = {};
    let at = zip.readUInt32LE(end + 16);
    for (let i = 0; i < zip.readUInt16LE(end + 10); i++) {
        assert.equal(zip.readUInt32LE(at), 0x02014b50, 'central directory entry');
        const nameLength = zip.readUInt16LE(at + 28);
        const name = zip.toString('utf8', at + 46, at + 46 + nameLength);
        const [method, crc, packed, size] = [zip.readUInt16LE(at + 10), zip.readUInt32LE(at + 16),
            zip.readUInt32LE(at + 20), zip.readUInt32LE(at + 24)];
        const local = zip.readUInt32LE(at + 42);
        assert.equal(zip.readUInt32LE(local), 0x04034b50, `${name}: local header`);
        const start = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
        const data = zip.subarray(start, start + packed);
        assert.equal(method, 0, `${name}: stored`);
        assert.equal(data.length, size, `${name}: size`);
        assert.equal(crc32(data), crc, `${name}: CRC`);
        entries[name] = Buffer.from(data);
        at += 46 + nameLength + zip.readUInt16LE(at + 30) + zip.readUInt16LE(at + 32);
    }
    return entries;
}

// Light, dark and forced colours at each width; the whole page, or the
// window's height only where a list of hundreds makes it long.
async function screenshots(page, prefix, widths, { fullPage = true, height = 900 } = {}) {
    const emulation = await page.createCDPSession(); // puppeteer's own call knows no forced-colors
    for (const width of widths) {
        for (const scheme of ['light', 'dark', 'forced-colours']) {
            await page.setViewport({ width, height });
            const forced = scheme === 'forced-colours';
            await emulation.send('Emulation.setEmulatedMedia', {
                features: [{ name: 'forced-colors', value: forced ? 'active' : 'none' },
                    { name: 'prefers-color-scheme', value: forced ? 'light' : scheme }],
            });
            // what the page draws itself follows the scheme a moment later
            await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `${width} px, ${scheme}: ${overflow} px wider than the window`);
            const file = path.join(given.screenshots, `${prefix}-${width}-${scheme}.png`);
            await page.screenshot({ path: file, fullPage });
            console.log(`screenshot ${file}`);
        }
    }
    await emulation.send('Emulation.setEmulatedMedia', { features: [] });
    await emulation.detach();
}

// Every change of the live region, from the page's first moment.
function logLiveRegion(page) {
    return page.evaluateOnNewDocument(() => {
        window.liveChanges = [];
        new MutationObserver((records) => {
            for (const record of records) {
                if (record.target.id === 'announcements' && record.addedNodes.length > 0)
                    window.liveChanges.push(record.target.textContent);
            }
        }).observe(document, { childList: true, subtree: true });
    });
}

const liveChanges = (page) => page.evaluate(() => window.liveChanges);
const countsOf = (page) => page.$eval('#counts', (line) => line.textContent);

// Drops paths (files or folders) on the page as a file manager does,
// through the browser's own drag.
async function dropPaths(page, paths) {
    const input = await page.createCDPSession();
    const data = { items: [], files: paths, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop'])
        await input.send('Input.dispatchDragEvent', { type, x: 20, y: 20, data });
    await input.detach();
}

function axeViolations(page) {
    return page.evaluate(async () => (await axe.run(document, { resultTypes: ['violations'] })).violations
        .map((v) => `${v.id}: ${v.nodes.map((node) => node.target.join(' ')).join(', ')}`));
}

async function main() {
    const work = support.scratch('girconv-browser-');
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    fs.mkdirSync(given.screenshots, { recursive: true });

    const sample = fs.readFileSync(path.join(given.examples, 'sample.giz'));
    const bad = support.recording({ magic: 'GMX\0', frameCount: 1, frames: [Buffer.alloc(6)] });
    const short = support.gzip(support.recording({ frameCount: 90, frames: [support.pattern(3 * 30, 4)] }));
    const withSram = support.recording({
        flags: 0x04, frameCount: 20, sramSize: 256, blocks: [support.pattern(256, 3)], frames: [support.pattern(60, 2)],
    });
    const bomb = support.inflatingRecording(4);
    // the native tool run as the page runs it
    const native = (name, bytes) => support.runNative(given.native, conversionArgs(name), { [INNER_NAME]: bytes });
    const nativeInfo = (bytes) => parseInfo(
        support.runNative(given.native, infoArgs(), { [INNER_NAME]: bytes }).out.split('\n'));
    const nativeSample = native('sample.giz', sample);
    const nativeBad = support.runNative(given.native, ['--output=bad.gmv', 'bad.gir'], { 'bad.gir': bad });
    const nativeShort = native('short.giz', short);
    // the messages as the command line gives them, naming the recording
    const shortMessage = support.runNative(given.native, ['--output=short.gmv', 'short.giz'], { 'short.giz': short }).err;
    assert.equal(nativeSample.status, 0);
    assert.equal(nativeBad.status, 1);
    assert.equal(nativeShort.status, 0);
    assert.notEqual(shortMessage, '', 'a warning for the short recording');

    // Six at once: two of one stem, a warning, a recording named like a
    // movie, an empty file and a movie, which is looked into (stem null).
    const SIX = [
        // name, bytes, outputs' stem on the page
        ['sample.giz', sample, 'sample'],
        ['plain.gir', fs.readFileSync(path.join(given.examples, 'sample.gir')), 'plain'],
        ['short.giz', short, 'short'],
        ['x.gmv', withSram, 'x'],
        ['empty.gir', Buffer.alloc(0)],
        ['movie.gmv', nativeSample.outputs['sample.gmv'], null],
    ];
    const batchDir = path.join(work, 'batch');
    fs.mkdirSync(batchDir);
    for (const [name, bytes] of SIX)
        fs.writeFileSync(path.join(batchDir, name), bytes);
    for (const [name, bytes] of Object.entries({ 'sample.giz': sample, 'bad.gir': bad, 'inflates.giz': bomb, 'waits.giz': sample }))
        fs.writeFileSync(path.join(work, name), bytes);

    const requests = [];
    const server = await support.serve(path.resolve(given.site), requests);
    const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'];
    if (process.getuid?.() === 0)
        args.push('--no-sandbox');
    const browser = await puppeteer.launch({
        executablePath: given.chromium,
        headless: true,
        userDataDir: path.join(work, 'profile'),
        args,
    });
    const errors = [];
    try {
        const page = await browser.newPage();
        page.on('pageerror', (error) => errors.push(String(error)));
        page.on('console', (message) => {
            if (message.type() === 'error')
                errors.push(`${message.text()} (${message.location().url})`);
        });
        // an idle page has ended its workers
        const noWorkers = async (shown = page) => {
            for (let waited = 0; shown.workers().length > 0; waited += 50) {
                assert.ok(waited < 5000, `${shown.workers().length} workers still running`);
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
        };
        await page.setViewport({ width: 1280, height: 900 });
        await logLiveRegion(page);
        await page.goto(support.urlOf(server), { waitUntil: 'load' });
        // the converter and the site's cache are ready as the page loads;
        // nothing is asked for after, and each file came once
        await waitForPage(page);
        const loaded = requests.length;
        await noWorkers();
        assert.deepEqual([...server.sent].filter(([, count]) => count !== 1), [], 'files sent more than once');
        assert.ok(server.sent.get('/girconv.wasm') === 1 && server.sent.size >= 10, 'the site was sent');

        // the manifest and the service worker make it installable
        const installing = await page.createCDPSession();
        assert.deepEqual((await installing.send('Page.getInstallabilityErrors')).installabilityErrors, []);
        await installing.detach();
        assert.match(await page.$eval('#drop', (d) => d.textContent), /Nothing is uploaded/);
        assert.match(await page.$eval('footer', (f) => f.textContent),
            new RegExp(`girconv ${given.version.replaceAll('.', '\\.')}`));

        // the keyboard alone: Tab to the chooser, Space opens it
        assert.ok(await pressTabUntil(page, () => document.activeElement.id === 'files', 5), 'Tab reaches the chooser');
        const [chooser] = await Promise.all([page.waitForFileChooser(), page.keyboard.press('Space')]);
        assert.ok(chooser.isMultiple());
        await chooser.accept([path.join(work, 'sample.giz'), path.join(work, 'bad.gir')]);
        await waitForCards(page, ['sample.giz', 'bad.gir']);

        const card = await readCard(page, 'sample.giz');
        assert.equal(card.state, 'done', JSON.stringify(card));
        assert.equal(card.status, 'Converted.');
        assert.equal(card.toolLine, null);
        // --info's keys in plain words
        const info = nativeInfo(sample);
        assert.deepEqual(card.summary, {
            Frames: Number(info['frames-present']).toLocaleString('en'),
            Duration: info.duration,
            'Frame rate': `${info['frame-rate']} per second`,
            'Pad 1A': `${info['pad-1A']} pad`,
            'Pad 2A': `${info['pad-2A']} pad`,
            'Save state': `${Number(info['save-state']).toLocaleString('en')} bytes`,
            SRAM: info.sram,
            Format: 'gzip-compressed',
        });
        assert.deepEqual(card.downloads.map((d) => d.name).sort(), Object.keys(nativeSample.outputs).sort());
        for (const { name, href } of card.downloads)
            assert.ok((await linkedBytes(page, href)).equals(nativeSample.outputs[name]), `${name} differs`);

        // plain words first, the tool's line beneath, as the command line
        // prints it for bad.gir
        const badCard = await readCard(page, 'bad.gir');
        assert.equal(badCard.state, 'failed');
        assert.equal(badCard.status, 'This is not a GIR recording.');
        assert.equal(`${badCard.toolLine}\n`, nativeBad.err);
        assert.deepEqual(badCard.downloads, []);
        assert.deepEqual(badCard.summary, {});
        assert.notEqual(badCard.colour, card.colour, 'an error has a colour of its own');

        // A recording whose data ends early, dropped on the footer: the
        // window is the drop target; converted, with a warning in words and
        // the tool's line, and the movie it kept.
        const dropped = await dropFiles(page, { 'short.giz': short });
        assert.deepEqual(dropped, { covered: true, after: false }, 'the whole window is the drop target');
        await waitForCards(page, ['short.giz']);
        const shortCard = await readCard(page, 'short.giz');
        assert.equal(shortCard.state, 'warning');
        assert.equal(shortCard.status, 'Converted, but the recording ends early: the movie has 30 of its 90 frames.');
        assert.ok(shortCard.icon);
        assert.notEqual(shortCard.colour, card.colour, 'a warning does not look like a success');
        assert.notEqual(shortCard.colour, badCard.colour, 'a warning does not look like an error');
        assert.equal(`${shortCard.toolLine}\n`, shortMessage);
        assert.equal(shortCard.summary.Frames, '30 of 90 declared');
        assert.deepEqual(shortCard.downloads.map((d) => d.name), ['short.gmv']);
        assert.ok((await linkedBytes(page, shortCard.downloads[0].href)).equals(nativeShort.outputs['short.gmv']));

        // a real download of the movie, reached with Tab and started with Enter
        const saved = await watchDownloads(browser, downloads);
        assert.ok(await pressTabUntil(page, () => document.activeElement.download === 'sample.gmv', 20),
            'Tab reaches the movie download');
        const movieDownload = saved.next();
        await page.keyboard.press('Enter');
        const movie = await movieDownload;
        assert.equal(movie.name, 'sample.gmv');
        assert.ok(movie.bytes.equals(nativeSample.outputs['sample.gmv']), 'the downloaded movie differs');
        assert.deepEqual(await unlabelledControls(page), []);

        // Frames that inflate to gigabytes: the card says so and the page
        // answers all the while; a recording chosen meanwhile waits, and is
        // cancelled.
        const input = await page.$('#files');
        await input.uploadFile(path.join(work, 'inflates.giz'));
        await page.waitForFunction(() => document.querySelector('.card[data-state="converting"]'));
        await input.uploadFile(path.join(work, 'waits.giz'));
        const waiting = await readCard(page, 'waits.giz');
        assert.deepEqual([waiting.state, waiting.status, waiting.button], ['waiting', 'Waiting', 'Cancel']);
        await page.click('.card[data-recording="waits.giz"] .remove');
        assert.equal(await readCard(page, 'waits.giz'), null, 'a cancelled recording leaves no card');
        assert.equal(await page.evaluate(() => document.activeElement.closest('.card').dataset.recording
            + document.activeElement.className), 'inflates.gizname', 'the focus is on the next card\'s name');
        let checks = 0;
        let slowest = 0;
        const settled = Date.now() + 120000;
        const stateOf = async () => (await readCard(page, 'inflates.giz'))?.state ?? 'converting';
        while ((await stateOf()) === 'converting') {
            const start = Date.now();
            await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
            slowest = Math.max(slowest, Date.now() - start);
            checks++;
            assert.ok(Date.now() < settled, 'the card never settles');
        }
        const bombCard = await readCard(page, 'inflates.giz');
        assert.equal(bombCard.state, 'failed');
        assert.match(bombCard.status, /^Too large for this page: its movie grew past 64 MiB/);
        assert.equal(bombCard.toolLine, 'girconv: inflates.gmv: cannot write: File too large');
        assert.deepEqual(bombCard.downloads, []);
        assert.ok(checks >= 5, `only ${checks} checks while converting`);
        assert.ok(slowest < 1000, `the page took ${slowest} ms to answer`);
        console.log(`ok inflating recording: ${checks} checks while converting, slowest answer ${slowest} ms`);
        assert.equal(await countsOf(page), '4 recordings: 2 converted (1 with warnings), 2 failed');
        await noWorkers();
        await screenshots(page, 'page', [320, 1280]);

        // Clear: no card, no batch line; Undo brings them back, and the
        // links' memory is let go once new recordings come
        await page.setViewport({ width: 1280, height: 900 });
        const clearAndUndo = async () => {
            await page.click('#clear');
            assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('.card').length,
                document.getElementById('batch').hidden, document.activeElement.id]), [0, true, 'undo']);
        };
        await clearAndUndo();
        await page.keyboard.press('Space');
        assert.equal((await readCard(page, 'sample.giz')).state, 'done', 'Undo brings the cards back');
        assert.equal(await countsOf(page), '4 recordings: 2 converted (1 with warnings), 2 failed');
        await clearAndUndo();
        await page.keyboard.press('Enter');
        assert.equal(await page.$$eval('.card', (cards) => cards.length), 4);
        await page.click('#clear');
        const revoked = card.downloads[0].href;

        // Cancelling the recording being converted ends its worker; the one
        // chosen with it is converted by the next
        await input.uploadFile(path.join(work, 'inflates.giz'), path.join(work, 'sample.giz'));
        await page.waitForSelector('.card[data-recording="inflates.giz"][data-state="converting"]');
        assert.ok(await page.evaluate((url) => fetch(url).then(() => false, () => true), revoked),
            'a cleared movie can still be fetched');
        const expectedError = errors.findIndex((error) => error.endsWith(`(${revoked})`));
        if (expectedError >= 0)
            errors.splice(expectedError, 1);
        assert.equal((await readCard(page, 'sample.giz')).state, 'waiting');
        await page.click('.card[data-recording="inflates.giz"] .remove');
        await waitForCards(page, ['sample.giz']);
        assert.equal(await readCard(page, 'inflates.giz'), null);
        assert.equal((await readCard(page, 'sample.giz')).state, 'done');
        assert.equal(await countsOf(page), '1 recording: 1 converted (0 with warnings), 0 failed');
        await noWorkers();
        await page.click('#clear');

        // Six recordings at once: the counts, the names, the zip
        await input.uploadFile(...SIX.map(([name]) => path.join(batchDir, name)));
        await waitForCards(page, SIX.map(([name]) => name));
        assert.equal(await countsOf(page), '6 files: 4 converted (1 with warnings), 1 movie looked into, 1 failed');
        const expected = {};
        for (const [name, bytes, stem] of SIX) {
            const shown = await readCard(page, name);
            if (stem === undefined) {
                assert.equal(shown.state, 'failed', name);
                continue;
            }
            if (stem === null) {
                assert.deepEqual([shown.state, shown.downloads], ['done', []], `${name}: nothing converted`);
                continue;
            }
            const run = native(name, bytes);
            const own = name.slice(0, name.lastIndexOf('.'));
            for (const [output, contents] of Object.entries(run.outputs))
                expected[stem + output.slice(own.length)] = contents;
            assert.deepEqual(shown.downloads.map((d) => d.name).sort(),
                Object.keys(run.outputs).map((output) => stem + output.slice(own.length)).sort(), name);
        }
        assert.equal((await readCard(page, 'x.gmv')).state, 'done', 'a recording named x.gmv converts');
        assert.equal((await readCard(page, 'empty.gir')).status, 'This file is empty: it holds no recording.');
        assert.match((await readCard(page, 'movie.gmv')).status, /^A GMV movie, looked into: nothing converted/);
        // the counts' "1 failed" leads to the failure
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.click('#show-failed');
        assert.deepEqual(await page.evaluate(() => {
            const card = document.activeElement.closest('.card');
            const { top, bottom } = card.getBoundingClientRect();
            return [card.dataset.recording, card.dataset.state, top >= 0 && bottom <= innerHeight];
        }), ['empty.gir', 'failed', true], 'the first failure, in view, has the focus');
        const zipDownload = saved.next();
        await page.click('#download-all');
        const zip = await zipDownload;
        assert.equal(zip.name, 'girconv-outputs.zip');
        const entries = readZip(zip.bytes);
        assert.deepEqual(Object.keys(entries).sort(), Object.keys(expected).sort());
        for (const [name, bytes] of Object.entries(expected))
            assert.ok(entries[name].equals(bytes), `${name} in the zip differs`);
        console.log(`ok the zip of six recordings: ${Object.keys(entries).join(', ')}`);
        await noWorkers();

        // no violation that axe-core finds, light or dark
        await page.evaluate(fs.readFileSync(fromModules('axe-core/axe.min.js'), 'utf8'));
        for (const scheme of ['light', 'dark']) {
            await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
            assert.deepEqual(await axeViolations(page), [], `axe-core, ${scheme}`);
        }
        // in forced colours every button keeps a border of another colour
        // than its inside
        const emulation = await page.createCDPSession(); // puppeteer's own call knows no forced-colors
        await emulation.send('Emulation.setEmulatedMedia', { features: [{ name: 'forced-colors', value: 'active' }] });
        const shapes = await page.evaluate(() => [matchMedia('(forced-colors: active)').matches,
            ...[...document.querySelectorAll('.button')].filter((b) => b.offsetParent !== null).map((button) => {
                const style = getComputedStyle(button);
                const shaped = style.borderTopStyle !== 'none' && parseFloat(style.borderTopWidth) >= 1
                    && style.borderTopColor !== style.backgroundColor;
                return shaped ? 'shaped' : `${button.textContent}: ${style.borderTopStyle} ${style.borderTopWidth} `
                    + `${style.borderTopColor} on ${style.backgroundColor}`;
            })]);
        assert.equal(shapes.shift(), true, 'forced colours are on');
        assert.ok(shapes.length >= 10, `${shapes.length} buttons`);
        assert.deepEqual(shapes.filter((shape) => shape !== 'shaped'), []);
        await page.screenshot({ path: path.join(given.screenshots, 'batch-1280-forced-colours.png'), fullPage: true });
        await emulation.send('Emulation.setEmulatedMedia', { features: [] });
        await screenshots(page, 'batch', [375, 1280]);
        for (const scheme of ['light', 'dark']) {
            await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
            const warning = await page.$('.card[data-recording="short.giz"]');
            await warning.screenshot({ path: path.join(given.screenshots, `warning-card-${scheme}.png`) });
        }
        await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

        // a recording added while the view is at the foot of a long page
        // appears where the user is looking
        await page.setViewport({ width: 375, height: 700 });
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await dropFiles(page, { 'later.giz': sample });
        await waitForCards(page, ['later.giz']);
        const box = await page.$eval('.card[data-recording="later.giz"]', (c) => {
            const { top, bottom } = c.getBoundingClientRect();
            return { top, bottom, height: innerHeight, scrolled: scrollY };
        });
        assert.ok(box.top > -1 && box.top < box.height && box.scrolled > 0, `the new card is at ${JSON.stringify(box)}`);
        await page.setViewport({ width: 1280, height: 900 });

        // 200 recordings, one failed and one with a warning, at 375 x 812:
        // a few live-region changes, no long task, a compact list whose
        // batch line stays in view, and a way to the failure.
        await page.click('#clear');
        await page.setViewport({ width: 375, height: 812 });
        const manyDir = path.join(work, 'many');
        fs.mkdirSync(manyDir);
        const many = Array.from({ length: 200 }, (_, i) => {
            const [name, bytes] = i === 150 ? ['take-150.gir', bad] : i === 60 ? ['take-060.giz', short]
                : [`take-${String(i).padStart(3, '0')}.gir`,
                    support.recording({ frameCount: 40, frames: [support.pattern(120, i)] })];
            fs.writeFileSync(path.join(manyDir, name), bytes);
            return path.join(manyDir, name);
        });
        const changesBefore = (await liveChanges(page)).length;
        // The task that hands the chooser's files to the page first builds
        // its 200 File objects, some 200 ms here, before the page's own code
        // runs on the change event: that task counts from the event on.
        await page.evaluate(() => {
            window.longTasks = [];
            let chosen = null;
            document.addEventListener('input', () => {
                chosen = performance.now();
            }, { capture: true, once: true });
            new PerformanceObserver((list) => window.longTasks.push(...list.getEntries().map((e) => {
                const end = e.startTime + e.duration;
                return chosen !== null && e.startTime < chosen && end >= chosen ? end - chosen : e.duration;
            }))).observe({ type: 'longtask' });
        });
        await input.uploadFile(...many);
        await page.waitForFunction(() => document.getElementById('announcements').lastElementChild?.textContent
            .startsWith('200'), { timeout: 120000 });
        const said = (await liveChanges(page)).slice(changesBefore);
        assert.ok(said.length <= 10, `${said.length} changes of the live region: ${said.join(' | ')}`);
        assert.ok(said.at(-1).endsWith('200 recordings: 199 converted (1 with warnings), 1 failed.'), said.at(-1));
        assert.ok(said.some((line) => line.includes('take-150.gir: not converted.')), said.join(' | '));
        const longTasks = await page.evaluate(() => window.longTasks);
        assert.deepEqual(longTasks.filter((duration) => duration > 50), [], 'tasks over 50 ms');
        console.log(`ok 200 recordings: ${said.length} live-region changes, `
            + `longest task ${Math.max(0, ...longTasks).toFixed(0)} ms of the page's own`);
        const inView = () => page.evaluate(() => {
            const top = document.getElementById('batch').getBoundingClientRect().bottom;
            return [...document.querySelectorAll('.card')].filter((row) => {
                const box = row.getBoundingClientRect();
                return box.height > 0 && box.top >= top && box.bottom <= innerHeight;
            }).map((row) => row.dataset.recording);
        });
        // the list's height holds still as it scrolls: rows not yet drawn
        // take the room rows drawn take
        const heights = await page.evaluate(async () => {
            const seen = [];
            for (let y = 0; y < document.documentElement.scrollHeight; y += innerHeight) {
                window.scrollTo(0, y);
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                seen.push(document.documentElement.scrollHeight);
            }
            return seen;
        });
        assert.ok(Math.max(...heights) <= 1.05 * Math.min(...heights), `the list's heights: ${heights.join(', ')}`);
        // the first screen already shows rows: the chooser has given them its room
        await page.evaluate(() => window.scrollTo(0, 0));
        const firstScreen = await page.evaluate(() => [...document.querySelectorAll('.card')]
            .filter((row) => row.getBoundingClientRect().bottom <= innerHeight).length);
        await page.evaluate(() => document.getElementById('drop').classList.remove('holding'));
        const roomy = await page.evaluate(() => [...document.querySelectorAll('.card')]
            .filter((row) => row.getBoundingClientRect().bottom <= innerHeight).length);
        await page.evaluate(() => document.getElementById('drop').classList.add('holding'));
        assert.ok(firstScreen > roomy, `rows on the first screen: ${firstScreen}, with the chooser at its full size ${roomy}`);
        await page.evaluate(() => window.scrollTo(0, 2000));
        assert.ok((await inView()).length >= 5, `rows in view at 375 x 812: ${await inView()}`);
        await screenshots(page, 'many', [375, 1280], { fullPage: false, height: 812 });
        await page.setViewport({ width: 375, height: 812 });
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
        const line = await page.$eval('#batch', (batch) => batch.getBoundingClientRect().top);
        assert.ok(line >= 0 && line < 2, `the batch line is at ${line} px once scrolled`);
        await page.click('#show-failed');
        assert.deepEqual(await inView(), ['take-150.gir'], 'the failure shown');
        assert.equal(await page.evaluate(() => document.activeElement.closest('.card')?.dataset.recording),
            'take-150.gir');
        await page.click('#filter [data-filter="warning"]');
        assert.deepEqual(await inView(), ['take-060.giz'], 'the warning shown');
        await page.click('#filter [data-filter="all"]');
        // Shift+Tab up the list, from its foot, at either width: no control
        // it reaches is under the batch line
        for (const width of [375, 1280]) {
            await page.setViewport({ width, height: 812 });
            await page.evaluate(() => {
                window.scrollTo(0, document.documentElement.scrollHeight);
                [...document.querySelectorAll('#cards button, #cards a')].at(-1).focus();
            });
            const hidden = [];
            for (let stop = 0; stop < 40; stop++) {
                await page.keyboard.down('Shift');
                await page.keyboard.press('Tab');
                await page.keyboard.up('Shift');
                const place = await page.evaluate(() => {
                    const focused = document.activeElement;
                    const { top } = focused.getBoundingClientRect();
                    return { under: top < document.getElementById('batch').getBoundingClientRect().bottom
                        && !document.getElementById('batch').contains(focused),
                    name: `${focused.closest('.card')?.dataset.recording} ${focused.textContent}` };
                });
                if (place.under)
                    hidden.push(place.name);
            }
            assert.deepEqual(hidden, [], `${width} px: controls under the batch line`);
        }
        // At 1280 px the rows' columns line up whatever each holds (a
        // failure, a warning, a conversion), and a warning has room.
        await page.setViewport({ width: 1280, height: 812 });
        const columns = await page.evaluate(async () => {
            const rows = {};
            for (const name of ['take-150.gir', 'take-060.giz', 'take-061.gir']) {
                const card = document.querySelector(`.card[data-recording="${name}"]`);
                card.scrollIntoView({ block: 'center' });
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                const box = (selector) => {
                    const element = card.querySelector(selector);
                    return element.hidden ? null : element.getBoundingClientRect();
                };
                rows[name] = Object.fromEntries(['.status', '.facts', '.downloads', '.remove'].map((selector) => [
                    selector, box(selector) === null ? null : Math.round(box(selector).left)]));
                rows[name].width = Math.round(box('.status').width);
            }
            return rows;
        });
        const [failedRow, warningRow, doneRow] = Object.values(columns);
        for (const selector of ['.status', '.remove'])
            assert.ok(failedRow[selector] === doneRow[selector] && warningRow[selector] === doneRow[selector],
                `${selector}: ${JSON.stringify(columns)}`);
        for (const selector of ['.facts', '.downloads'])
            assert.equal(warningRow[selector], doneRow[selector], `${selector}: ${JSON.stringify(columns)}`);
        assert.ok(warningRow.width >= 300, `a warning's room: ${JSON.stringify(columns)}`);
        await screenshots(page, 'rows', [1280], { fullPage: false, height: 812 });
        // One Tab stop a row; the arrows move along a row and between rows,
        // and the control reached is its row's stop from then on.
        await page.focus('#filter [data-filter="warning"]');
        let stops = 0;
        for (;;) {
            await page.keyboard.press('Tab');
            if (!(await page.evaluate(() => document.getElementById('cards').contains(document.activeElement))))
                break;
            stops++;
            assert.ok(stops <= 200, 'more than one Tab stop a row');
        }
        assert.equal(stops, 200, 'a Tab stop a row');
        const focusedControl = () => page.evaluate(() => {
            const focused = document.activeElement;
            return `${focused.closest('.card')?.dataset.recording} ${focused.firstChild?.textContent.trim()}`;
        });
        await page.focus('.card[data-recording="take-100.gir"] .downloads a');
        const ROVING = [
            // key, the control then focused
            ['ArrowRight', 'take-100.gir Input timeline'],
            ['ArrowRight', 'take-100.gir Remove'],
            ['ArrowRight', 'take-100.gir Remove'],
            ['ArrowDown', 'take-101.gir Remove'],
            ['Home', 'take-101.gir Movie'],
            ['ArrowUp', 'take-100.gir Movie'],
            ['End', 'take-100.gir Remove'],
            ['ArrowLeft', 'take-100.gir Input timeline'],
            ['Tab', 'take-101.gir Movie'],
            ['ArrowDown', 'take-102.gir Movie'],
        ];
        for (const [name, expected] of ROVING) {
            await page.keyboard.press(name);
            assert.equal(await focusedControl(), expected, `${name} to ${expected}`);
        }
        await page.keyboard.down('Shift');
        await page.keyboard.press('Tab');
        await page.keyboard.up('Shift');
        assert.equal(await focusedControl(), 'take-101.gir Movie', 'Shift+Tab back to the row\'s stop');
        console.log('ok the wide list\'s columns line up; one Tab stop a row, the arrows within');
        await page.setViewport({ width: 375, height: 812 });
        // Download all by the keyboard keeps the focus while the zip is made
        await page.focus('#download-all');
        const manyZip = saved.next();
        await page.keyboard.press('Enter');
        const zipped = readZip((await manyZip).bytes);
        assert.equal(Object.keys(zipped).filter((name) => name.endsWith('.gmv')).length, 199);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'download-all');
        await page.evaluate(fs.readFileSync(fromModules('axe-core/axe.min.js'), 'utf8'));
        assert.deepEqual(await axeViolations(page), [], 'axe-core, the compact list');
        // a filter that leaves nothing says so; recordings added under it
        // show, the filter back to All
        await page.focus('#filter [data-filter="warning"]');
        await page.keyboard.press('Enter');
        await page.focus('.card[data-recording="take-060.giz"] .remove');
        await page.keyboard.press('Enter');
        assert.equal(await page.$eval('#none-shown', (note) => (note.hidden ? null : note.textContent)),
            'No recording has a warning.');
        assert.deepEqual(await axeViolations(page), [], 'axe-core, a filter that leaves nothing');
        await dropFiles(page, { 'take-060.giz': short });
        await waitForCards(page, ['take-060.giz']);
        assert.deepEqual(await page.evaluate(() => [document.getElementById('none-shown').hidden,
            document.querySelector('#filter [aria-pressed="true"]').dataset.filter,
            document.querySelector('.card[data-recording="take-060.giz"]').offsetParent !== null]), [true, 'all', true]);

        // A folder with subfolders, chosen and then dropped: every
        // recording in it, named as girconv -d names them, the zip in the
        // folders' layout. Three of one stem are refused in girconv -d's
        // words, in their paths' order whichever way they come, and by the
        // file chooser too.
        const tree = path.join(work, 'tree');
        const FOLDER = [
            // where, bytes, the outputs' place in the zip (their stem), or
            // null where its outputs would share names
            ['takes/take.gir', fs.readFileSync(path.join(given.examples, 'sample.gir')), null],
            ['takes/take.gir.gz', sample, null],
            ['takes/take.giz', short, null],
            ['takes/sub/other.gir', withSram, 'takes/sub/other'],
            ['takes/sub/deeper/third.GIZ', short, 'takes/sub/deeper/third'],
            ['takes/notes.txt', Buffer.from('not a recording')],
        ];
        for (const [where, bytes] of FOLDER) {
            fs.mkdirSync(path.dirname(path.join(tree, where)), { recursive: true });
            fs.writeFileSync(path.join(tree, where), bytes);
        }
        const recordings = FOLDER.filter(([, , stem]) => stem !== undefined).map(([where]) => where).sort();
        const expectedZip = {};
        for (const [where, bytes, stem] of FOLDER.filter(([, , kept]) => kept)) {
            const run = native(path.basename(where), bytes);
            const own = stemOf(path.basename(where));
            for (const [output, contents] of Object.entries(run.outputs))
                expectedZip[stem + output.slice(own.length)] = contents;
        }
        // the native tool's lines for the three, each line on the cards of
        // the recordings it names
        const sharing = FOLDER.filter(([, , stem]) => stem === null);
        const sharedLines = (names) => {
            const run = support.runNative(given.native, ['-d', path.dirname(names[0]), '--no-sync', ...names],
                Object.fromEntries(sharing.map(([where, bytes]) => [path.basename(where), bytes])),
                path.dirname(names[0]));
            const lines = run.err.split('\n').slice(0, -2);
            assert.equal(lines.length, 2, run.err);
            return Object.fromEntries(names.map((name) => [name, lines.filter((line) => line.includes(`${name}:`)
                || line.includes(`as ${name} `)).join('\n')]));
        };
        const refusedCards = async (expected, how) => {
            for (const [name, lines] of Object.entries(expected)) {
                const card = await readCard(page, name);
                assert.equal(card.state, 'failed', `${how}: ${name}`);
                assert.equal(card.toolLine, lines, `${how}: ${name}`);
                assert.match(card.status, /^Not converted: .+ would have outputs of the same names \(take\.gmv\)\./,
                    `${how}: ${name}`);
                assert.deepEqual(card.downloads, [], `${how}: ${name}`);
            }
        };
        const inFolder = sharedLines(sharing.map(([where]) => where));
        for (const how of ['chosen', 'dropped']) {
            await page.click('#clear');
            if (how === 'chosen')
                await (await page.$('#folder')).uploadFile(path.join(tree, 'takes'));
            else
                await dropPaths(page, [path.join(tree, 'takes')]);
            await page.waitForFunction((count) => document.querySelectorAll('.card').length === count, {},
                recordings.length);
            await waitForCards(page, recordings);
            assert.deepEqual((await page.$$eval('.card', (cards) => cards.map((c) => c.dataset.recording))).sort(),
                recordings, how);
            await refusedCards(inFolder, how);
            const folderZip = saved.next();
            await page.click('#download-all');
            const entries = readZip((await folderZip).bytes);
            assert.deepEqual(Object.keys(entries).sort(), Object.keys(expectedZip).sort(), how);
            for (const [name, bytes] of Object.entries(expectedZip))
                assert.ok(entries[name].equals(bytes), `${how}: ${name} in the zip differs`);
        }
        await page.click('#clear');
        await input.uploadFile(...sharing.map(([where]) => path.join(tree, where)).reverse());
        const alone = sharedLines(sharing.map(([where]) => path.basename(where)));
        await waitForCards(page, Object.keys(alone));
        await refusedCards(alone, 'the file chooser');
        // a recording of a name already in the list is refused, the one in
        // the list kept
        await page.click('#clear');
        await input.uploadFile(path.join(tree, 'takes/take.gir'));
        await waitForCards(page, ['take.gir']);
        await input.uploadFile(path.join(tree, 'takes/take.giz'));
        await waitForCards(page, ['take.giz']);
        assert.deepEqual([(await readCard(page, 'take.gir')).state, (await readCard(page, 'take.giz')).toolLine],
            ['done', 'girconv: take.giz: has the same outputs as take.gir (take.gmv), which are in the list already; '
                + 'not converted']);
        // one file given twice in one choice converts once
        await input.uploadFile(path.join(tree, 'takes/sub/other.gir'), path.join(tree, 'takes/sub/other.gir'));
        await waitForCards(page, ['other.gir']);
        assert.deepEqual(await page.$$eval('.card', (cards) => cards.map((card) => [card.dataset.recording,
            card.dataset.state])), [['other.gir', 'done'], ['take.giz', 'failed'], ['take.gir', 'done']]);
        console.log('ok a folder chosen and dropped, in the zip as it was');

        // The timeline of a recording with known presses: 1A a 6-button pad
        // (X 0-9, Right 30-59), 2A a 3-button one (A 90-119), 120 frames.
        const PRESSES = { '1 X': [0, 9], '1 Right': [30, 59], '2 A': [90, 119] };
        const pressFrames = Array.from({ length: 120 }, (_, frame) => {
            const held = (from, to) => frame >= from && frame <= to;
            return Buffer.from([0xff & ~(held(30, 59) ? 0x08 : 0), 0xff & ~(held(90, 119) ? 0x10 : 0),
                0xff & ~(held(0, 9) ? 0x01 : 0)]);
        });
        fs.writeFileSync(path.join(work, 'pads.gir'), support.recording({
            frameCount: 120, padTypes: [1, 0, 0, 0, 0, 0, 0, 0], frames: pressFrames,
        }));
        await page.click('#clear');
        await page.setViewport({ width: 1280, height: 900 });
        await input.uploadFile(path.join(work, 'pads.gir'));
        await waitForCards(page, ['pads.gir']);
        await page.click('.card[data-recording="pads.gir"] .timeline-open');
        await page.waitForFunction(() => document.querySelector('#timeline .view').textContent !== '');
        const lit = () => page.evaluate(() => {
            const canvas = document.querySelector('#timeline canvas');
            const rows = [...document.querySelectorAll('#timeline .rows li')].map((row) => row.textContent);
            const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
            const rowHeight = canvas.height / rows.length;
            const at = (x, y) => pixels.slice(4 * (y * canvas.width + x), 4 * (y * canvas.width + x) + 3).join();
            const empty = at(0, rowHeight - 4); // 1 Up, never pressed
            const frames = 120;
            return Object.fromEntries(rows.map((row, index) => {
                const runs = [];
                for (let frame = 0; frame < frames; frame++) {
                    const x = Math.floor(((frame + 0.5) * canvas.width) / frames);
                    if (at(x, Math.round((index + 1) * rowHeight - 4)) === empty)
                        continue;
                    if (runs.length > 0 && runs.at(-1)[1] === frame - 1)
                        runs.at(-1)[1] = frame;
                    else
                        runs.push([frame, frame]);
                }
                return [row, runs];
            }).filter(([, runs]) => runs.length > 0).concat([['rows', rows.length]]));
        });
        assert.deepEqual(await lit(), { ...Object.fromEntries(Object.entries(PRESSES).map(([row, run]) => [row, [run]])),
            rows: 20 });
        const table = await page.$$eval('#timeline tbody tr', (rows) => rows.map((row) => [...row.cells]
            .map((cell) => cell.textContent)));
        assert.equal(table.length, 20);
        for (const [row, [from, to]] of Object.entries(PRESSES))
            assert.deepEqual(table.find(([button]) => button === `Pad ${row}`),
                [`Pad ${row}`, `${to - from + 1}`, '1']);
        assert.deepEqual(table.find(([button]) => button === 'Pad 2 Up'), ['Pad 2 Up', '0', '0']);
        const picture = await page.$('#timeline canvas');
        const pictureBox = await picture.boundingBox();
        await page.mouse.move(pictureBox.x + (45.5 / 120) * pictureBox.width, pictureBox.y + 5);
        assert.equal(await page.$eval('#timeline .pointer', (p) => p.textContent), 'Frame 45 (0:00:00.750): 1 Right');
        await page.click('#timeline [data-move="in"]');
        await page.waitForFunction(() => document.querySelector('#timeline .view').textContent
            .startsWith('Frames 30 to 89'));
        await page.evaluate(() => document.querySelector('#timeline details').open = true);
        assert.deepEqual(await axeViolations(page), [], 'axe-core, the timeline');
        await screenshots(page, 'timeline', [375, 1280]);
        await page.keyboard.press('Escape');
        assert.equal(await page.evaluate(() => document.activeElement.className), 'button secondary timeline-open');
        console.log('ok the timeline lights the presses in their rows and frames');

        // That recording's movie, dropped: looked into with girconv -i, its
        // facts and its timeline as the recording's, nothing converted
        const padsMovie = native('pads.gir', fs.readFileSync(path.join(work, 'pads.gir'))).outputs['pads.gmv'];
        await dropFiles(page, { 'pads.gmv': padsMovie });
        await waitForCards(page, ['pads.gmv']);
        const movieCard = await readCard(page, 'pads.gmv');
        assert.equal(movieCard.state, 'done');
        assert.equal(movieCard.status,
            'A GMV movie, looked into: nothing converted. Its facts and input timeline are below.');
        assert.deepEqual(movieCard.downloads, [], 'nothing to download');
        const movieInfo = parseInfo(support.runNative(given.native, ['-i', 'pads.gmv'], { 'pads.gmv': padsMovie })
            .out.split('\n'));
        assert.equal(movieInfo.format, 'GMV movie');
        assert.deepEqual(movieCard.summary, {
            Frames: '120', Duration: movieInfo.duration, 'Frame rate': '60 per second', 'Pad 1A': '6-button pad',
            'Pad 2A': '3-button pad', 'Save state': 'none', Format: 'GMV movie', Rerecords: '0',
            Comment: 'Converted from Gens+ GIR',
        });
        assert.equal(await countsOf(page), '2 files: 1 converted (0 with warnings), 1 movie looked into, 0 failed');
        assert.deepEqual(await page.evaluate(() => page.records.find((record) => record.path === 'pads.gmv').outputs),
            [], 'the zip gets nothing of a movie looked into');
        assert.deepEqual(await axeViolations(page), [], 'axe-core, a movie looked into');
        await screenshots(page, 'movie', [375, 1280]);
        await page.click('.card[data-recording="pads.gmv"] .timeline-open');
        // the whole movie, not the view the recording's timeline was left at
        await page.waitForFunction(() => document.querySelector('#timeline .view').textContent
            .startsWith('Frames 0 to 119'));
        assert.equal(await page.$eval('#timeline-heading', (h) => h.textContent), 'Input of pads.gmv');
        assert.deepEqual(await lit(), { ...Object.fromEntries(Object.entries(PRESSES).map(([row, run]) => [row, [run]])),
            rows: 20 });
        await page.keyboard.press('Escape');
        await page.click('.card[data-recording="pads.gmv"] .remove');
        console.log('ok a movie dropped is looked into: its facts and its timeline');

        // The readout against the movie's own bytes, at odd and even widths
        // of the picture and at several pixel ratios: the keyboard's cursor
        // and the pointer name one whole column, its frames in order and
        // every button held in them with its share, in the view shown, as
        // the view zooms and moves. Both pads are 6-button ones; each
        // button is held in runs of its own length, so that many columns
        // hold part of a press.
        const READ_FRAMES = 500000;
        const runLength = (bit) => [1, 2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31][bit % 12] * (bit < 12 ? 1 : 40);
        const BUTTON_BITS = [...['Up', 'Down', 'Left', 'Right', 'A', 'B', 'C', 'Start'].map((b, i) => [b, 0, i]),
            ...['X', 'Y', 'Z', 'Mode'].map((b, i) => [b, 2, i])];
        // row label, byte of the frame, bit in it (set for released)
        const ROWS = [1, 2].flatMap((pad) => BUTTON_BITS.map(([label, byte, bit]) => [`${pad} ${label}`,
            byte === 0 ? pad - 1 : 2, byte === 0 ? bit : bit + 4 * (pad - 1)]));
        const readFrames = Buffer.alloc(3 * READ_FRAMES, 0xff);
        for (let frame = 0; frame < READ_FRAMES; frame++) {
            ROWS.forEach(([, byte, bit], row) => {
                if (Math.floor(frame / runLength(row)) % 3 === 0)
                    readFrames[3 * frame + byte] &= ~(1 << bit);
            });
        }
        const readRecording = support.recording({ frameCount: READ_FRAMES, padTypes: [1, 1, 0, 0, 0, 0, 0, 0],
            frames: [readFrames] });
        fs.writeFileSync(path.join(work, 'presses.gir'), readRecording);
        const readMovie = native('presses.gir', readRecording).outputs['presses.gmv'];
        const clock = (frame) => {
            const ms = Math.round((frame * 1000) / 60);
            const two = (value) => String(value).padStart(2, '0');
            return `${Math.floor(ms / 3600000)}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)}`
                + `.${String(ms % 1000).padStart(3, '0')}`;
        };
        const figure = (text) => Number(text.replaceAll(',', ''));
        // Fails unless the readout names frames [first, last] of the movie
        // in order, inside the view, and says of each button what its
        // bytes hold there; gives the range.
        const checkReadout = (readout, viewLine, what) => {
            const match = /^(?:Frame ([\d,]+)|Frames ([\d,]+) to ([\d,]+)) \(([\d:.]+)\): (.*)$/.exec(readout);
            assert.ok(match, `${what}: ${readout}`);
            const first = figure(match[1] ?? match[2]);
            const last = match[1] === undefined ? figure(match[3]) : first;
            assert.ok(first < last || (match[1] !== undefined && first === last), `${what}: ${readout}`);
            const [, from, to] = /^Frames ([\d,]+) to ([\d,]+) of/.exec(viewLine).map(figure);
            assert.ok(first >= from && last <= to, `${what}: ${readout} outside ${viewLine}`);
            assert.equal(match[4], clock(first), `${what}: the time of ${readout}`);
            const said = match[5] === 'nothing pressed' ? [] : match[5].split(', ');
            const told = Object.fromEntries(said.map((part) => {
                const [, label, share] = /^(.+?)(?: \((\d+)%\))?$/.exec(part);
                return [label, share === undefined ? 100 : Number(share)];
            }));
            const frames = last - first + 1;
            const held = ROWS.map(([label, byte, bit]) => {
                let count = 0;
                for (let frame = first; frame <= last; frame++)
                    count += (readMovie[64 + 3 * frame + byte] >> bit) & 1 ? 0 : 1;
                return [label, count];
            }).filter(([, count]) => count > 0);
            assert.deepEqual(said.map((part) => part.replace(/ \(\d+%\)$/, '')), held.map(([label]) => label),
                `${what}: the buttons of ${readout}`);
            for (const [label, count] of held) {
                const exact = (100 * count) / frames;
                assert.ok(count === frames ? !said.includes(`${label} (100%)`) && told[label] === 100
                    : Math.abs(told[label] - exact) <= 0.5 + 1e-9 && told[label] < 100,
                `${what}: ${label} is held in ${count} of ${frames} frames, the readout says ${readout}`);
            }
            return [first, last];
        };
        await input.uploadFile(path.join(work, 'presses.gir'));
        await waitForCards(page, ['presses.gir']);
        // chosen again, a file already in the list is not converted again
        const saidBefore = (await liveChanges(page)).length;
        await input.uploadFile(path.join(work, 'presses.gir'), path.join(work, 'pads.gir'));
        await page.waitForFunction((count) => window.liveChanges.length > count, {}, saidBefore);
        assert.deepEqual((await liveChanges(page)).slice(saidBefore),
            ['pads.gir and presses.gir: already in the list, not converted again.']);
        assert.deepEqual(await page.$$eval('.card', (cards) => cards.map((card) => card.dataset.recording).sort()),
            ['pads.gir', 'presses.gir']);
        const drawn = () => page.waitForSelector('#timeline canvas[aria-busy="false"]');
        const shown = () => page.evaluate(() => ({
            pointer: document.querySelector('#timeline .pointer').textContent,
            view: document.querySelector('#timeline .view').textContent,
            said: document.querySelector('#timeline .said').textContent,
            width: document.querySelector('#timeline canvas').width,
            focus: document.activeElement.dataset.move ?? document.activeElement.localName,
        }));
        const key = async (name) => {
            await page.keyboard.press(name);
            await drawn();
            return shown();
        };
        const openRead = async (width, deviceScaleFactor) => {
            await page.setViewport({ width, height: 900, deviceScaleFactor });
            await page.click('.card[data-recording="presses.gir"] .timeline-open');
            await drawn();
            await page.focus('#timeline canvas');
        };
        const parities = new Set();
        for (const [width, ratio] of [[1280, 1], [1280, 2], [375, 1], [376, 1], [375, 1.5], [1280, 1.25]]) {
            const what = `${width} px at ${ratio}`;
            await openRead(width, ratio);
            let now = await key('ArrowRight');
            parities.add(now.width % 2);
            let [, last] = checkReadout(now.pointer, now.view, `${what}, →`);
            assert.equal(now.said, now.pointer, `${what}: the cursor's readout is said`);
            // one step a column: the next column's frames follow on
            for (const step of ['ArrowRight', 'ArrowRight']) {
                now = await key(step);
                const [first, end] = checkReadout(now.pointer, now.view, `${what}, → again`);
                assert.equal(first, last + 1, `${what}: ${now.pointer} after frame ${last}`);
                last = end;
            }
            for (const move of ['+', '+', '+', '+', 'PageDown', 'ArrowLeft', '-', 'PageUp', 'Home', '+']) {
                const before = now.view;
                now = await key(move);
                checkReadout(now.pointer, now.view, `${what}, ${move}`);
                if (now.view !== before)
                    assert.equal(now.said, `${now.pointer}. ${now.view}`, `${what}, ${move}: the view is said`);
            }
            // the pointer at a column, and at either end
            const box = await (await page.$('#timeline canvas')).boundingBox();
            for (const share of [0.37, 0, 1]) {
                await page.mouse.move(box.x + 1 + share * (box.width - 2.5), box.y + 4);
                now = await shown();
                checkReadout(now.pointer, now.view, `${what}, pointed at ${share}`);
            }
            // drawn again at another width, the readout stays where it was
            // in the view, within a column
            await page.mouse.move(box.x + box.width * 0.61, box.y + 4);
            const [before, beforeEnd] = checkReadout((await shown()).pointer, now.view, `${what}, before a resize`);
            await page.setViewport({ width: width < 1000 ? width + 37 : 900, height: 900, deviceScaleFactor: ratio });
            await page.waitForFunction((old) => document.querySelector('#timeline canvas').width !== old
                && document.querySelector('#timeline canvas').getAttribute('aria-busy') === 'false', {}, now.width);
            now = await shown();
            const [after, afterEnd] = checkReadout(now.pointer, now.view, `${what}, resized`);
            const column = Math.max(beforeEnd - before, afterEnd - after) + 1;
            assert.ok(Math.abs(after - before) <= column, `${what}: ${before}–${beforeEnd}, then ${now.pointer}`);
            await page.keyboard.press('Escape');
        }
        assert.deepEqual([...parities].sort(), [0, 1], 'pictures of odd and even widths');
        console.log('ok the readout holds the movie\'s bytes at odd and even widths');

        // A control that disables itself hands the focus to its opposite.
        await page.setViewport({ width: 1280, height: 900, deviceScaleFactor: 1 });
        const FOCUS_MOVES = [
            // the control pressed until it is off, where the focus goes
            ['in', 'out'],
            ['whole', 'in'],
            ['later', 'earlier'],
            ['earlier', 'later'],
        ];
        await openRead(1280, 1);
        for (const [control, instead] of FOCUS_MOVES) {
            await page.focus('#timeline canvas');
            await key('Home');
            await key('+');
            await page.focus(`#timeline [data-move="${control}"]`);
            let now = await shown();
            for (let presses = 0; now.focus === control; presses++) {
                assert.ok(presses < 40, `${control} never turns off`);
                now = await key('Enter');
            }
            assert.equal(now.focus, instead, `the focus after ${control} turned off`);
            assert.ok(await page.$eval(`#timeline [data-move="${control}"]`, (button) => button.disabled), control);
        }
        console.log('ok the focus stays in the timeline\'s tools');

        // Go to a frame or a time: the cursor on the column that holds it,
        // the readout true to the bytes, and said; what is neither says so.
        const GO_TO = [
            // typed, the frame meant
            ['250000', 250000],
            ['1,234', 1234],
            ['0:01:00', 3600],
            ['1:23.5', 5010],
            ['20.5s', 1230],
            ['499999', 499999],
            ['0', 0],
            ['500000', null],
            ['soon', null],
        ];
        for (const [typed, frame] of GO_TO) {
            await page.$eval('#timeline-goto', (field, text) => { field.value = text; }, typed);
            await page.focus('#timeline-goto');
            const now = await key('Enter');
            if (frame === null) {
                assert.equal(now.pointer, 'Give a frame from 0 to 499,999, or a time such as 0:00:20.000.', typed);
                assert.equal(now.said, now.pointer, typed);
                continue;
            }
            const [first, last] = checkReadout(now.pointer, now.view, `gone to ${typed}`);
            assert.ok(first <= frame && frame <= last, `gone to ${typed}: ${now.pointer}`);
            assert.equal(now.said, `${now.pointer}. ${now.view}`, `gone to ${typed}: said`);
        }
        console.log('ok go to a frame or a time');

        // The next and the previous press of a button, from the cursor's
        // column, against the movie's bytes; none where there is none.
        const pressStarts = (label, frame) => {
            const [, byte, bit] = ROWS.find(([row]) => row === label);
            const held = (at) => ((readMovie[64 + 3 * at + byte] >> bit) & 1) === 0;
            return held(frame) && (frame === 0 || !held(frame - 1));
        };
        const PRESSES_TO = [
            // from the frame gone to, the button, the direction
            ['250000', '2 Mode', 1],
            ['250000', '2 Mode', -1],
            ['1234', '1 Up', 1],
            ['1234', '2 Z', -1],
            ['0', '1 Down', -1],
            ['499999', '2 Start', 1],
        ];
        for (const [from, label, direction] of PRESSES_TO) {
            await page.$eval('#timeline-goto', (field, text) => { field.value = text; }, from);
            await page.focus('#timeline-goto');
            const [first, last] = checkReadout((await key('Enter')).pointer, (await shown()).view, `from ${from}`);
            await page.$eval('#timeline-button', (select, text) => {
                select.value = [...select.options].find((option) => option.textContent === text).value;
            }, `Pad ${label}`);
            let expected = null;
            for (let frame = direction > 0 ? last + 1 : first - 1; frame >= 0 && frame < READ_FRAMES && expected === null;
                frame += direction) {
                if (pressStarts(label, frame))
                    expected = frame;
            }
            await page.focus(`#timeline [data-press="${direction}"]`);
            await page.keyboard.press('Enter');
            const what = `${direction > 0 ? 'next' : 'previous'} press of ${label} from ${from}`;
            await drawn();
            const now = await shown();
            if (expected === null) {
                assert.equal(now.pointer, `No ${direction > 0 ? 'later' : 'earlier'} press of ${label}.`, what);
                continue;
            }
            const [at, to] = checkReadout(now.pointer, now.view, what);
            assert.ok(at <= expected && expected <= to, `${what}: frame ${expected}, the readout says ${now.pointer}`);
        }
        console.log('ok the next and previous press of a button');

        // The presses as text reach every press: a page of 50 at a time,
        // numbered as in the movie, or from a frame or a time, each against
        // the movie's bytes.
        const pressesOf = (label) => {
            const [, byte, bit] = ROWS.find(([row]) => row === label);
            const held = (at) => ((readMovie[64 + 3 * at + byte] >> bit) & 1) === 0;
            const runs = [];
            for (let frame = 0; frame < READ_FRAMES; frame++) {
                if (held(frame) && (frame === 0 || !held(frame - 1)))
                    runs.push([frame, frame]);
                else if (held(frame))
                    runs.at(-1)[1] = frame;
            }
            return runs;
        };
        const itemOf = ([from, to]) => `${from === to ? `Frame ${from.toLocaleString('en')}`
            : `Frames ${from.toLocaleString('en')} to ${to.toLocaleString('en')}`}, ${clock(from)}, `
            + `${(to - from + 1).toLocaleString('en')} frame${to === from ? '' : 's'}`;
        const listed = () => page.$eval('#timeline .presses', (details) => ({
            range: details.querySelector('.press-range').textContent,
            start: details.querySelector('.press-items').start,
            items: [...details.querySelectorAll('.press-items li')].map((item) => item.textContent),
            earlier: details.querySelector('[data-presses="-1"]').disabled,
            later: details.querySelector('[data-presses="1"]').disabled,
            focus: document.activeElement.dataset.presses ?? document.activeElement.id,
        }));
        const listChanged = (before) => page.waitForFunction((old) => document.querySelector('#timeline .press-range')
            .textContent !== old, {}, before);
        await page.evaluate(() => { document.querySelector('#timeline details').open = true; });
        const PAGES = [
            // the button, from where (a press's number from 0, or typed),
            // the Later and Earlier presses pressed then
            ['2 Mode', 0, ['1', '1', '-1', '1']],
            ['1 Up', '1:00:00', ['1', '-1', '-1']],
            ['2 Start', '499999', []],
            ['1 Right', '12345', ['-1']],
        ];
        for (const [label, from, moves] of PAGES) {
            const runs = pressesOf(label);
            let range = (await listed()).range;
            await page.$eval('#press-list-button', (select, text) => {
                select.value = [...select.options].find((option) => option.textContent === text).value;
            }, `Pad ${label}`);
            await page.$eval('#press-list-from', (field, text) => { field.value = text; }, String(from));
            await page.focus('#press-list-from');
            await page.keyboard.press('Enter');
            await listChanged(range);
            const typed = typeof from === 'string' ? figure(from.includes(':') ? String(216000) : from) : 0;
            let first = runs.findIndex(([start]) => start >= typed);
            if (first < 0)
                first = runs.length;
            for (const move of [null, ...moves]) {
                if (move !== null) {
                    range = (await listed()).range;
                    await page.focus(`#timeline [data-presses="${move}"]`);
                    await page.keyboard.press('Enter');
                    await listChanged(range);
                    first = Math.max(0, first + Number(move) * 50);
                }
                const now = await listed();
                const shown = runs.slice(first, first + 50);
                const what = `${label} from ${from}, then ${move}`;
                assert.deepEqual(now.items, shown.map(itemOf), what);
                assert.equal(now.start, first + 1, what);
                assert.equal(now.range, shown.length === 0 ? `Pad ${label}: no press from there on `
                    + `(${runs.length.toLocaleString('en')} in all).` : `Pad ${label}: presses `
                    + `${(first + 1).toLocaleString('en')} to ${(first + shown.length).toLocaleString('en')} of `
                    + `${runs.length.toLocaleString('en')}.`, what);
                assert.deepEqual([now.earlier, now.later], [first === 0, first + shown.length >= runs.length], what);
                if (move !== null && now[move === '1' ? 'later' : 'earlier'])
                    assert.equal(now.focus, move === '1' ? '-1' : '1', `${what}: the focus`);
            }
        }
        assert.deepEqual(await axeViolations(page), [], 'axe-core, the presses as text');
        await page.evaluate(() => document.querySelector('#timeline .press-range').scrollIntoView({ block: 'start' }));
        await screenshots(page, 'presses', [375, 1280], { fullPage: false });
        await page.setViewport({ width: 1280, height: 900, deviceScaleFactor: 1 });
        console.log('ok the presses as text reach every press');

        // The wheel zooms as far as it turns, and only where it is meant
        // for the picture; a plain wheel over a picture without the focus
        // scrolls the page.
        const span = (view) => {
            const [, from, to] = /^Frames ([\d,]+) to ([\d,]+) of/.exec(view).map(figure);
            return to - from + 1;
        };
        const WHEELS = [
            // deltaY, modifier, focus on the picture, the span's expected ratio
            [-20, {}, true, 2 ** (20 / 200)],
            [-200, {}, true, 2],
            [100, {}, true, 2 ** (-100 / 200)],
            [-100, { ctrlKey: true }, false, 2 ** (100 / 200)],
            [-100, {}, false, null],
        ];
        for (const [deltaY, modifiers, focused, ratio] of WHEELS) {
            await page.focus(focused ? '#timeline canvas' : '#timeline [data-move="out"]');
            if (span((await shown()).view) === READ_FRAMES)
                await key('+');
            const before = span((await shown()).view);
            const taken = await page.$eval('#timeline canvas', (canvas, init) => {
                const box = canvas.getBoundingClientRect();
                return !canvas.dispatchEvent(new WheelEvent('wheel', {
                    ...init, clientX: box.x + box.width / 2, clientY: box.y + 4, bubbles: true, cancelable: true,
                }));
            }, { deltaY, ...modifiers });
            await drawn();
            const after = span((await shown()).view);
            const what = `wheel ${deltaY} ${JSON.stringify(modifiers)}, focused ${focused}`;
            assert.equal(taken, ratio !== null, `${what}: taken`);
            if (ratio === null)
                assert.equal(after, before, what);
            else
                assert.ok(Math.abs(before / after / ratio - 1) < 0.01, `${what}: ${before} to ${after} frames`);
        }
        assert.notEqual(await page.$eval('#timeline canvas', (canvas) => getComputedStyle(canvas).touchAction),
            'none', 'a finger still scrolls the dialog');
        await page.focus('#timeline canvas');
        await key('ArrowRight');
        assert.deepEqual(await axeViolations(page), [], 'axe-core, the timeline with its cursor');
        await screenshots(page, 'readout', [375, 1280]);
        await page.keyboard.press('Escape');
        console.log('ok the wheel zooms in proportion, and leaves the page its scrolling');

        // The time axis: ticks a round step apart, each at the column that
        // holds its frame (the pointer there reads it), with its time at
        // the movie's own rate and its frame; the marker over the pointer's
        // column. A PAL movie's ticks are whole seconds of 50 frames.
        const palFrames = 30000;
        fs.writeFileSync(path.join(work, 'pal.gir'), support.recording({ frameCount: palFrames, frameRate: 50,
            frames: [support.pattern(3 * palFrames, 9)] }));
        await input.uploadFile(path.join(work, 'pal.gir'));
        await waitForCards(page, ['pal.gir']);
        const clockAt = (frame, rate) => clock((frame * 60) / rate);
        const checkAxis = async (rate, what) => {
            // read once the dialog is laid out
            const ticks = await page.evaluate(async () => {
                await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
                return [...document.querySelectorAll('#timeline .axis li')].map((item) => ({
                    frame: Number(item.dataset.frame), time: item.children[0].textContent,
                    count: item.children[1].textContent,
                    // the tick's line: a label near the end is drawn before it
                    x: item.classList.contains('end') ? item.getBoundingClientRect().right - 1
                        : item.getBoundingClientRect().left,
                }));
            });
            assert.ok(ticks.length >= 1, `${what}: no tick`);
            const step = ticks.length > 1 ? ticks[1].frame - ticks[0].frame : ticks[0].frame;
            const box = await (await page.$('#timeline canvas')).boundingBox();
            const view = (await shown()).view;
            const [, from, to] = /^Frames ([\d,]+) to ([\d,]+) of/.exec(view).map(figure);
            for (const [at, tick] of ticks.entries()) {
                const named = `${what}: the tick at frame ${tick.frame}`;
                assert.ok((step === 0 || tick.frame % step === 0) && tick.frame >= from && tick.frame <= to,
                    `${named}, ${view}`);
                assert.ok(at === 0 || tick.frame - ticks[at - 1].frame === step, named);
                const full = clockAt(tick.frame, rate);
                assert.equal(tick.time, step % rate === 0 ? full.slice(0, -4) : full, named);
                assert.equal(tick.count, tick.frame.toLocaleString('en'), named);
                if (tick.x + 0.5 >= box.x + box.width)
                    continue;
                await page.mouse.move(tick.x + 0.5, box.y + 4);
                const pointer = (await shown()).pointer;
                // the movie's bytes are known for the 60 fps one
                const read = /^Frames? ([\d,]+)(?: to ([\d,]+))?/.exec(pointer);
                assert.ok(read, `${named}: ${pointer}`);
                const [first, last] = rate === 60 ? checkReadout(pointer, view, named)
                    : [figure(read[1]), figure(read[2] ?? read[1])];
                assert.ok(first <= tick.frame && tick.frame <= last, `${named}: the pointer there reads ${pointer}`);
                const marker = await page.$eval('#timeline .marker', (mark) => (mark.hidden ? null
                    : [mark.getBoundingClientRect().left, mark.getBoundingClientRect().right]));
                assert.ok(marker !== null && marker[0] <= tick.x + 0.5 && tick.x + 0.5 <= marker[1] + 0.5,
                    `${named}: the marker at ${marker} px`);
            }
            return step;
        };
        for (const width of [1280, 375]) {
            await page.setViewport({ width, height: 900, deviceScaleFactor: 1 });
            await page.click('.card[data-recording="presses.gir"] .timeline-open');
            await drawn();
            await page.focus('#timeline canvas');
            for (const move of ['Home', '+', '+', '+', '+', '+', '+', '+', '+', '+', '+']) {
                await key(move);
                await checkAxis(60, `presses.gir at ${width} px, ${(await shown()).view}`);
            }
            await page.mouse.move(0, 0);
            assert.equal(await page.$eval('#timeline .marker', (mark) => mark.hidden), true,
                'the marker once the pointer leaves');
            await page.keyboard.press('Escape');
            await page.click('.card[data-recording="pal.gir"] .timeline-open');
            await page.waitForFunction(() => document.querySelector('#timeline .view').textContent
                .startsWith('Frames 0 to 29,999 of 30,000') && document.querySelector('#timeline canvas')
                .getAttribute('aria-busy') === 'false');
            const step = await checkAxis(50, `pal.gir at ${width} px`);
            assert.equal(step % 50, 0, `pal.gir at ${width} px: whole seconds of 50 frames`);
            const box = await (await page.$('#timeline canvas')).boundingBox();
            await page.mouse.move(box.x + box.width * 0.4, box.y + 10);
            assert.deepEqual(await axeViolations(page), [], `axe-core, the axis and the marker at ${width} px`);
            await screenshots(page, 'axis', [width], { fullPage: false });
            await page.keyboard.press('Escape');
        }
        console.log('ok the time axis and the marker under the pointer');

        // A recording over 16 MiB is read from its file as it converts,
        // which its card tells, and gives the native tool's bytes.
        const bigFrames = 1500 * 1000;
        const big = support.recording({
            flags: 0x02, frameCount: bigFrames, frames: [support.pattern(12 * bigFrames, 6)],
        });
        fs.writeFileSync(path.join(work, 'big.gir'), big);
        await input.uploadFile(path.join(work, 'big.gir'));
        await page.waitForFunction(() => /^Converting 17\.2 MiB…/
            .test(document.querySelector('.card[data-recording="big.gir"] .status')?.textContent));
        await waitForCards(page, ['big.gir']);
        const bigCard = await readCard(page, 'big.gir');
        const nativeBig = native('big.gir', big);
        assert.equal(bigCard.state, 'done');
        assert.deepEqual(bigCard.downloads.map((d) => d.name), ['big.gmv']);
        assert.ok((await linkedBytes(page, bigCard.downloads[0].href)).equals(nativeBig.outputs['big.gmv']),
            'big.gmv differs');

        // Space starts a download link as Enter does
        await page.focus('.card[data-recording="pads.gir"] .downloads a');
        const spaced = saved.next();
        await page.keyboard.press('Space');
        assert.equal((await spaced).name, 'pads.gmv');

        // Download all pressed while a batch converts waits for it, and
        // says so: the zip holds every recording of the batch.
        fs.writeFileSync(path.join(work, 'big-again.gir'), big);
        await input.uploadFile(path.join(work, 'big-again.gir'), path.join(work, 'waits.giz'));
        await page.focus('#download-all');
        const wholeZip = saved.next();
        await page.keyboard.press('Enter');
        const note = await page.$eval('#zip-waiting', (line) => (line.hidden ? null : line.textContent));
        assert.match(note ?? '', /^The zip of all is made once the (2 recordings still to convert are|last recording is) done\.$/);
        const batchZip = readZip((await wholeZip).bytes);
        const onPage = await page.$$eval('.card .downloads a', (links) => links.map((link) => link.download));
        assert.deepEqual(Object.keys(batchZip).sort(), onPage.sort(), 'the zip holds all of the batch');
        assert.ok(onPage.includes('big-again.gmv') && onPage.includes('waits.gmv'), onPage.join(', '));
        assert.deepEqual(await page.evaluate(() => [document.getElementById('zip-waiting').hidden,
            document.activeElement.id]), [true, 'download-all']);
        console.log('ok Download all waits for the batch');

        assert.deepEqual(errors, []);
        // nothing but the browser's own checks for a new service worker
        assert.deepEqual(requests.slice(loaded).filter((request) => request !== 'GET /sw.js'), [],
            'requests after the page had loaded');

        // With the network off and the server gone, a reload still loads
        // the page and converts.
        await page.setOfflineMode(true);
        server.closeAllConnections();
        await new Promise((resolve) => server.close(resolve));
        // the page asks before it lets its results go
        const asked = new Promise((resolve) => page.once('dialog', async (dialog) => {
            resolve(dialog.type());
            await dialog.accept();
        }));
        await page.reload({ waitUntil: 'load' });
        assert.equal(await asked, 'beforeunload', 'leaving a page with results asks first');
        await waitForPage(page);
        await (await page.$('#files')).uploadFile(path.join(work, 'sample.giz'));
        await waitForCards(page, ['sample.giz']);
        const offline = await readCard(page, 'sample.giz');
        assert.equal(offline.state, 'done');
        for (const { name, href } of offline.downloads)
            assert.ok((await linkedBytes(page, href)).equals(nativeSample.outputs[name]), `offline: ${name} differs`);
        // the site's sample, offline too, and once however often it is tried
        await page.click('#clear');
        for (let tries = 0; tries < 2; tries++)
            await page.click('#try-sample');
        await waitForCards(page, ['sample.giz']);
        const tried = await readCard(page, 'sample.giz');
        assert.equal(tried.state, 'done');
        assert.deepEqual(tried.downloads.map((d) => d.name).sort(), Object.keys(nativeSample.outputs).sort());
        for (const { name, href } of tried.downloads)
            assert.ok((await linkedBytes(page, href)).equals(nativeSample.outputs[name]), `the sample's ${name} differs`);
        assert.equal(await page.$$eval('.card', (cards) => cards.length), 1);
        await page.setOfflineMode(false);
        console.log('ok a reload with the network off converts');

        // Where the converter cannot run, the page says so as it loads and
        // the chooser stays off: opened as a file, without JavaScript, and
        // with a girconv.wasm that is damaged on the host.
        const cannotRun = async (target, expectation, setUp = async () => {}, screenshot = null) => {
            const context = await browser.createBrowserContext();
            const other = await context.newPage();
            await setUp(other);
            await other.goto(target, { waitUntil: 'load' });
            const note = await other.waitForSelector('.not-ready:not([hidden])', { timeout: 30000 });
            assert.match(await note.evaluate((n) => n.textContent.trim()), expectation);
            assert.ok(await other.$eval('#files', (i) => i.disabled), `${target}: the chooser is off`);
            if (screenshot)
                await other.screenshot({ path: path.join(given.screenshots, screenshot) });
            await context.close();
        };
        const asFile = `file://${path.resolve(given.site, 'index.html')}`;
        await cannotRun(asFile, /through a web server/);
        await cannotRun(asFile, /needs JavaScript/, (other) => other.setJavaScriptEnabled(false));
        const damaged = await support.serve(path.resolve(given.site), [],
            { '/girconv.wasm': Buffer.from('\0asm\x01\0\0\0\x0a\xff') });
        try {
            await cannotRun(support.urlOf(damaged), /^The converter did not load.*WebAssembly/s, async () => {},
                'converter-not-loaded.png');
        } finally {
            damaged.close();
        }
        console.log('ok the page says at load when its converter cannot run');

        // A worker that breaks after it has started, standing in for
        // worker.js: each recording it held fails once, with one
        // announcement, and is not handed to another worker.
        const BROKEN_WORKERS = [
            // what the worker does with a recording, the cards' words
            ['throws', 'setTimeout(() => { throw new Error("the worker broke"); });',
                /^The converter stopped unexpectedly \(.*the worker broke\)\.$/],
            ['says its module failed', 'self.postMessage({ loadFailed: "the module broke" });',
                /^Not converted: the converter did not load\.$/],
        ];
        for (const [what, onRecording, words] of BROKEN_WORKERS) {
            const source = `self.postMessage({ ready: true });\nself.onmessage = ({ data }) => { ${onRecording} };`;
            const host = await support.serve(path.resolve(given.site), [], { '/worker.js': Buffer.from(source) });
            const context = await browser.createBrowserContext();
            try {
                const other = await context.newPage();
                await logLiveRegion(other);
                await other.goto(support.urlOf(host), { waitUntil: 'load' });
                await other.waitForSelector('#files:not([disabled])', { timeout: 30000 });
                await (await other.$('#files')).uploadFile(path.join(work, 'sample.giz'), path.join(work, 'bad.gir'));
                await waitForCards(other, ['sample.giz', 'bad.gir']);
                // The two failures may come apart, and the live region then
                // says the second a pause later; past one more pause, no
                // name may be said again.
                await other.waitForFunction((names) => names.every((name) => window.liveChanges.join(' ')
                    .includes(name)), { timeout: 10000 }, ['sample.giz', 'bad.gir']);
                await new Promise((resolve) => setTimeout(resolve, 2000));
                for (const name of ['sample.giz', 'bad.gir']) {
                    const shown = await readCard(other, name);
                    assert.equal(shown.state, 'failed', `${what}: ${name}`);
                    assert.match(shown.status, words, `${what}: ${name}`);
                }
                const said = (await liveChanges(other)).join(' ');
                for (const name of ['sample.giz', 'bad.gir'])
                    assert.equal(said.split(name).length, 2, `${what}: ${name} once in ${said}`);
                await noWorkers(other);
            } finally {
                await context.close();
                host.close();
            }
        }
        console.log('ok a worker that breaks fails its recordings once');

        // A new build on the host while two tabs are open: each says so.
        // One takes it with its Reload, by the keyboard; the other goes on
        // with its own build's files (a new cache, and a worker.js that
        // marks itself) until its own Reload, which works as well.
        const updated = {};
        const host = await support.serve(path.resolve(given.site), [], updated);
        const context = await browser.createBrowserContext();
        try {
            const tabs = [];
            for (let count = 0; count < 2; count++) {
                const tab = await context.newPage();
                await tab.goto(support.urlOf(host), { waitUntil: 'load' });
                await waitForPage(tab);
                tabs.push(tab);
            }
            assert.ok(await tabs[0].$eval('#new-version', (note) => note.hidden), 'nothing new on the first visit');
            const serviceWorker = fs.readFileSync(path.join(given.site, 'sw.js'), 'utf8');
            updated['/sw.js'] = Buffer.from(serviceWorker.replace(/'girconv-[0-9a-f]{16}'/, "'girconv-0000000000000000'"));
            assert.notEqual(updated['/sw.js'].toString(), serviceWorker, 'the new build has a cache of its own');
            updated['/worker.js'] = Buffer.concat([fs.readFileSync(path.join(given.site, 'worker.js')),
                Buffer.from('\nself.build = "next";\n')]);
            for (const tab of tabs) {
                // a tab behind another hears of the new build once it is in front
                await tab.bringToFront();
                await tab.evaluate(() => navigator.serviceWorker.getRegistration().then((r) => r.update()));
                await tab.waitForSelector('#new-version:not([hidden])', { timeout: 30000 });
                assert.equal(await tab.$eval('#new-version', (note) => note.textContent.trim()),
                    'A new version is ready — Reload');
            }
            const reload = async (tab) => {
                await tab.bringToFront();
                await tab.focus('#reload');
                await Promise.all([tab.waitForNavigation({ waitUntil: 'load' }), tab.keyboard.press('Enter')]);
                await waitForPage(tab);
                assert.ok(await tab.evaluate(async () => {
                    const registration = await navigator.serviceWorker.getRegistration();
                    return registration.waiting === null && document.getElementById('new-version').hidden;
                }), 'the new version shows after Reload');
            };
            // the build of the worker a tab starts as files are reached for,
            // and a recording it converts
            const workerBuild = async (tab) => {
                await tab.bringToFront();
                await tab.$eval('#files', (chooser) => chooser.dispatchEvent(new Event('click')));
                // a worker just ended may still be listed: the one that answers
                let build = null;
                for (let waited = 0; build === null; waited += 50) {
                    assert.ok(waited < 10000, 'no worker started');
                    const worker = tab.workers().find((w) => w.url().includes('/worker.js'));
                    build = await worker?.evaluate(() => self.build ?? 'its own').catch(() => null) ?? null;
                    if (build === null)
                        await new Promise((resolve) => setTimeout(resolve, 50));
                }
                await (await tab.$('#files')).uploadFile(path.join(work, 'sample.giz'));
                await waitForCards(tab, ['sample.giz']);
                assert.equal((await readCard(tab, 'sample.giz')).state, 'done');
                await tab.click('#clear');
                return build;
            };
            await reload(tabs[0]);
            assert.equal(await workerBuild(tabs[0]), 'next', 'the tab that reloaded runs the new build');
            assert.ok(await tabs[1].$eval('#new-version', (note) => !note.hidden), 'the other tab still offers it');
            assert.equal(await workerBuild(tabs[1]), 'its own', 'the other tab keeps its build');
            await reload(tabs[1]);
            assert.equal(await workerBuild(tabs[1]), 'next', 'the other tab after its Reload');
        } finally {
            await context.close();
            host.close();
        }
        console.log('ok a new version is offered and taken');
    } finally {
        await browser.close();
        server.close();
        fs.rmSync(work, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
