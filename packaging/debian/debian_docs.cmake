# The documents every Debian package carries: the copyright in the machine-readable format (its
# licence text taken from LICENSE) and the changelog, compressed as the policy asks.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
list(REMOVE_AT license_lines 0 1 2 3)  # the title and the copyright line are given as fields
set(license_text "")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND license_text " .\n")
  else()
    string(APPEND license_text " ${line}\n")
  endif()
endforeach()
set(copyright ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(WRITE ${copyright}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Orvex\n"
  "Upstream-Contact: ${ORVEX_CONTACT}\n\n"
  "Files: *\n"
  "Copyright: 2026 Orvex\n"
  "License: Expat\n"
  "${license_text}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/changelog COMMAND_ERROR_IS_FATAL ANY)

install(FILES ${copyright} ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${ORVEX_DOC_DIR} COMPONENT doc)
# The user's README (installed paths and commands); the repository's README is the developer's.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../README.user.md DESTINATION ${ORVEX_DOC_DIR} RENAME README.md COMPONENT doc)
