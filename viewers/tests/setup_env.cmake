# Makes the test environment of the gdk-pixbuf loader and the MIME type in OUT:
# a loader cache with the system's loaders and the built one, and a MIME
# database with our description (a data folder for XDG_DATA_DIRS).
#   cmake -DQUERY=... -DLOADER=... -DSYSTEM_LOADERS=... -DMIME_XML=... -DUPDATE_MIME=... -DOUT=... -P setup_env.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT}/share/mime/packages)
file(GLOB system_loaders ${SYSTEM_LOADERS}/*.so)
# A loader built with AddressSanitizer loads into the tool only without its
# link-order check (the tool itself is not instrumented).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=verify_asan_link_order=0
                        ${QUERY} ${system_loaders} ${LOADER}
  OUTPUT_FILE ${OUT}/loaders.cache RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed (${rc}): ${err}")
endif()
file(READ ${OUT}/loaders.cache cache)
if(NOT cache MATCHES "\"zel\"")
  message(FATAL_ERROR "the loader cache does not list zel:\n${cache}")
endif()
file(COPY ${MIME_XML} DESTINATION ${OUT}/share/mime/packages)
execute_process(COMMAND ${UPDATE_MIME} ${OUT}/share/mime RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "update-mime-database failed (${rc}): ${err}")
endif()
