# Layering the build enforces: each module's headers are staged in include folders of their own,
# and a target sees only its own module's folders and those of the modules it links. Including a
# header of a module you do not link (or an inner header of one you do) fails to compile.
#
#   <build>/include/<module>/public/<module>/*.hpp    what the module offers the modules above it
#   <build>/include/<module>/internal/<module>/*.hpp  its inner headers: its own targets, and tests
#                                                      that link ovantra_<module>_internal
#
# The staged files are links to the sources, so an edited header needs no new configure; a new
# header must be listed (the configure stops on an unlisted one).

# ovantra_module_headers(<module> PUBLIC <header>... [INTERNAL <header>...])
# Stages the headers of the calling folder and makes the INTERFACE targets
# ovantra_<module>_headers (the public folder) and ovantra_<module>_internal_headers (both).
function(ovantra_module_headers module)
  cmake_parse_arguments(H "" "" "PUBLIC;INTERNAL" ${ARGN})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  set(listed ${H_PUBLIC} ${H_INTERNAL})
  foreach(header ${present})
    if(NOT header IN_LIST listed)
      message(FATAL_ERROR "src/${module}/${header} is neither PUBLIC nor INTERNAL in its module's CMakeLists.txt")
    endif()
  endforeach()
  set(root ${PROJECT_BINARY_DIR}/include/${module})
  file(REMOVE_RECURSE ${root})
  foreach(kind PUBLIC INTERNAL)
    string(TOLOWER ${kind} folder)
    file(MAKE_DIRECTORY ${root}/${folder}/${module})
    foreach(header ${H_${kind}})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "src/${module}/${header} is listed but does not exist")
      endif()
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${folder}/${module}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  add_library(ovantra_${module}_headers INTERFACE)
  target_include_directories(ovantra_${module}_headers INTERFACE ${root}/public)
  add_library(ovantra_${module}_internal_headers INTERFACE)
  target_include_directories(ovantra_${module}_internal_headers INTERFACE ${root}/internal)
  target_link_libraries(ovantra_${module}_internal_headers INTERFACE ovantra_${module}_headers)
  add_library(ovantra_${module}_internal INTERFACE)
  target_link_libraries(ovantra_${module}_internal INTERFACE ovantra_${module}_internal_headers)
endfunction()

# ovantra_module_targets(<module> <target>...)
# The module's own targets: they offer its public headers to whoever links them and see its inner
# ones themselves. ovantra_<module>_internal (for the module's tests) links them all, with the
# inner headers. May be called more than once per module.
function(ovantra_module_targets module)
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_libraries(${target} PRIVATE ovantra_${module}_internal_headers)
      continue()
    endif()
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} INTERFACE ovantra_${module}_headers)
    else()
      target_link_libraries(${target} PUBLIC ovantra_${module}_headers PRIVATE ovantra_${module}_internal_headers)
    endif()
    target_link_libraries(ovantra_${module}_internal INTERFACE ${target})
  endforeach()
endfunction()
