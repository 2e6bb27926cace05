# Run at build time (cmake -P): the page's files in DIST become one
# compressed GResource bundle in C at OUT. The file names carry content
# hashes, so the list is made here, from what the page's build left in
# DIST. OUT is rewritten only when its content changes.
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "${DIST}/index.html is missing: build the page first (make web)")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT}.xml" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir=${DIST} --target=${OUT}.tmp --generate-source --manual-register
          --c-name holvane_page "${OUT}.xml"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed on ${DIST}")
endif()
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
