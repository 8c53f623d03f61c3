# orvex_version_resource(target description): gives a Windows program or DLL a version resource
# made from the project's one version. Does nothing on other platforms.
if(WIN32)
  # Resources are compiled in the folders of the binaries that carry them.
  enable_language(RC)
endif()

function(orvex_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ORVEX_FILE_TYPE VFT_DLL)
  else()
    set(ORVEX_FILE_TYPE VFT_APP)
  endif()
  set(ORVEX_FILE_DESCRIPTION "${description}")
  set(ORVEX_FILE_INTERNAL_NAME ${target})
  set(ORVEX_FILE_TARGET ${target})
  set(dir ${CMAKE_BINARY_DIR}/version-resources)
  configure_file(${PROJECT_SOURCE_DIR}/res/version.rc.in ${dir}/${target}.rc.in @ONLY)
  # The file name is only known once generator expressions are evaluated.
  file(GENERATE OUTPUT ${dir}/${target}.rc INPUT ${dir}/${target}.rc.in)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
endfunction()
