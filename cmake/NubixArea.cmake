# Helpers that build the library area by area.
#
#   nubix_area(<area> SOURCES <files...> [DEPENDS <areas...>] [LIBS <libs...>])
#
# makes the object library nubix_<area>_obj and the static library
# nubix_<area> (which tests link), linked to the areas it depends on and to
# the outside libraries it needs.

add_library(nubix_config INTERFACE)
target_include_directories(nubix_config INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(nubix_config INTERFACE cxx_std_17)

# Stops the configure when a folder under dir (with a CMakeLists.txt) is
# not in the list: nothing is left out of the build silently.
function(nubix_check_listed dir listed)
  file(GLOB entries RELATIVE ${dir} ${dir}/*)
  foreach(e ${entries})
    if(IS_DIRECTORY ${dir}/${e} AND EXISTS ${dir}/${e}/CMakeLists.txt)
      list(FIND listed ${e} idx)
      if(idx EQUAL -1)
        message(FATAL_ERROR "${dir}/${e} is not in the list of areas; add it there")
      endif()
    endif()
  endforeach()
endfunction()

# Stops the configure when a listed source is missing from dir.
function(nubix_check_sources what dir)
  foreach(src ${ARGN})
    if(NOT EXISTS ${dir}/${src})
      message(FATAL_ERROR "${what}: source ${src} is missing")
    endif()
  endforeach()
endfunction()

function(nubix_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPENDS;LIBS" ${ARGN})
  nubix_check_sources("area ${name}" ${CMAKE_CURRENT_SOURCE_DIR} ${A_SOURCES})
  # Every .cc file of a folder must belong to one of the areas built from
  # it (the util folder holds two); checked once all areas are known.
  set_property(GLOBAL APPEND PROPERTY NUBIX_AREA_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY "NUBIX_SOURCES_${CMAKE_CURRENT_SOURCE_DIR}" ${A_SOURCES})
  add_library(nubix_${name}_obj OBJECT ${A_SOURCES})
  set_target_properties(nubix_${name}_obj PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(nubix_${name}_obj PUBLIC nubix_config ${A_LIBS})
  add_library(nubix_${name} STATIC $<TARGET_OBJECTS:nubix_${name}_obj>)
  set(deps)
  foreach(d ${A_DEPENDS})
    list(APPEND deps nubix_${d})
  endforeach()
  target_link_libraries(nubix_${name} PUBLIC nubix_config ${deps} ${A_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY NUBIX_AREAS ${name})
  set_property(GLOBAL APPEND PROPERTY NUBIX_EXTERNAL_LIBS ${A_LIBS})
endfunction()

function(nubix_finish_library)
  get_property(dirs GLOBAL PROPERTY NUBIX_AREA_DIRS)
  list(REMOVE_DUPLICATES dirs)
  foreach(dir ${dirs})
    get_property(listed GLOBAL PROPERTY "NUBIX_SOURCES_${dir}")
    file(GLOB present RELATIVE ${dir} ${dir}/*.cc)
    foreach(src ${present})
      list(FIND listed ${src} idx)
      if(idx EQUAL -1)
        message(FATAL_ERROR "${dir}: ${src} is not in the SOURCES of an area")
      endif()
    endforeach()
  endforeach()
  get_property(areas GLOBAL PROPERTY NUBIX_AREAS)
  get_property(libs GLOBAL PROPERTY NUBIX_EXTERNAL_LIBS)
  if(libs)
    list(REMOVE_DUPLICATES libs)
  endif()
  set(objs)
  foreach(a ${areas})
    list(APPEND objs $<TARGET_OBJECTS:nubix_${a}_obj>)
  endforeach()
  add_library(nubix STATIC ${objs})
  add_library(nubix_shared SHARED ${objs})
  set_target_properties(nubix_shared PROPERTIES OUTPUT_NAME nubix
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  foreach(t nubix nubix_shared)
    target_include_directories(${t} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    target_compile_features(${t} PUBLIC cxx_std_17)
    target_link_libraries(${t} PUBLIC ${libs} ${NUBIX_ATOMIC_LIBS} Threads::Threads
                          ${CMAKE_DL_LIBS})
  endforeach()
  add_library(nubix::nubix ALIAS nubix)
  add_library(nubix::nubix_shared ALIAS nubix_shared)
endfunction()
