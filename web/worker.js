// Converts the recordings the page sends, one after another, off the page's
// thread. The page ends this worker when it is idle, or after a large file,
// which gives all of its memory back at once.
'use strict';

importScripts('girconv.js', 'convert.js', 'timeline.js');

// Compiled once; every conversion instantiates a fresh module from it. The
// page learns at once whether the module runs here at all, not only when a
// file is tried. (A module compiled by the page and sent here ran its
// conversions a third slower in Chromium.)
const wasm = fetch('girconv.wasm').then((response) => {
    if (!response.ok)
        throw new Error(`girconv.wasm: HTTP ${response.status}`);
    return response.arrayBuffer();
}).then((bytes) => WebAssembly.compile(bytes));
const loaded = wasm.then(async (module) => {
    const run = await runGirconv(createGirconv, module, ['--version'], {});
    if (run.crashed !== undefined)
        throw new Error(run.crashed);
    if (run.status !== 0)
        throw new Error(`girconv --version ended with status ${run.status}`);
    return module;
});
loaded.then(() => self.postMessage({ ready: true }),
    (error) => self.postMessage({ loadFailed: reasonOf(error) }));

const OUTPUTS = ['movie', 'saveState', 'sram'];

// How often a long conversion tells the page how far it has read.
const PROGRESS_EVERY = 250;
// Files up to this size are read into memory whole before they convert.
const READ_WHOLE = 16 * 1024 * 1024;

async function convert({ id, file }) {
    // checked before the file is read at all
    const refused = refusal(null, file.size, GIRCONV_LIMITS);
    if (refused !== null)
        return { id, header: null, refused };
    let module;
    try {
        module = await loaded;
    } catch (error) {
        return { id, loadFailed: reasonOf(error) };
    }
    let told = Date.now();
    const progress = (share) => {
        if (Date.now() - told >= PROGRESS_EVERY) {
            told = Date.now();
            self.postMessage({ progress: id, share });
        }
    };
    let result;
    try {
        // A large file is handed over as itself, which the module reads a
        // piece at a time; a small one is read at once, which is quicker.
        const input = file.size > READ_WHOLE ? file : new Uint8Array(await file.arrayBuffer());
        result = await convertRecording(createGirconv, module, file.name, input, GIRCONV_LIMITS, progress);
        if (result.lookedInto && result.status === 0 && !result.gzip) {
            // a movie looked into is its own timeline's bytes
            result.timeline = summariseMovie(input instanceof Uint8Array ? input
                : new Uint8Array(await file.arrayBuffer()));
        } else if (!result.lookedInto && result.status !== undefined && result.status !== 0) {
            result.droppedBack = droppedBack(file.name, new Uint8Array(await file.slice(0, 64).arrayBuffer()));
        }
    } catch (error) {
        // moved, changed or deleted since it was chosen
        return { id, crashed: `The file could not be read (${reasonOf(error)}).` };
    }
    if (result.movie !== undefined)
        result.timeline = summariseMovie(result.movie);
    // Blobs made here reach the page without a copy on its thread; the
    // module's file system, which the bytes are views of, goes with it
    for (const key of OUTPUTS) {
        const bytes = result[key];
        if (bytes !== undefined) {
            result[key] = new Blob([bytes], { type: 'application/octet-stream' });
            letGo(bytes.buffer);
        }
    }
    return { id, ...result };
}

// The page sends every small recording at once and may cancel one before
// it starts. Between two recordings the worker reads its messages, so that
// a cancel sent meanwhile is seen in time.
const cancelled = new Set();
const wake = new MessageChannel();
const readMessages = () => new Promise((resolve) => {
    wake.port1.onmessage = () => resolve();
    wake.port2.postMessage(null);
});

let queue = Promise.resolve();
self.onmessage = ({ data }) => {
    if (data.cancel !== undefined) {
        cancelled.add(data.cancel);
        return;
    }
    queue = queue.then(readMessages).then(async () => {
        if (cancelled.delete(data.id))
            return;
        self.postMessage({ started: data.id });
        let result;
        try {
            result = await convert(data);
        } catch (error) {
            result = { id: data.id, crashed: `The converter could not run (${reasonOf(error)}).` };
        }
        self.postMessage(result, result.timeline ? [result.timeline.counts.buffer, result.timeline.starts.buffer] : []);
    });
};
