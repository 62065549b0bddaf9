// The page in Debian's Chromium, served over HTTP from site/: recordings
// chosen with the keyboard alone or dropped, their cards, the downloads'
// bytes against the native tool's (fetched, and once as a real download), a
// bad file's message and a warning, a recording that inflates to gigabytes,
// no request once the page has loaded, the page opened as a file, and
// screenshots at two widths, light and dark.
//   node browser_test.js site=DIR native=TOOL examples=DIR modules=DIR
//        chromium=PATH version=V screenshots=DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const support = require('./support.js');

const given = support.settings(['site', 'native', 'examples', 'modules', 'chromium', 'version', 'screenshots']);
const puppeteer = require(require.resolve('puppeteer-core', { paths: [given.modules] }));
const { conversionArgs, infoArgs, parseInfo } = require(path.resolve(given.site, 'convert.js'));

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.wasm': 'application/wasm',
};

// A static server for site/ on a free loopback port; requests lists every
// path asked for.
function serve(root, requests) {
    const server = http.createServer((request, response) => {
        requests.push(`${request.method} ${request.url}`);
        const name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        const file = path.join(root, name.endsWith('/') ? `${name}index.html` : name);
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' });
        response.end(fs.readFileSync(file));
    });
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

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
        return {
            state: card.dataset.state,
            status: card.querySelector('.status').textContent,
            summary: Object.fromEntries([...card.querySelectorAll('.summary dt')]
                .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])),
            message: visible('.message'),
            problem: visible('.problem'),
            downloads: [...card.querySelectorAll('.downloads a')].map((a) => ({ name: a.download, href: a.href })),
        };
    }, name);
}

function waitForCards(page, names) {
    return page.waitForFunction((wanted) => wanted.every((name) => {
        const card = [...document.querySelectorAll('.card')].find((c) => c.dataset.recording === name);
        return card && card.dataset.state !== 'converting';
    }), { timeout: 120000 }, names);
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
            if (control instanceof HTMLInputElement)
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

async function main() {
    const work = support.scratch('girconv-browser-');
    const downloads = path.join(work, 'downloads');
    fs.mkdirSync(downloads);
    fs.mkdirSync(given.screenshots, { recursive: true });

    const sample = fs.readFileSync(path.join(given.examples, 'sample.giz'));
    const bad = support.recording({ magic: 'GMX\0', frameCount: 1, frames: [Buffer.alloc(6)] });
    const short = support.gzip(support.recording({ frameCount: 90, frames: [support.pattern(3 * 30, 4)] }));
    const bomb = support.inflatingRecording(4);
    const files = { 'sample.giz': sample, 'bad.gir': bad, 'inflates.giz': bomb };
    for (const [name, bytes] of Object.entries(files))
        fs.writeFileSync(path.join(work, name), bytes);
    // the native tool run with the page's command lines
    const native = (name, bytes) => support.runNative(given.native, conversionArgs(name), { [name]: bytes });
    const nativeInfo = (name, bytes) => parseInfo(
        support.runNative(given.native, infoArgs(name), { [name]: bytes }).out.split('\n'));
    const nativeSample = native('sample.giz', sample);
    const nativeBad = native('bad.gir', bad);
    const nativeShort = native('short.giz', short);
    assert.equal(nativeSample.status, 0);
    assert.equal(nativeBad.status, 1);
    assert.equal(nativeShort.status, 0);
    assert.notEqual(nativeShort.err, '', 'a warning for the short recording');

    const requests = [];
    const server = await serve(path.resolve(given.site), requests);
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
                errors.push(message.text());
        });
        await page.setViewport({ width: 1280, height: 900 });
        await page.goto(`http://127.0.0.1:${server.address().port}/`, { waitUntil: 'load' });
        // the worker fetches the module as the page loads; nothing after
        for (let waited = 0; !requests.includes('GET /girconv.wasm'); waited += 50) {
            assert.ok(waited < 30000, `the module was never fetched: ${requests.join(', ')}`);
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const loaded = requests.length;

        const footer = await page.$eval('footer', (f) => f.textContent);
        assert.match(footer, /never leave this computer/);
        assert.match(footer, new RegExp(`girconv ${given.version.replaceAll('.', '\\.')}`));

        // the keyboard alone: Tab to the chooser, Space opens it
        assert.ok(await pressTabUntil(page, () => document.activeElement.id === 'files', 5), 'Tab reaches the chooser');
        const [chooser] = await Promise.all([page.waitForFileChooser(), page.keyboard.press('Space')]);
        assert.ok(chooser.isMultiple());
        await chooser.accept([path.join(work, 'sample.giz'), path.join(work, 'bad.gir')]);
        await waitForCards(page, ['sample.giz', 'bad.gir']);

        const card = await readCard(page, 'sample.giz');
        assert.equal(card.state, 'done', JSON.stringify(card));
        assert.equal(card.message, null);
        // --info's keys in plain words
        const info = nativeInfo('sample.giz', sample);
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

        const badCard = await readCard(page, 'bad.gir');
        assert.equal(badCard.state, 'failed');
        assert.equal(`${badCard.message}\n`, nativeBad.err);
        assert.deepEqual(badCard.downloads, []);
        assert.deepEqual(badCard.summary, {});

        // A dropped recording whose data ends early: converted, with the
        // tool's warning and the movie it kept.
        await page.evaluate((base64) => {
            const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], 'short.giz'));
            document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
        }, short.toString('base64'));
        await waitForCards(page, ['short.giz']);
        const shortCard = await readCard(page, 'short.giz');
        assert.equal(shortCard.state, 'done');
        assert.equal(shortCard.status, 'Converted, with a warning');
        assert.equal(`${shortCard.message}\n`, nativeShort.err);
        assert.equal(shortCard.summary.Frames, '30 of 90 declared');
        assert.deepEqual(shortCard.downloads.map((d) => d.name), ['short.gmv']);
        assert.ok((await linkedBytes(page, shortCard.downloads[0].href)).equals(nativeShort.outputs['short.gmv']));

        // a real download of the movie, reached with Tab and started with Enter
        const cdp = await browser.target().createCDPSession();
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
        const finished = new Promise((resolve, reject) => {
            cdp.on('Browser.downloadProgress', (event) => {
                if (event.state === 'completed')
                    resolve();
                else if (event.state === 'canceled')
                    reject(new Error('the download was canceled'));
            });
        });
        assert.ok(await pressTabUntil(page, () => document.activeElement.download === 'sample.gmv', 20),
            'Tab reaches the movie download');
        await page.keyboard.press('Enter');
        await finished;
        assert.ok(fs.readFileSync(path.join(downloads, 'sample.gmv')).equals(nativeSample.outputs['sample.gmv']),
            'the downloaded movie differs');
        assert.deepEqual(await unlabelledControls(page), []);

        // Frames that inflate to gigabytes: the card says so and the page
        // answers all the while.
        const input = await page.$('#files');
        await input.uploadFile(path.join(work, 'inflates.giz'));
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
        assert.match(bombCard.problem, /^Too large for this page: its movie grew past 64 MiB/);
        assert.equal(bombCard.message, 'girconv: inflates.gmv: cannot write: File too large');
        assert.deepEqual(bombCard.downloads, []);
        assert.ok(checks >= 5, `only ${checks} checks while converting`);
        assert.ok(slowest < 1000, `the page took ${slowest} ms to answer`);
        console.log(`ok inflating recording: ${checks} checks while converting, slowest answer ${slowest} ms`);

        // opened as a file, the page cannot start its worker, and says why
        const filePage = await browser.newPage();
        await filePage.goto(`file://${path.resolve(given.site, 'index.html')}`);
        await filePage.waitForSelector('#not-ready:not([hidden])');
        assert.match(await filePage.$eval('#not-ready', (p) => p.textContent), /through a web server/);
        await filePage.close();

        for (const width of [320, 1280]) {
            for (const scheme of ['light', 'dark']) {
                await page.setViewport({ width, height: 900 });
                await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
                const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
                assert.ok(overflow <= 0, `${width} px, ${scheme}: ${overflow} px wider than the window`);
                const file = path.join(given.screenshots, `page-${width}-${scheme}.png`);
                await page.screenshot({ path: file, fullPage: true });
                console.log(`screenshot ${file}`);
            }
        }
        assert.deepEqual(errors, []);
        assert.deepEqual(requests.slice(loaded), [], 'requests after the page had loaded');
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
