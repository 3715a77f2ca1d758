# The project's version is CMake's (project() in CMakeLists.txt).  The files
# that npm, browsers and pip read straight from a clone, before any build,
# and the manual pages carry it as text; this script writes it into them.
# Configuring the tree runs it, so a new version reaches them with the next
# build; a file is rewritten only when its text changes.
#
#   cmake -DROOT=<source tree> -DVERSION=<x.y.z> [-DCHECK=ON] -P versions.cmake
#
# With CHECK=ON nothing is written: the script fails, naming the files, when
# one does not carry the version (the test product.versions).
if(NOT ROOT OR NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "versions.cmake: ROOT and VERSION (x.y.z) are needed")
endif()

set(stale "")

# file, the pattern of the line that holds the version (with the version as
# the second group), and the line to write.
function(zel_version_in file pattern)
  set(path ${ROOT}/${file})
  if(NOT EXISTS ${path} AND NOT CHECK)
    return()  # a partial tree
  endif()
  file(READ ${path} text)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "versions.cmake: ${file} has no version line")
  endif()
  string(REGEX REPLACE "${pattern}" "\\1${VERSION}\\3" new "${text}")
  if(NOT new STREQUAL text)
    if(CHECK)
      set(stale ${stale} ${file} PARENT_SCOPE)
    else()
      file(WRITE ${path} "${new}")
      message(STATUS "versions.cmake: ${file} now at ${VERSION}")
    endif()
  endif()
endfunction()

# The package's own version lines only (the first in each file: the lock
# file's dependencies carry versions of their own further down).
set(v "[0-9]+\\.[0-9]+\\.[0-9]+")
zel_version_in(web/package.json "^(.\n  \"name\": \"zel-image\",\n  \"version\": \")(${v})(\")")
zel_version_in(web/package-lock.json
  "^(.\n  \"name\": \"zel-image\",\n  \"version\": \")(${v})(\",)")
zel_version_in(web/package-lock.json
  "(\"packages\": {\n    \"\": {\n      \"name\": \"zel-image\",\n      \"version\": \")(${v})(\")")
zel_version_in(web/zel-image.js "(\nexport const VERSION = ')(${v})(';)")
zel_version_in(python/zel/_version.py "(\nVERSION = \")(${v})(\")")
zel_version_in(docs/zeltool.1 "^(\\.TH ZELTOOL 1 \"[0-9]+\" \"zel )(${v})(\")")
zel_version_in(docs/wavelet.1 "^(\\.TH WAVELET 1 \"[0-9]+\" \"zel )(${v})(\")")

if(stale)
  message(FATAL_ERROR "not at version ${VERSION} (configuring the tree writes it): ${stale}")
endif()
