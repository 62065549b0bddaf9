// Keeps the page, its converter and its zip maker in a cache, so that after
// the first visit the page loads and converts with the network off. The
// cache is named after a hash of every file in it: a new build fills a new
// cache whole before it is used, so girconv.js and girconv.wasm always come
// from the same build. A new build waits until the page, told that it is
// ready, asks it to take over.
//
// A tab keeps the files of the build it loaded until it reloads, even once
// another tab has let a newer build take over: each tab learns its build's
// cache from here and names it in its workers' addresses (?build=...), and
// a cache is kept while a tab that loaded it lives.
'use strict';

const CACHE = 'girconv-@GIRCONV_SITE_HASH@';
const FILES = ['./', @GIRCONV_SITE_FILES@];
// which build each tab loaded, by the tab's id; not a build's cache
const TABS = 'tabs-of-girconv';
const tabKey = (id) => new Request(`${self.registration.scope}tab/${encodeURIComponent(id)}`);

self.addEventListener('install', (event) => {
    // The browser's own cache may hold an older file, so each is checked
    // with the host; one the first visit has just loaded is not sent again.
    event.waitUntil(caches.open(CACHE)
        .then((cache) => cache.addAll(FILES.map((file) => new Request(file, { cache: 'no-cache' })))));
});

// A tab asks once which build it runs: the one it was first seen with.
async function tellBuild(source) {
    const tabs = await caches.open(TABS);
    let build = await (await tabs.match(tabKey(source.id)))?.text();
    if (build === undefined || !(await caches.has(build))) {
        build = CACHE;
        await tabs.put(tabKey(source.id), new Response(build));
    }
    source.postMessage({ build });
}

self.addEventListener('message', (event) => {
    if (event.data === 'take over')
        self.skipWaiting();
    else if (event.data === 'build' && event.source)
        event.waitUntil(tellBuild(event.source));
});

// Drops the caches of builds no living tab runs, and what is known of tabs
// gone.
async function tidy() {
    const living = new Set((await self.clients.matchAll({ includeUncontrolled: true, type: 'all' }))
        .map((client) => client.id));
    const tabs = await caches.open(TABS);
    const kept = new Set([CACHE]);
    for (const key of await tabs.keys()) {
        const id = decodeURIComponent(key.url.slice(key.url.lastIndexOf('/') + 1));
        if (living.has(id))
            kept.add(await (await tabs.match(key)).text());
        else
            await tabs.delete(key);
    }
    for (const name of await caches.keys()) {
        if (name.startsWith('girconv-') && !kept.has(name))
            await caches.delete(name);
    }
}

self.addEventListener('activate', (event) => {
    // the first visit's page works offline without a reload
    event.waitUntil(tidy().then(() => self.clients.claim()));
});

// The cache of the build a request belongs to: named in its address or in
// its worker's, else this one.
async function cacheFor(event) {
    let build = new URL(event.request.url).searchParams.get('build');
    if (build === null && event.clientId) {
        const client = await self.clients.get(event.clientId);
        build = client ? new URL(client.url).searchParams.get('build') : null;
    }
    return build !== null && build.startsWith('girconv-') && (await caches.has(build)) ? build : CACHE;
}

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin)
        return;
    if (request.mode === 'navigate')
        event.waitUntil(tidy());
    event.respondWith(cacheFor(event)
        .then((name) => caches.open(name))
        .then((cache) => cache.match(request, { ignoreSearch: true }))
        .then((cached) => cached ?? fetch(request)));
});
