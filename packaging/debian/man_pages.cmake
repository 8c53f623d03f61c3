# Man pages made from each program's own --help, so that they never disagree with it.
find_program(ORVEX_HELP2MAN help2man)
set(man_pages "")
foreach(entry "orvexctl|1|read and set the channels of an Orvex light-source controller"
              "orvex-sim|1|simulated Orvex light-source controller on a pseudo-terminal"
              "orvex-bridge|8|connect Orvex controllers on serial lines to an MQTT broker")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 section)
  list(GET entry 2 summary)
  if(NOT TARGET ${program})
    continue()
  endif()
  if(NOT ORVEX_HELP2MAN)
    message(WARNING "help2man is missing (scripts/packages.sh installs it): no man page for ${program}")
    continue()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.${section})
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${ORVEX_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --version-string=${PROJECT_VERSION} --name=${summary} --output=${page} $<TARGET_FILE:${program}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${program}
    COMMENT "Man page for ${program}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
  install(FILES ${page}.gz DESTINATION share/man/man${section} COMPONENT doc)
endforeach()
if(man_pages)
  add_custom_target(orvex_man_pages ALL DEPENDS ${man_pages})
endif()
