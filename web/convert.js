// Runs girconv's own main, compiled to WebAssembly, on one recording held in
// memory: a fresh module for every run, as a fresh process on the command
// line. Shared by the page's worker and the node check.
'use strict';

const GIRCONV_LIMITS = {
    // The recording is copied into the module's memory file system whole.
    input: 256 * 1024 * 1024,
    // No output may grow past this: a write beyond it fails with EFBIG, so
    // the tool stops with its own "File too large" long before the tab runs
    // out of memory. 64 MiB is a movie of 22 million frames, four days of
    // play.
    output: 64 * 1024 * 1024,
};

const GIR_HEADER_SIZE = 36;
const GIR_FLAG_SAVESTATE = 0x01;
const GIR_FLAG_EIGHT_PADS = 0x02;
const GIR_FLAG_SRAM = 0x04;
const GMV_HEADER_SIZE = 64;
const GMV_FRAME_SIZE = 3;
// emscripten's libc numbers errors as WASI does
const WASI_EFBIG = 22;
const WASI_EIO = 29;

const WORK_DIR = '/work';
// where Blobs given to a run are mounted, and how much of one is read at once
const BLOB_DIR = '/blobs';
const BLOB_PIECE = 8 * 1024 * 1024;
const MOVIE_ROOM_AFTER = 1024 * 1024;
// The recording's name in the module's file system. Every output ends in
// .gmv, .gst or .srm, so none can be it, whatever the recording is called.
const INNER_NAME = 'recording';
// the longest first: .gir.gz before .gz
const RECORDING_EXTENSIONS = ['.gir.gz', '.gir', '.giz', '.gz'];
// the first bytes of girconv's own movies; the last letter is a version
const GMV_SIGNATURE = 'Gens Movie TEST';

function isGzip(bytes) {
    return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
}

// What is read of a recording before it is converted: its header, inflated
// from at most this much when it is gzip, and the signature of a movie.
const HEAD_SIZE = 64 * 1024;

// The first bytes of the recording as the reader sees them, inflated when
// it is gzip; fewer than asked when the data ends or is damaged first.
async function leadingBytes(bytes, count) {
    if (!isGzip(bytes))
        return bytes.subarray(0, count);
    const parts = [];
    let held = 0;
    const reader = new Blob([bytes.subarray(0, HEAD_SIZE)]).stream()
        .pipeThrough(new DecompressionStream('gzip')).getReader();
    try {
        while (held < count) {
            const { done, value } = await reader.read();
            if (done)
                break;
            parts.push(value);
            held += value.length;
        }
        await reader.cancel();
    } catch {
        // a cut or damaged stream: what arrived before it is kept
    }
    const joined = new Uint8Array(held);
    let at = 0;
    for (const part of parts) {
        joined.set(part, at);
        at += part.length;
    }
    return joined.subarray(0, count);
}

// The header's fields, for the sizes it declares, or null when the data
// ends inside it (or inside the first gzip member, which is all this looks
// at).
async function readHeader(bytes) {
    const head = await leadingBytes(bytes, GIR_HEADER_SIZE);
    if (head.length < GIR_HEADER_SIZE)
        return null;
    const view = new DataView(head.buffer, head.byteOffset, head.byteLength);
    const word = (offset) => view.getUint32(offset, true);
    return {
        gzip: isGzip(bytes),
        magic: word(0),
        version: word(4),
        flags: word(8),
        frameCount: word(12),
        frameRate: word(16),
        padTypes: Array.from(head.subarray(20, 28)),
        saveStateSize: word(28),
        sramSize: word(32),
    };
}

// The movie's largest possible size: the declared frames, and for a plain
// file no more than its data holds.
function movieBound(header, size) {
    let frames = header.frameCount;
    if (!header.gzip) {
        let data = size - GIR_HEADER_SIZE;
        if (header.flags & GIR_FLAG_SAVESTATE)
            data -= header.saveStateSize;
        if (header.flags & GIR_FLAG_SRAM)
            data -= header.sramSize;
        const record = header.flags & GIR_FLAG_EIGHT_PADS ? 12 : 3;
        frames = Math.min(frames, Math.max(0, Math.floor(data / record)));
    }
    return GMV_HEADER_SIZE + GMV_FRAME_SIZE * frames;
}

function mebibytes(size) {
    const value = size / (1024 * 1024);
    return value < 1 ? `${Math.ceil(size / 1024)} KiB` : `${Math.round(value).toLocaleString('en')} MiB`;
}

function tooLarge(what) {
    return `Too large for this page: ${what}. The command-line girconv converts it.`;
}

// What stops a recording before it is converted: null when nothing does.
// A gzip recording may declare more frames than fit and still hold few, so
// only its conversion can tell; the output limit stops it there.
function refusal(header, size, limits) {
    if (size > limits.input)
        return tooLarge(`the file is ${mebibytes(size)}, and this page takes up to ${mebibytes(limits.input)}`);
    if (header === null || header.gzip)
        return null;
    const movie = movieBound(header, size);
    if (movie > limits.output)
        return tooLarge(`its movie would be ${mebibytes(movie)}, and this page makes up to ${mebibytes(limits.output)}`);
    return null;
}

function reasonOf(error) {
    return String(error && error.message ? error.message : error);
}

function fileNames(FS, directory) {
    return FS.readdir(directory).filter((name) => name !== '.' && name !== '..');
}

// Starts a module from the compiled wasm and runs main with args in
// WORKDIR, which holds files (name to bytes, or to a Blob) beforehand.
// A Blob is not copied in: the module reads it piece by piece, as a
// process reads a file, and onRead hears how far. movieSize, when given,
// is the most the movie may grow to: once past 1 MiB it is given that room
// at once, instead of a copy each time it grows by an eighth. Returns the
// exit status,
// the message lines, every file left in WORKDIR but the inputs (views of
// the module's own file system, not copies), and whether a write was
// refused for passing limits.output.
// A module that does not start or aborts (out of memory, or any other
// trap) gives { crashed: the reason }.
async function runGirconv(createGirconv, wasm, args, files, limits = GIRCONV_LIMITS,
    { onRead = null, movieSize = 0 } = {}) {
    const out = [];
    const err = [];
    let aborted = null;
    let limitHit = false;
    // a module that cannot even start rejects instead of never resolving
    const starting = new Promise((resolve, reject) => {
        createGirconv({
            instantiateWasm(imports, receive) {
                WebAssembly.instantiate(wasm, imports).then((instance) => receive(instance, wasm)).catch(reject);
                return {};
            },
            print: (line) => out.push(line),
            printErr: (line) => err.push(line),
            onAbort: (what) => { aborted = String(what); },
            // an error thrown inside the module comes back to the caller, in
            // node as in a browser, and main's status is not the process's
            // exit code (releases that ignore quit: see callMain below)
            quit: (status, toThrow) => { throw toThrow; },
        }).then(resolve, reject);
    });
    let girconv;
    try {
        girconv = await starting;
    } catch (error) {
        return { crashed: reasonOf(error) };
    }
    const FS = girconv.FS;
    const write = FS.write;
    const mounted = []; // each Blob's last piece read, let go once the run ends
    let status;
    // under node, newer emscripten releases give main's status to the
    // process as its exit code, whatever quit does: the caller's comes back
    const host = typeof process === 'object' ? process : null;
    const exitCode = host?.exitCode;
    try {
        FS.mkdir(WORK_DIR);
        FS.chdir(WORK_DIR);
        for (const [name, contents] of Object.entries(files)) {
            if (contents instanceof Uint8Array)
                FS.writeFile(name, contents);
            else
                mounted.push(mountBlob(FS, name, contents, onRead));
        }
        const MEMFS = FS.filesystems.MEMFS;
        const expand = MEMFS.expandFileStorage;
        MEMFS.expandFileStorage = (node, capacity) => expand(node,
            capacity > MOVIE_ROOM_AFTER && node.name.includes('.gmv') ? Math.max(capacity, movieSize) : capacity);
        FS.write = function (stream, buffer, offset, length, position, canOwn) {
            const start = typeof position === 'number' ? position : stream.position;
            if (start + length > limits.output) {
                limitHit = true;
                throw new FS.ErrnoError(WASI_EFBIG);
            }
            return write.call(this, stream, buffer, offset, length, position, canOwn);
        };
        // a copy: some emscripten releases put the program's name in front
        // of the array they are handed, and the caller's must stay as it is
        status = girconv.callMain([...args]);
    } catch (error) {
        return { crashed: aborted ?? reasonOf(error) };
    } finally {
        if (host)
            host.exitCode = exitCode;
        mounted.forEach((release) => release());
    }
    FS.write = write;
    const outputs = {};
    for (const name of fileNames(FS, WORK_DIR)) {
        if (!(name in files)) {
            const { node } = FS.lookupPath(name);
            // a file written whole at once keeps the Int8Array its bytes
            // were sliced from out of the module's memory: read unsigned
            outputs[name] = node.contents
                ? new Uint8Array(node.contents.buffer, node.contents.byteOffset, node.usedBytes) : new Uint8Array(0);
        }
    }
    return { status, out, err, outputs, limitHit };
}

// Bytes no longer needed: a piece read once the next is, a module's
// output once copied out. The collector may leave hundreds of MiB of them
// for seconds; handed over through a channel closed at once, their memory
// goes at once. A module's own memory cannot be handed over, and is left to
// the collector.
function letGo(buffer) {
    const channel = new MessageChannel();
    try {
        if (buffer.byteLength > 0)
            channel.port2.postMessage(null, [buffer]);
    } catch {
        // not transferable
    }
    channel.port1.close();
    channel.port2.close();
}

// A Blob under name in WORK_DIR: a link to it in a read-only file system
// of its own that reads slices of it on demand (in a worker only), a
// BLOB_PIECE at a time: each read of a Blob is a round trip to the
// browser, too slow for the tool's own 128 KiB reads. A Blob that cannot be
// read (its file moved or changed since it was chosen) is an I/O error,
// which the tool reports as it would a disk's.
function mountBlob(FS, name, blob, onRead) {
    const WORKERFS = FS.filesystems.WORKERFS;
    const folder = `${BLOB_DIR}/${name}`;
    FS.mkdirTree(folder);
    FS.mount(WORKERFS, { blobs: [{ name, data: blob }] }, folder);
    let piece = { start: 0, bytes: new Uint8Array(0) };
    WORKERFS.stream_ops.read = (stream, buffer, offset, length, position) => {
        const size = stream.node.size;
        if (position >= size)
            return 0;
        const inPiece = position - piece.start;
        if (inPiece < 0 || inPiece + Math.min(length, size - position) > piece.bytes.length) {
            try {
                const end = position + Math.max(length, BLOB_PIECE);
                const bytes = WORKERFS.reader.readAsArrayBuffer(blob.slice(position, end));
                letGo(piece.bytes.buffer);
                piece = { start: position, bytes: new Uint8Array(bytes) };
            } catch {
                throw new FS.ErrnoError(WASI_EIO);
            }
        }
        const from = position - piece.start;
        const got = Math.min(length, piece.bytes.length - from);
        buffer.set(piece.bytes.subarray(from, from + got), offset);
        if (onRead !== null)
            onRead(position + got, size);
        return got;
    };
    FS.symlink(`${folder}/${name}`, `${WORK_DIR}/${name}`);
    return () => letGo(piece.bytes.buffer);
}

// The stem of a recording's outputs, as girconv -d names them: the name
// without .gir.gz, .gir, .giz or .gz (any case), else without its last
// extension.
function stemOf(name) {
    const lower = name.toLowerCase();
    for (const extension of RECORDING_EXTENSIONS) {
        if (lower.endsWith(extension) && name.length > extension.length)
            return name.slice(0, name.length - extension.length);
    }
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
}

// Whether a file found in a folder is a recording to convert.
function isRecordingName(name) {
    const lower = name.toLowerCase();
    return RECORDING_EXTENSIONS.some((extension) => lower.endsWith(extension) && name.length > extension.length);
}

// The page's command lines, on the recording under INNER_NAME. The outputs
// are named after the recording's own name; a memory file system has no
// disk to sync to; after "--" no name is taken for an option.
function conversionArgs(name) {
    return ['--no-sync', `--output=${stemOf(name)}.gmv`, '--', INNER_NAME];
}

function infoArgs() {
    return ['--info', '--', INNER_NAME];
}

// A name as the tool prints it in a message.
const escapedName = (name) => name.replace(/[\x00-\x1f\x7f]/g, (c) => (c === '\n' ? '\\n' : c === '\t' ? '\\t'
    : `\\x${c.charCodeAt(0).toString(16).padStart(2, '0')}`));

// A message as the tool prints it, naming the recording as the user knows
// it: escaped as the tool escapes every line.
function withRecordingName(line, name) {
    const inner = `girconv: ${INNER_NAME}: `;
    if (!line.startsWith(inner))
        return line;
    return `girconv: ${escapedName(name)}: ${line.slice(inner.length)}`;
}

// Where a recording's outputs go, without their extension: its folder and
// its stem ("takes/take.gir.gz" gives "takes/take").
function outputStem(path) {
    const at = path.lastIndexOf('/') + 1;
    return path.slice(0, at) + stemOf(path.slice(at));
}

// The recordings of one choice whose outputs would share names, refused as
// girconv -d refuses them: each told with the first one of that name, and
// neither converted. Names that differ only in case clash too, as they do
// in a folder that ignores case. paths are in the order they are taken;
// held maps the outputs already in the list (outputStem in lower case) to
// their recording, which keeps them. Gives for each path null, or the
// lines that tell why it is not converted and the recordings it clashes
// with.
function sharedOutputs(paths, held = new Map()) {
    const firsts = new Map();
    const told = paths.map(() => null);
    const tell = (at, line, other) => {
        told[at] ??= { lines: [], with: [] };
        told[at].lines.push(line);
        told[at].with.push(other);
    };
    paths.forEach((path, at) => {
        const own = outputStem(path);
        const key = own.toLowerCase();
        const [holder, first] = [held.get(key), firsts.get(key)];
        const named = `girconv: ${escapedName(path)}: has the same outputs as`;
        if (holder !== undefined) {
            tell(at, `${named} ${escapedName(holder)} (${escapedName(own)}.gmv), which are in the list already; `
                + 'not converted', holder);
        } else if (first === undefined) {
            firsts.set(key, at);
        } else {
            const line = `${named} ${escapedName(paths[first])} (${escapedName(own)}.gmv); neither is converted`;
            tell(at, line, paths[first]);
            tell(first, line, path);
        }
    });
    return told;
}

// What a file the tool rejected is instead, when it is one of girconv's
// own outputs dropped back in: 'movie', 'save state', 'SRAM' or null.
function droppedBack(name, bytes) {
    const lead = String.fromCharCode(...bytes.subarray(0, GMV_SIGNATURE.length));
    const extension = name.slice(name.lastIndexOf('.') + 1).toLowerCase();
    if (lead === GMV_SIGNATURE)
        return 'movie';
    if (extension === 'gst' || lead.startsWith('GST'))
        return 'save state';
    if (extension === 'srm')
        return 'SRAM';
    return null;
}

// girconv --info's "key: value" lines as an object.
function parseInfo(lines) {
    const info = {};
    for (const line of lines) {
        const at = line.indexOf(': ');
        if (at > 0)
            info[line.slice(0, at)] = line.slice(at + 2);
    }
    return info;
}

function isMovieStart(bytes) {
    return bytes.length === GMV_SIGNATURE.length && String.fromCharCode(...bytes) === GMV_SIGNATURE;
}

// A GMV movie, told by its first bytes, is looked into as `girconv -i`
// does and never converted: { header: null, lookedInto: true, gzip,
// status, messages, info }, or refused or crashed as a recording is.
async function lookIntoMovie(createGirconv, wasm, name, input, size, limits, onProgress) {
    const refused = refusal(null, size, limits);
    if (refused !== null)
        return { header: null, lookedInto: true, refused };
    const onRead = onProgress === null ? null : (at, total) => onProgress(at / total);
    const run = await runGirconv(createGirconv, wasm, infoArgs(), { [INNER_NAME]: input }, limits, { onRead });
    if (run.crashed !== undefined)
        return { header: null, lookedInto: true, crashed: `The converter stopped unexpectedly (${run.crashed}).` };
    const head = input instanceof Uint8Array ? input : new Uint8Array(await input.slice(0, 2).arrayBuffer());
    return {
        header: null,
        lookedInto: true,
        gzip: isGzip(head),
        status: run.status,
        messages: run.err.map((line) => withRecordingName(line, name)),
        info: run.status === 0 ? parseInfo(run.out) : undefined,
    };
}

// Converts one recording as `girconv --output=STEM.gmv NAME` would in a
// folder of its own, and when that succeeds describes it as `girconv --info`
// does; even a recording named like one of its outputs (x.gmv) converts.
// Returns { header, refused } when it is not even tried, else { header,
// status, messages, movie, saveState, sram, info } with the outputs present
// as bytes, plus crashed or tooLarge where the page must explain. input is
// the recording's bytes or, in a worker, a Blob (a File), which is read as
// the tool goes and never held whole; onProgress hears the share read of
// the two runs, 0 to 1.
async function convertRecording(createGirconv, wasm, name, input, limits = GIRCONV_LIMITS, onProgress = null) {
    const size = input instanceof Uint8Array ? input.length : input.size;
    const head = input instanceof Uint8Array ? input.subarray(0, HEAD_SIZE)
        : new Uint8Array(await input.slice(0, HEAD_SIZE).arrayBuffer());
    if (isMovieStart(await leadingBytes(head, GMV_SIGNATURE.length)))
        return lookIntoMovie(createGirconv, wasm, name, input, size, limits, onProgress);
    const header = await readHeader(head);
    const refused = refusal(header, size, limits);
    if (refused !== null)
        return { header, refused };

    const crash = (reason) => ({
        header,
        crashed: /OOM|out of memory|allocation failed|Cannot enlarge memory/i.test(reason)
            ? 'The converter ran out of memory in this tab. The command-line girconv converts it.'
            : `The converter stopped unexpectedly (${reason}).`,
    });
    const files = { [INNER_NAME]: input };
    const reading = (pass) => (onProgress === null ? null : (at, total) => onProgress((pass + at / total) / 2));
    const movieSize = header === null ? 0 : Math.min(limits.output, movieBound(header, size));
    const run = await runGirconv(createGirconv, wasm, conversionArgs(name), files, limits,
        { onRead: reading(0), movieSize });
    if (run.crashed !== undefined)
        return crash(run.crashed);
    const stem = stemOf(name);
    const result = {
        header,
        status: run.status,
        messages: run.err.map((line) => withRecordingName(line, name)),
        movie: run.outputs[`${stem}.gmv`],
        saveState: run.outputs[`${stem}.gst`],
        sram: run.outputs[`${stem}.srm`],
    };
    if (run.status !== 0 && run.limitHit) {
        const declared = header ? ` (the recording declares ${header.frameCount.toLocaleString('en')} frames)` : '';
        result.tooLarge = tooLarge(`its movie grew past ${mebibytes(limits.output)}, the most this page makes${declared}`);
    }
    // a converted recording's frames fit, so reading them again is as quick
    if (run.status === 0) {
        const described = await runGirconv(createGirconv, wasm, infoArgs(), files, limits, { onRead: reading(1) });
        if (described.crashed !== undefined)
            return crash(described.crashed);
        if (described.status === 0)
            result.info = parseInfo(described.out);
    }
    return result;
}

if (typeof module !== 'undefined') {
    module.exports = {
        GIRCONV_LIMITS, INNER_NAME, convertRecording, runGirconv, refusal, conversionArgs, infoArgs, parseInfo,
        withRecordingName, sharedOutputs, outputStem, droppedBack, stemOf, isRecordingName, HEAD_SIZE,
    };
}
