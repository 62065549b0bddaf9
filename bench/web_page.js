// Time and memory of the web page in Debian's Chromium, for 200 recordings
// chosen at once (one fails, one has a warning) and for one 200 MB
// recording, against a baseline site built from an earlier commit, both
// measured in one run: the time, the live region's changes, the longest
// task on the page's thread from the chooser's change event on, the
// renderer's memory against the recording's size, and where the site has
// one, the timeline of the large movie drawn whole and zoomed in:
//   node bench/web_page.js site=DIR baseline=DIR modules=DIR chromium=PATH examples=DIR
// modules is the browser test's node_modules (build/wasm/tests/web/npm/
// node_modules). Memory is the resident size of the browser's renderer
// processes, where the page and its workers run, read from /proc.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const support = require('../tests/web/support.js');

const given = support.settings(['site', 'baseline', 'modules', 'chromium', 'examples']);
const puppeteer = require(require.resolve('puppeteer-core', { paths: [given.modules] }));

const MiB = 1024 * 1024;
const MEMORY_GOAL = 1.4;

// 200 recordings of different sizes and kinds: the sample, plain and gzip
// recordings of 100 to 50,000 frames, some with a save state; one is not a
// recording and one ends early.
function manyRecordings(folder) {
    const names = [];
    for (let i = 0; i < 200; i++) {
        let bytes;
        let name;
        if (i % 10 === 0) {
            name = `sample-${i}.giz`;
            bytes = fs.readFileSync(path.join(given.examples, 'sample.giz'));
        } else if (i === 77) {
            name = 'not-a-recording.gir';
            bytes = support.recording({ magic: 'GMX\0' });
        } else {
            const frameCount = 100 + ((i * 7919) % 50000);
            const state = i % 3 === 0;
            const plain = support.recording({
                flags: state ? 1 : 0, frameCount: i === 133 ? frameCount + 10 : frameCount,
                saveStateSize: state ? 16384 : 0, blocks: state ? [support.pattern(16384, i)] : [],
                frames: [support.pattern(3 * frameCount, i)],
            });
            name = `take-${i}.${i % 2 ? 'giz' : 'gir'}`;
            bytes = i % 2 ? support.gzip(plain) : plain;
        }
        fs.writeFileSync(path.join(folder, name), bytes);
        names.push(path.join(folder, name));
    }
    return names;
}

// A plain recording of all eight pads, 200 MB: some 16.7 million frames,
// a movie of 48 MiB.
function largeRecording(folder) {
    const size = 200 * 1000 * 1000;
    const frameCount = Math.floor((size - 36) / 12);
    const file = path.join(folder, 'large.gir');
    const block = support.pattern(12 * 4096, 5);
    const descriptor = fs.openSync(file, 'w');
    fs.writeSync(descriptor, support.recording({ flags: 2, frameCount }));
    for (let written = 0; written < frameCount * 12; written += block.length)
        fs.writeSync(descriptor, block, 0, Math.min(block.length, frameCount * 12 - written));
    fs.closeSync(descriptor);
    return file;
}

function residentBytes(pid) {
    try {
        const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
        return match ? Number(match[1]) * 1024 : 0;
    } catch {
        return 0; // the process has ended
    }
}

async function rendererMemory(cdp) {
    const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
    return processInfo.filter((p) => p.type === 'renderer').reduce((sum, p) => sum + residentBytes(p.id), 0);
}

// Chooses files on the page and waits for every card to settle: the time
// from the dialog's close, the peak memory while converting, the memory 5 s
// after, the longest task on the page's thread (the one that hands the
// files over counted from its change event, as the browser makes the File
// objects before it), the live region's changes.
async function measure(page, cdp, files) {
    await page.evaluate(() => {
        window.benchLongest = 0;
        window.benchChanges = 0;
        let chosen = null;
        document.addEventListener('input', () => {
            chosen = performance.now();
        }, { capture: true });
        new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) {
                const end = entry.startTime + entry.duration;
                const own = chosen !== null && entry.startTime < chosen && end >= chosen ? end - chosen : entry.duration;
                window.benchLongest = Math.max(window.benchLongest, own);
            }
        }).observe({ type: 'longtask' });
        new MutationObserver((records) => {
            window.benchChanges += records.filter((record) => record.addedNodes.length > 0).length;
        }).observe(document.getElementById('announcements'), { childList: true });
        // the page's own Clear where it has one
        const clear = document.getElementById('clear');
        if (clear)
            clear.click();
        else
            document.querySelectorAll('.card').forEach((card) => card.remove());
    });
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await page.evaluate(() => {
        window.benchChanges = 0;
    });
    const before = await rendererMemory(cdp);
    let peak = before;
    // chosen as a person does, the dialog open for half a second
    const [chooser] = await Promise.all([page.waitForFileChooser(), page.click('label[for="files"]')]);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const start = Date.now();
    await chooser.accept(files);
    const settled = page.waitForFunction((count) => {
        const cards = [...document.querySelectorAll('.card')];
        return cards.length === count && cards.every((card) => !['waiting', 'converting'].includes(card.dataset.state));
    }, { timeout: 600000, polling: 10 }, files.length);
    let done = false;
    settled.then(() => {
        done = true;
    });
    while (!done) {
        peak = Math.max(peak, await rendererMemory(cdp));
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const seconds = (Date.now() - start) / 1000;
    const states = await page.$$eval('.card', (cards) => cards.map((card) => card.dataset.state));
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const after = await rendererMemory(cdp);
    const { longest, changes } = await page.evaluate(() => ({
        longest: window.benchLongest, changes: window.benchChanges,
    }));
    return {
        seconds, before, peak, after, longest, changes, failed: states.filter((state) => state === 'failed').length,
        size: files.reduce((sum, file) => sum + fs.statSync(file).size, 0),
    };
}

// The large movie's timeline, where the page has one: the time to draw it
// whole, then each of eight steps in.
async function timelineTimes(page) {
    if (await page.$('.timeline-open') === null)
        return { whole: 0, zoomed: 0 };
    const drawn = () => page.waitForFunction((last) => document.querySelector('#timeline .view').textContent !== last,
        {}, '');
    const viewText = () => page.$eval('#timeline .view', (view) => view.textContent);
    let start = Date.now();
    await page.click('.timeline-open');
    await drawn();
    const whole = Date.now() - start;
    let slowest = 0;
    for (let step = 0; step < 8; step++) {
        const last = await viewText();
        start = Date.now();
        await page.click('#timeline [data-move="in"]');
        await page.waitForFunction((text) => document.querySelector('#timeline .view').textContent !== text, {}, last);
        slowest = Math.max(slowest, Date.now() - start);
    }
    await page.keyboard.press('Escape');
    return { whole, zoomed: slowest };
}

async function run(site, label, work, many, large) {
    const server = await support.serve(path.resolve(site));
    const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'];
    if (process.getuid?.() === 0)
        args.push('--no-sandbox');
    const browser = await puppeteer.launch({
        executablePath: given.chromium, headless: true, args, userDataDir: path.join(work, `profile-${label}`),
    });
    try {
        const page = await browser.newPage();
        const cdp = await browser.target().createCDPSession();
        await page.goto(support.urlOf(server), { waitUntil: 'load' });
        await page.waitForSelector('#files:not([disabled])');
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const results = { many: await measure(page, cdp, many), large: await measure(page, cdp, [large]) };
        assert.equal(results.many.failed, 1, `${label}: one of the 200 fails, no more`);
        assert.equal(results.large.failed, 0, `${label}: the large recording failed`);
        results.timeline = await timelineTimes(page);
        return results;
    } finally {
        await browser.close();
        server.close();
    }
}

async function main() {
    const work = support.scratch('girconv-web-bench-');
    try {
        const many = manyRecordings(work);
        const large = largeRecording(work);
        const baseline = await run(given.baseline, 'baseline', work, many, large);
        const current = await run(given.site, 'current', work, many, large);
        const row = (what, unit, pick) => {
            const [old, now] = [pick(baseline), pick(current)];
            const ratio = old > 0 ? (now / old).toFixed(2) : '-';
            console.log(`${what.padEnd(44)} ${old.toFixed(2).padStart(9)} ${now.toFixed(2).padStart(9)} ${unit.padEnd(4)}`
                + ` ${ratio.padStart(6)}`);
        };
        console.log(`${''.padEnd(44)} ${'baseline'.padStart(9)} ${'now'.padStart(9)} ${''.padEnd(4)} ${'ratio'.padStart(6)}`);
        for (const [key, what] of [['many', '200 recordings'], ['large', 'a 200 MB recording']]) {
            row(`${what}: time`, 's', (r) => r[key].seconds);
            row(`${what}: live-region changes`, '', (r) => r[key].changes);
            row(`${what}: longest task on the page's thread`, 'ms', (r) => r[key].longest);
            row(`${what}: memory before`, 'MiB', (r) => r[key].before / MiB);
            row(`${what}: peak memory`, 'MiB', (r) => r[key].peak / MiB);
            row(`${what}: peak above before / its size`, '', (r) => (r[key].peak - r[key].before) / r[key].size);
            row(`${what}: memory 5 s after`, 'MiB', (r) => r[key].after / MiB);
            row(`${what}: memory kept (after - before)`, 'MiB', (r) => (r[key].after - r[key].before) / MiB);
        }
        row('its timeline: drawn whole', 'ms', (r) => r.timeline.whole);
        row('its timeline: slowest of 8 steps in', 'ms', (r) => r.timeline.zoomed);
        // the goal: a plain recording raises the tab's memory by at most 1.4 times its size
        const rise = (current.large.peak - current.large.before) / current.large.size;
        console.log(`target: the 200 MB recording's peak rise ${rise.toFixed(2)} x its size <= ${MEMORY_GOAL}: `
            + `${rise <= MEMORY_GOAL ? 'holds' : 'fails'}`);
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
