// A picture of a movie's input: one row per button of pads 1A and 2A, time
// across. The worker summarises each movie once (pressed frames and presses
// begun per block of frames); the page draws a view of any zoom from that
// summary, or from the movie's own frames where a pixel column holds fewer
// frames than a block, and finds any press from it.
'use strict';

const TIMELINE_BLOCK = 256;
const TIMELINE_BITS = 24;
const MOVIE_HEADER = 64;
const MOVIE_FRAME = 3;

// A frame's three bytes as one word, 1 for each button held: byte 0 is
// 1A's start c b a right left down up (bit 7 first), byte 1 the same for
// 2A, byte 2 2A's mode z y x then 1A's; the movie stores 0 for pressed.
const pressedAt = (movie, at) => ~(movie[at] | (movie[at + 1] << 8) | (movie[at + 2] << 16)) & 0xffffff;

const PAD_BUTTONS = [['Up', 0], ['Down', 1], ['Left', 2], ['Right', 3], ['A', 4], ['B', 5], ['C', 6], ['Start', 7]];
const SIX_BUTTONS = [['X', 16], ['Y', 17], ['Z', 18], ['Mode', 19]];

// The rows drawn for a movie: pad 1 then pad 2, the X Y Z Mode rows only
// for a 6-button pad.
function timelineRows(kinds) {
    const rows = [];
    kinds.forEach((kind, pad) => {
        for (const [label, bit] of PAD_BUTTONS)
            rows.push({ label: `${pad + 1} ${label}`, bit: bit + 8 * pad });
        if (kind === 6) {
            for (const [label, bit] of SIX_BUTTONS)
                rows.push({ label: `${pad + 1} ${label}`, bit: bit + 4 * pad });
        }
    });
    return rows;
}

function countNibbles(histogram, word) {
    for (let nibble = 0; nibble < 6; nibble++)
        histogram[nibble * 16 + ((word >>> (4 * nibble)) & 15)]++;
}

// Adds a histogram of the six nibbles of 24-bit words (16 counts each) to
// per-bit counts: the frames a bit was set in is the sum over the nibble
// values that hold it.
function foldNibbles(histogram, into, at) {
    for (let nibble = 0; nibble < 6; nibble++) {
        for (let value = 1; value < 16; value++) {
            const count = histogram[nibble * 16 + value];
            if (count === 0)
                continue;
            for (let bit = 0; bit < 4; bit++) {
                if (value & (1 << bit))
                    into[at + nibble * 4 + bit] += count;
            }
        }
    }
    histogram.fill(0);
}

// One pass over the movie's bytes: the header's pad kinds and frame rate,
// and per block the pressed frames of every button and the presses begun
// in it (counts and starts, block * 24 + bit), with every button's totals.
// Each frame counts its nibbles, not its bits.
function summariseMovie(movie) {
    const frames = Math.max(0, Math.floor((movie.length - MOVIE_HEADER) / MOVIE_FRAME));
    const blocks = Math.ceil(frames / TIMELINE_BLOCK);
    const counts = new Uint16Array(blocks * TIMELINE_BITS);
    const starts = new Uint16Array(blocks * TIMELINE_BITS);
    const held = new Uint32Array(96);
    const rises = new Uint32Array(96);
    const pressed = new Float64Array(TIMELINE_BITS);
    const presses = new Float64Array(TIMELINE_BITS);
    let previous = 0;
    const inBlock = new Float64Array(TIMELINE_BITS);
    for (let frame = 0; frame < frames; frame++) {
        const now = pressedAt(movie, MOVIE_HEADER + MOVIE_FRAME * frame);
        if (now !== 0)
            countNibbles(held, now);
        const rising = now & ~previous;
        if (rising !== 0)
            countNibbles(rises, rising);
        previous = now;
        if ((frame + 1) % TIMELINE_BLOCK === 0 || frame === frames - 1) {
            const base = Math.floor(frame / TIMELINE_BLOCK) * TIMELINE_BITS;
            for (const [histogram, into, total] of [[held, counts, pressed], [rises, starts, presses]]) {
                inBlock.fill(0);
                foldNibbles(histogram, inBlock, 0);
                for (let bit = 0; bit < TIMELINE_BITS; bit++) {
                    into[base + bit] = inBlock[bit];
                    total[bit] += inBlock[bit];
                }
            }
        }
    }
    const kind = (byte) => (byte === 0x36 ? 6 : 3);
    return {
        frames,
        rate: movie.length > 22 && (movie[22] & 0x80) ? 50 : 60,
        kinds: [kind(movie[20]), kind(movie[21])],
        counts,
        starts,
        buttons: Array.from({ length: TIMELINE_BITS }, (_, bit) => ({ pressed: pressed[bit], presses: presses[bit] })),
    };
}

// The view's columns: for each pixel column its frames [first, end) and,
// per button, the share of them pressed (0 to 1), in shares[column * 24 +
// bit]. frames is the movie's bytes from the view's first frame on, or null
// where a column holds a block or more, and the summary's blocks serve.
function viewColumns(summary, start, span, width, frames) {
    const shares = new Float32Array(width * TIMELINE_BITS);
    const ranges = new Float64Array(width * 2);
    const perColumn = span / width;
    for (let column = 0; column < width; column++) {
        let first = start + Math.floor(column * perColumn);
        let end = Math.max(first + 1, start + Math.floor((column + 1) * perColumn));
        if (frames === null) {
            // whole blocks, the last column to the movie's last frame
            first = Math.floor(first / TIMELINE_BLOCK);
            end = Math.max(first + 1, (column === width - 1 ? Math.ceil : Math.floor)(end / TIMELINE_BLOCK));
            for (let block = first; block < end; block++) {
                for (let bit = 0; bit < TIMELINE_BITS; bit++)
                    shares[column * TIMELINE_BITS + bit] += summary.counts[block * TIMELINE_BITS + bit];
            }
            first *= TIMELINE_BLOCK;
            end = Math.min(summary.frames, end * TIMELINE_BLOCK);
        } else {
            end = Math.min(end, summary.frames);
            for (let frame = first; frame < end; frame++) {
                for (let held = pressedAt(frames, (frame - start) * MOVIE_FRAME); held !== 0; held &= held - 1)
                    shares[column * TIMELINE_BITS + 31 - Math.clz32(held & -held)]++;
            }
        }
        for (let bit = 0; bit < TIMELINE_BITS; bit++)
            shares[column * TIMELINE_BITS + bit] /= Math.max(1, end - first);
        ranges[2 * column] = first;
        ranges[2 * column + 1] = end;
    }
    return { shares, ranges };
}

function timeOf(frame, rate) {
    const milliseconds = Math.round((frame * 1000) / rate);
    const seconds = Math.floor(milliseconds / 1000);
    const pad = (value, width) => String(value).padStart(width, '0');
    return `${Math.floor(seconds / 3600)}:${pad(Math.floor(seconds / 60) % 60, 2)}:${pad(seconds % 60, 2)}`
        + `.${pad(milliseconds % 1000, 3)}`;
}

// The steps between a time axis's ticks, in frames at a frame rate: frames
// closest in, then seconds, minutes and hours.
const tickSteps = (rate) => [1, 2, 5, 10, 15, 30].concat(
    [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 18000, 36000, 86400].map((s) => s * rate));

// The axis under a view: the frames a tick falls on, a step apart that
// leaves at least gap columns between two, each with the column that holds
// it (ranges as viewColumns gives them) and its time as a clock shows it,
// to the second where the step is whole seconds.
function axisTicks(ranges, rate, gap) {
    const width = ranges.length / 2;
    const [start, end] = [ranges[0], ranges[ranges.length - 1]];
    const perColumn = (end - start) / width;
    const step = tickSteps(rate).find((frames) => frames >= gap * perColumn) ?? (end - start);
    const ticks = [];
    let column = 0;
    for (let frame = Math.ceil(start / step) * step; frame < end; frame += step) {
        while (column < width - 1 && ranges[2 * column + 1] <= frame)
            column++;
        const clock = timeOf(frame, rate);
        ticks.push({ frame, column, time: step % rate === 0 ? clock.slice(0, -4) : clock });
    }
    return ticks;
}

if (typeof module !== 'undefined')
    module.exports = { summariseMovie, viewColumns, timelineRows, axisTicks, timeOf, TIMELINE_BLOCK };
