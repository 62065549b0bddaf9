// Makes the zip of "Download all" off the page's thread, from the outputs'
// Blobs, every file stored as it is: movies are small, and a stored zip
// opens anywhere.
'use strict';

importScripts('fflate.js');

self.onmessage = async ({ data }) => {
    try {
        const files = {};
        for (const { name, blob } of data.entries)
            files[name] = new Uint8Array(await blob.arrayBuffer());
        const zip = fflate.zipSync(files, { level: 0 });
        self.postMessage({ zip: new Blob([zip], { type: 'application/zip' }) });
    } catch (error) {
        self.postMessage({ failed: String(error && error.message ? error.message : error) });
    }
};
