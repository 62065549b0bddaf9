// The wasm module under node, files in its memory file system: every
// recording and command line gives byte for byte the native tool's outputs,
// messages and status, and the page gets those and --info's description,
// under the recording's own name, whatever it is; the page's size limits
// stop a conversion before or while it runs; recordings whose outputs would
// share names are refused in the native tool's words; a movie is looked
// into as girconv -i does, never converted; the module's runs leave the
// exit code of the process they run in alone.
//   node node_check.js site=DIR native=TOOL examples=DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const support = require('./support.js');

const { site, native, examples } = support.settings(['site', 'native', 'examples']);
const createGirconv = require(path.resolve(site, 'girconv.js'));
const {
    INNER_NAME, convertRecording, runGirconv, conversionArgs, infoArgs, parseInfo, sharedOutputs, stemOf,
    isRecordingName,
} = require(path.resolve(site, 'convert.js'));

const FLAG_SAVESTATE = 0x01;
const FLAG_EIGHT_PADS = 0x02;
const FLAG_SRAM = 0x04;
const SIX_BUTTON = 0x01;
const ADAPTOR = 0x10;

const frames3 = (count, seed) => Array.from({ length: count }, (_, i) => support.pattern(3, seed + i));
const frames12 = (count, seed) => Array.from({ length: count }, (_, i) => support.pattern(12, seed + i));
const example = (name) => fs.readFileSync(path.join(examples, name));

const twelveByte = support.recording({
    flags: FLAG_SAVESTATE | FLAG_EIGHT_PADS | FLAG_SRAM,
    frameCount: 5,
    frameRate: 50,
    padTypes: [SIX_BUTTON | ADAPTOR, SIX_BUTTON, 0, SIX_BUTTON, 0, 0, SIX_BUTTON, 0],
    saveStateSize: 1000,
    sramSize: 512,
    blocks: [support.pattern(1000, 1), support.pattern(512, 2)],
    frames: frames12(6, 3), // one record more than the movie keeps
});
const endsEarly = support.recording({ frameCount: 10, padTypes: [SIX_BUTTON, 0, 0, 0, 0, 0, 0, 0], frames: frames3(4, 9) });
const sixFrames = support.recording({ frameCount: 6, frames: frames3(7, 4) });
const gzipCut = support.gzip(sixFrames).subarray(0, -6); // trailer gone
const gzipBadCrc = Buffer.from(support.gzip(sixFrames));
gzipBadCrc[gzipBadCrc.length - 8] ^= 0xff;

// name, bytes; each is converted as the page does it by both builds, and
// the page's messages name it as `girconv --output=STEM.gmv NAME` would
const RECORDINGS = [
    ['sample.gir', example('sample.gir')],
    ['sample.giz', example('sample.giz')],
    ['twelve.gir', twelveByte], // 12-byte records, both blocks, 50 per second
    ['twelve.giz', support.gzip(twelveByte)],
    ['short.gir', endsEarly], // warning: 4 of 10 frames
    ['short.giz', support.gzip(endsEarly)],
    ['cut.giz', gzipCut], // warning: the trailer is cut, every frame kept
    ['badcrc.giz', gzipBadCrc], // warning: the checksum does not match, every frame kept
    ['twelve-bytes.gir', twelveByte.subarray(0, 12)], // rejected inside the header
    ['wrong.gir', support.recording({ magic: 'GMX\0', frameCount: 1, frames: frames3(2, 1) })], // rejected
    ['version2.gir', support.recording({ version: 2 })], // rejected
    ['state-short.gir', support.recording({ flags: FLAG_SAVESTATE, saveStateSize: 5000, blocks: [support.pattern(100, 5)] })],
    ['state-huge.gir', support.recording({ flags: FLAG_SAVESTATE, saveStateSize: 0x7fffffff })],
    ['empty.gir', Buffer.alloc(0)],
    ['tab\tand\nline.gir', support.recording({ version: 3 })], // the name escaped in the message as the tool does
    ['recording', support.recording({ version: 4 })], // the inner name itself
];

function sameAsNative(label, args, files, wasmRun) {
    const nativeRun = support.runNative(native, args, files);
    assert.equal(wasmRun.status, nativeRun.status, `${label}: status`);
    assert.equal(wasmRun.err.map((line) => `${line}\n`).join(''), nativeRun.err, `${label}: messages`);
    assert.equal(wasmRun.out.map((line) => `${line}\n`).join(''), nativeRun.out, `${label}: standard output`);
    support.assertSameOutputs(wasmRun.outputs, nativeRun.outputs, label);
    return nativeRun;
}

async function main() {
    const wasm = await WebAssembly.compile(fs.readFileSync(path.join(site, 'girconv.wasm')));
    const statuses = new Set();

    for (const [name, bytes] of RECORDINGS) {
        const files = { [INNER_NAME]: bytes };
        // the page's two command lines, each as the native tool runs it
        const run = await runGirconv(createGirconv, wasm, conversionArgs(name), files);
        const nativeRun = sameAsNative(name, conversionArgs(name), files, run);
        const described = await runGirconv(createGirconv, wasm, infoArgs(), files);
        const nativeInfo = sameAsNative(`${name} --info`, infoArgs(), files, described);
        statuses.add(nativeRun.status);

        // what the page is handed: the same outputs and description, and
        // the messages of the recording under its own name
        const stem = name.includes('.') ? name.slice(0, name.lastIndexOf('.')) : name;
        const byName = support.runNative(native, ['--no-sync', `--output=${stem}.gmv`, '--', name], { [name]: bytes });
        const page = await convertRecording(createGirconv, wasm, name, bytes);
        assert.equal(page.status, nativeRun.status, `${name}: page status`);
        assert.equal(page.messages.map((line) => `${line}\n`).join(''), byName.err, `${name}: page messages`);
        for (const [key, extension] of [['movie', 'gmv'], ['saveState', 'gst'], ['sram', 'srm']]) {
            const expected = nativeRun.outputs[`${stem}.${extension}`];
            assert.deepEqual(page[key] && Buffer.from(page[key]), expected, `${name}: page ${key}`);
        }
        support.assertSameOutputs(nativeRun.outputs, byName.outputs, `${name}: under its own name`);
        const nativeLines = nativeInfo.out.split('\n').filter(Boolean);
        assert.deepEqual(page.info, nativeRun.status === 0 ? parseInfo(nativeLines) : undefined, `${name}: page info`);
        console.log(`ok ${JSON.stringify(name)}: status ${run.status}, ${Object.keys(run.outputs).join(' ') || 'no outputs'}`);
    }
    assert.deepEqual([...statuses].sort(), [0, 1], 'the table holds accepted and rejected recordings');

    // A recording named like its own movie converts: the tool would refuse
    // `girconv -o x.gmv x.gmv`, but the page's x.gmv is never the recording.
    const sample = example('sample.giz');
    const asMovieName = await convertRecording(createGirconv, wasm, 'x.gmv', sample);
    const nativeX = support.runNative(native, ['--output=x.gmv', 'x.giz'], { 'x.giz': sample });
    assert.equal(asMovieName.status, 0, 'x.gmv converts');
    assert.deepEqual(asMovieName.messages, []);
    assert.ok(Buffer.from(asMovieName.movie).equals(nativeX.outputs['x.gmv']), 'x.gmv: movie');
    assert.ok(Buffer.from(asMovieName.saveState).equals(nativeX.outputs['x.gst']), 'x.gmv: save state');
    console.log('ok a recording named x.gmv converts');

    // A movie, told by its bytes, is looked into as girconv -i does, never
    // converted: plain, gzip, named like a recording, or cut in its header.
    const movie = nativeX.outputs['x.gmv'];
    const MOVIES = [['take.gmv', movie], ['take.gmv.gz', support.gzip(movie)], ['take.giz', movie],
        ['cut.gmv', movie.subarray(0, 40)]];
    for (const [name, bytes] of MOVIES) {
        const nativeMovie = support.runNative(native, ['-i', name], { [name]: bytes });
        const looked = await convertRecording(createGirconv, wasm, name, bytes);
        assert.equal(looked.lookedInto, true, `${name}: looked into`);
        assert.equal(looked.status, nativeMovie.status, `${name}: status`);
        assert.equal(looked.messages.map((line) => `${line}\n`).join(''), nativeMovie.err, `${name}: messages`);
        assert.deepEqual(looked.info, nativeMovie.status === 0
            ? parseInfo(nativeMovie.out.split('\n').filter(Boolean)) : undefined, `${name}: info`);
        assert.equal(looked.movie ?? looked.saveState ?? looked.sram, undefined, `${name}: nothing converted`);
        console.log(`ok the movie ${name} looked into: status ${looked.status}`);
    }

    // recordings whose outputs would share names, refused in the words of
    // girconv -d given them in the same order; one given twice converts once
    const SHARED = [
        ['take.gir', 'take.gir.gz', 'take.giz'],
        ['a.gir', 'take.gir', 'take.giz', 'z.gir'],
        ['take.gir', 'take.gir'],
        ['take.gz', 'take.gir', 'other.giz'],
        ['line\nbreak.gir', 'line\nbreak.giz'],
    ];
    for (const names of SHARED) {
        const files = Object.fromEntries(names.map((name) => [name, example('sample.gir')]));
        const run = support.runNative(native, ['-d', '.', '--no-sync', ...names], files);
        const given = names.filter((name, at) => names.indexOf(name) === at);
        const told = sharedOutputs(given);
        const lines = told.flatMap((clash, at) => (clash === null ? [] : clash.lines.filter((line) => line
            .startsWith(`girconv: ${given[at].replace('\n', '\\n')}:`))));
        assert.deepEqual(lines, run.err.split('\n').slice(0, -2), names.join(', '));
        const converted = Number(/(\d+) converted/.exec(run.err)[1]);
        assert.equal(told.filter((clash) => clash === null).length, converted, `${names.join(', ')}: converted`);
    }
    // in a folder that ignores case; and beside outputs already in the list
    assert.deepEqual(sharedOutputs(['takes/Take.gir', 'takes/take.GIZ']).map((clash) => clash.lines), [
        ['girconv: takes/take.GIZ: has the same outputs as takes/Take.gir (takes/take.gmv); neither is converted'],
        ['girconv: takes/take.GIZ: has the same outputs as takes/Take.gir (takes/take.gmv); neither is converted'],
    ]);
    assert.deepEqual(sharedOutputs(['takes/take.giz', 'take.giz'], new Map([['takes/take', 'takes/take.gir']])), [
        { lines: ['girconv: takes/take.giz: has the same outputs as takes/take.gir (takes/take.gmv), which are in '
            + 'the list already; not converted'], with: ['takes/take.gir'] }, null]);
    console.log('ok outputs that would share names are refused as girconv -d refuses them');

    // the page names outputs as girconv -d does, and takes the same files
    // from a folder
    const NAMES = ['take.gir.gz', 'TAKE.Gir.GZ', 'take.gz', 'take.giz', 'take.gir', 'take.txt', 'a.b.gir', 'take',
        '.gz', '.gir.gz', 'take.gir.gz.gir'];
    for (const name of NAMES) {
        const run = support.runNative(native, ['-d', '.', '--no-sync', name], { [name]: example('sample.gir') });
        assert.deepEqual(Object.keys(run.outputs).filter((output) => output.endsWith('.gmv')), [`${stemOf(name)}.gmv`],
            name);
    }
    assert.deepEqual(NAMES.filter(isRecordingName),
        ['take.gir.gz', 'TAKE.Gir.GZ', 'take.gz', 'take.giz', 'take.gir', 'a.b.gir', '.gir.gz', 'take.gir.gz.gir']);
    console.log('ok names as girconv -d gives them');

    // other command lines: the default names, none, two recordings, ...
    const COMMANDS = [[], ['sample.giz'], ['sample.giz', 'sample.gir'], ['missing.gir'], ['--help'], ['--version'],
        ['--bogus', 'sample.giz'], ['-o', 'sample.giz'], ['--output=sample.giz', 'sample.gir'],
        ['-o', 'take.gmv', 'take.gmv']]; // the recording would be an output
    for (const args of COMMANDS) {
        const files = { 'sample.giz': example('sample.giz'), 'sample.gir': example('sample.gir'), 'take.gmv': example('sample.gir') };
        const run = await runGirconv(createGirconv, wasm, args, files);
        sameAsNative(`girconv ${args.join(' ')}`, args, files, run);
        console.log(`ok girconv ${args.join(' ')}: status ${run.status}`);
    }
    // the failed runs above are the caller's to judge, not the process's
    // exit code, with every emscripten
    assert.equal(process.exitCode, undefined, 'a run of the module set the exit code of the process it runs in');

    // Limits, made small here so that small recordings meet them.
    const limits = { input: 64 * 1024, output: 4096 };
    const long = support.recording({ frameCount: 2000, frames: frames3(2000, 7) }); // a 6064-byte movie
    const declaredOnly = support.recording({ frameCount: 0xffffffff, frames: frames3(100, 8) });
    const LIMITED = [
        // name, bytes, what the page must do (and say)
        ['long.gir', long, 'refused', /: its movie would be 6 KiB, and this page makes up to 4 KiB\./], // its data tells
        ['long.giz', support.gzip(long), 'tooLarge', /: its movie grew past 4 KiB, .* declares 2,000 frames/],
        ['declared.giz', support.gzip(declaredOnly), 'converted'], // declares much, holds little
        ['declared.gir', declaredOnly, 'converted'],
        ['big.gir', Buffer.concat([long, Buffer.alloc(64 * 1024)]), 'refused', /: the file is 70 KiB, .* up to 64 KiB\./],
    ];
    for (const [name, bytes, outcome, says] of LIMITED) {
        const result = await convertRecording(createGirconv, wasm, name, bytes, limits);
        if (outcome === 'refused') {
            assert.match(result.refused, says, name);
            assert.equal(result.status, undefined, `${name}: not converted`);
        } else if (outcome === 'tooLarge') {
            assert.equal(result.status, 1, name);
            assert.deepEqual(result.messages, ['girconv: long.gmv: cannot write: File too large'], name);
            assert.match(result.tooLarge, says, name);
            assert.equal(result.movie, undefined, `${name}: no movie`);
        } else {
            assert.equal(result.status, 0, name);
            assert.equal(result.tooLarge, undefined, name);
            assert.equal(result.movie.length, 64 + 3 * 100, `${name}: movie`);
        }
        console.log(`ok ${name} under small limits: ${outcome}`);
    }
    // a girconv.wasm that does not belong to girconv.js, as from a stale
    // copy on a web host, ends with a message instead of never answering
    const stranger = await WebAssembly.compile(Uint8Array.of(0, 0x61, 0x73, 0x6d, 1, 0, 0, 0));
    const broken = await convertRecording(createGirconv, stranger, 'sample.giz', example('sample.giz'));
    assert.match(broken.crashed, /^The converter stopped unexpectedly \(.+\)\.$/);
    assert.equal(broken.movie, undefined);
    console.log(`ok a stranger's wasm: ${broken.crashed}`);

    const stopped = await runGirconv(createGirconv, wasm, ['long.giz'], { 'long.giz': support.gzip(long) }, limits);
    assert.deepEqual(Object.keys(stopped.outputs), [], 'a stopped run leaves no file behind');
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
