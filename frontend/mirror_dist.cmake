# cmake -DFROM=<folder> -DTO=<folder> -P mirror_dist.cmake
# Makes TO hold exactly the files of FROM. Files whose content is unchanged are not rewritten,
# and files that FROM no longer has (old hashed names) are removed.
if(NOT FROM OR NOT TO OR NOT IS_DIRECTORY "${FROM}")
  message(FATAL_ERROR "mirror_dist: FROM must be an existing folder, TO a folder")
endif()
file(GLOB_RECURSE _new RELATIVE "${FROM}" "${FROM}/*")
file(GLOB_RECURSE _old RELATIVE "${TO}" "${TO}/*")
foreach(f IN LISTS _new)
  get_filename_component(_dir "${TO}/${f}" DIRECTORY)
  file(MAKE_DIRECTORY "${_dir}")
  file(COPY_FILE "${FROM}/${f}" "${TO}/${f}" ONLY_IF_DIFFERENT)
endforeach()
foreach(f IN LISTS _old)
  if(NOT EXISTS "${FROM}/${f}")
    file(REMOVE "${TO}/${f}")
  endif()
endforeach()
