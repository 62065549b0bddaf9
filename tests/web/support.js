// What the node check, the browser test and the page's benchmark share:
// recordings built field by field, runs of the native tool to hold the wasm
// build's against, and a static server for the site.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

// Takes NAME=VALUE arguments; every name asked for must be there.
function settings(names) {
    const given = Object.fromEntries(process.argv.slice(2).map((arg) => {
        const at = arg.indexOf('=');
        return [arg.slice(0, at), arg.slice(at + 1)];
    }));
    for (const name of names)
        assert.ok(given[name], `${name}=... is missing`);
    return given;
}

// A little-endian appender.
function bytesOf(parts) {
    return Buffer.concat(parts.map((part) => (typeof part === 'number' ? le32(part) : Buffer.from(part))));
}

function le32(value) {
    const word = Buffer.alloc(4);
    word.writeUInt32LE(value >>> 0);
    return word;
}

// A GIR recording; frames are 3- or 12-byte records, given as byte arrays.
function recording({
    magic = 'GMV\0', version = 1, flags = 0, frameCount = 0, frameRate = 60,
    padTypes = [0, 0, 0, 0, 0, 0, 0, 0], saveStateSize = 0, sramSize = 0, blocks = [], frames = [],
}) {
    return bytesOf([
        Buffer.from(magic, 'latin1'), // signature
        version,
        flags,
        frameCount,
        frameRate,
        Buffer.from(padTypes), // one kind per pad, 1A 2A 1B 1C 1D 2B 2C 2D
        saveStateSize,
        sramSize,
        ...blocks, // save state, then SRAM, as the flags call for them
        ...frames,
    ]);
}

// Bytes that differ from one to the next, so a shifted copy shows.
function pattern(size, seed) {
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++)
        bytes[i] = (i * 131 + seed * 17 + (i >> 8)) & 0xff;
    return bytes;
}

const gzip = (bytes) => zlib.gzipSync(bytes, { level: 6 });

// A small gzip file whose frames inflate to gigabytes: gzip members of
// zeros after the header's, with frameCount 0xFFFFFFFF.
function inflatingRecording(gibibytes) {
    const zeros = zlib.gzipSync(Buffer.alloc(128 * 1024 * 1024), { level: 9 });
    const members = [gzip(recording({ frameCount: 0xffffffff }))];
    for (let i = 0; i < gibibytes * 8; i++)
        members.push(zeros);
    return Buffer.concat(members);
}

function scratch(prefix) {
    return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs `tool ...args` in a folder of its own holding files (in its
// subfolder within, where given); returns the status, standard error and
// every file left beside the inputs.
function runNative(tool, args, files, within = '.') {
    const folder = scratch('girconv-native-');
    try {
        fs.mkdirSync(path.join(folder, within), { recursive: true });
        for (const [name, bytes] of Object.entries(files))
            fs.writeFileSync(path.join(folder, within, name), bytes);
        const run = childProcess.spawnSync(path.resolve(tool), args, { cwd: folder });
        assert.equal(run.error, undefined, `${tool}: ${run.error}`);
        const outputs = {};
        for (const name of fs.readdirSync(path.join(folder, within))) {
            if (!(name in files))
                outputs[name] = fs.readFileSync(path.join(folder, within, name));
        }
        return { status: run.status, out: run.stdout.toString('latin1'), err: run.stderr.toString('latin1'), outputs };
    } finally {
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

// Fails unless the two runs left the same files with the same bytes.
function assertSameOutputs(actual, expected, what) {
    assert.deepEqual(Object.keys(actual).sort(), Object.keys(expected).sort(), `${what}: files`);
    for (const name of Object.keys(expected))
        assert.ok(Buffer.from(actual[name]).equals(expected[name]), `${what}: ${name} differs`);
}

const CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.wasm': 'application/wasm',
    '.svg': 'image/svg+xml',
    '.webmanifest': 'application/manifest+json',
    '.txt': 'text/plain; charset=utf-8',
};

// A static server for site/ on a free loopback port, as a static host
// serves: an ETag on each file, and 304 to a browser that has it already.
// requests lists every path asked for, server.sent counts the files sent
// whole by path, and replaced gives other bytes for some paths (read at
// each request, so a test may change it).
function serve(root, requests = [], replaced = {}) {
    const sent = new Map();
    const server = http.createServer((request, response) => {
        requests.push(`${request.method} ${request.url}`);
        const name = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        const file = path.join(root, name.endsWith('/') ? `${name}index.html` : name);
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
            response.writeHead(404).end();
            return;
        }
        const body = replaced[name] ?? fs.readFileSync(file);
        const tag = `"${crypto.createHash('sha256').update(body).digest('hex').slice(0, 16)}"`;
        if (request.headers['if-none-match'] === tag) {
            response.writeHead(304, { ETag: tag }).end();
            return;
        }
        sent.set(name, (sent.get(name) ?? 0) + 1);
        response.writeHead(200, {
            'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream', ETag: tag,
        });
        response.end(body);
    });
    server.sent = sent;
    return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const urlOf = (server) => `http://127.0.0.1:${server.address().port}/`;

module.exports = {
    settings, recording, pattern, gzip, inflatingRecording, scratch, runNative, assertSameOutputs, serve,
    urlOf,
};
