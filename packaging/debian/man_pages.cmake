# The man pages, written for their readers (packaging/man/), with the project's version; each only
# where its program is built.
set(man_pages "")
foreach(entry "orvexctl|1|orvexctl" "orvex-sim|1|orvex-sim" "orvex-bridge|8|orvex-bridge" "orvex|3|orvex_capi")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 page)
  list(GET entry 1 section)
  list(GET entry 2 target)
  if(NOT TARGET ${target})
    continue()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.${section})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/man/${page}.${section} ${out} @ONLY)
  add_custom_command(OUTPUT ${out}.gz
    COMMAND gzip -9nfk ${out}
    DEPENDS ${out}
    COMMENT "Man page ${page}(${section})"
    VERBATIM)
  list(APPEND man_pages ${out}.gz)
  install(FILES ${out}.gz DESTINATION share/man/man${section} COMPONENT doc)
endforeach()
if(man_pages)
  add_custom_target(orvex_man_pages ALL DEPENDS ${man_pages})
endif()
