# Writes the service worker, SITE/sw.js, from TEMPLATE, with the list of the
# site's files it caches (FILES, a ;-list) and a hash of their contents, so
# that any change to one of them is a new cache.
#   cmake -DTEMPLATE=... -DSITE=... -DFILES=... -P site-cache.cmake
set(listing "")
set(names "")
foreach(file IN LISTS FILES)
  file(SHA256 ${SITE}/${file} digest)
  string(APPEND listing "${file} ${digest}\n")
  list(APPEND names "'${file}'")
endforeach()
string(SHA256 GIRCONV_SITE_HASH "${listing}")
string(SUBSTRING ${GIRCONV_SITE_HASH} 0 16 GIRCONV_SITE_HASH)
list(JOIN names ", " GIRCONV_SITE_FILES)
configure_file(${TEMPLATE} ${SITE}/sw.js @ONLY)
