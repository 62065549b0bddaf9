// Keeps the page, its converter and its zip maker in a cache, so that after
// the first visit the page loads and converts with the network off. The
// cache is named after a hash of every file in it: a new build fills a new
// cache whole before it is used, so girconv.js and girconv.wasm always come
// from the same build. A new build waits until the page, told that it is
// ready, asks it to take over.
'use strict';

const CACHE = 'girconv-@GIRCONV_SITE_HASH@';
const FILES = ['./', @GIRCONV_SITE_FILES@];

self.addEventListener('install', (event) => {
    // The browser's own cache may hold an older file, so each is checked
    // with the host; one the first visit has just loaded is not sent again.
    event.waitUntil(caches.open(CACHE)
        .then((cache) => cache.addAll(FILES.map((file) => new Request(file, { cache: 'no-cache' })))));
});

self.addEventListener('message', (event) => {
    if (event.data === 'take over')
        self.skipWaiting();
});

self.addEventListener('activate', (event) => {
    event.waitUntil((async () => {
        for (const name of await caches.keys()) {
            if (name.startsWith('girconv-') && name !== CACHE)
                await caches.delete(name);
        }
        // the first visit's page works offline without a reload
        await self.clients.claim();
    })());
});

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin)
        return;
    event.respondWith(caches.open(CACHE)
        .then((cache) => cache.match(request, { ignoreSearch: request.mode === 'navigate' }))
        .then((cached) => cached ?? fetch(request)));
});
