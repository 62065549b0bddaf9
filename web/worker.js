// Converts the recordings the page sends, one after another, off the page's
// thread, so the page stays responsive whatever a recording holds.
'use strict';

importScripts('girconv.js', 'convert.js');

// compiled once; every conversion instantiates a fresh module from it
const wasm = fetch('girconv.wasm').then((response) => {
    if (!response.ok)
        throw new Error(`girconv.wasm: HTTP ${response.status}`);
    return response.arrayBuffer();
}).then((bytes) => WebAssembly.compile(bytes));

async function convert({ id, file }) {
    // checked before the file is read into memory
    const refused = refusal(null, file.size, GIRCONV_LIMITS);
    if (refused !== null)
        return { id, header: null, refused };
    const bytes = new Uint8Array(await file.arrayBuffer());
    return { id, ...(await convertRecording(createGirconv, await wasm, file.name, bytes)) };
}

let queue = Promise.resolve();
self.onmessage = ({ data }) => {
    queue = queue.then(() => convert(data))
        .catch((error) => ({ id: data.id, crashed: `The converter could not run (${error.message ?? error}).` }))
        .then((result) => {
            const transfer = [result.movie, result.saveState, result.sram].filter(Boolean).map((b) => b.buffer);
            self.postMessage(result, transfer);
        });
};
