# The layers of the helper, checked on every build before any of its libraries:
#   cmake -DROOT=apps/install-helper -P apps/install-helper/layers.cmake
# Each folder is a layer and may include only itself and the layers it sits on;
# the programs at the top and the stand-ins (testing/) may include every layer.
# Outside http/, only the transport's front headers are included. A test
# (*_test.cpp) includes what its folder may, and the stand-ins. Fails naming
# the file and line of each include against the order.
cmake_minimum_required(VERSION 3.25)

set(LAYERS base state http ssh install api)
set(SITS_ON_base)
set(SITS_ON_state base)
set(SITS_ON_http base)
set(SITS_ON_ssh base)
set(SITS_ON_install base state ssh)
set(SITS_ON_api base state http ssh install)
# What the rest of the helper may see of the transport.
set(HTTP_FRONT http_server.h http_request.h http_limits.h refusal.h)

if(NOT ROOT)
  message(FATAL_ERROR "layers.cmake: pass -DROOT=<the helper's source folder>")
endif()
get_filename_component(ROOT ${ROOT} ABSOLUTE)

set(problems "")
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
foreach(source ${sources})
  if(source MATCHES "^([^/]+)/[^/]+$")
    set(folder ${CMAKE_MATCH_1})
  else()
    set(folder "")  # the programs and their test
  endif()
  if(folder STREQUAL "testing" OR folder STREQUAL "")
    set(allowed ${LAYERS} testing)
  elseif(folder IN_LIST LAYERS)
    set(allowed ${folder} ${SITS_ON_${folder}})
    if(source MATCHES "_test\\.cpp$")
      list(APPEND allowed testing)
    endif()
  else()
    continue()  # not a layer (tests/ holds the test harness only)
  endif()

  file(STRINGS ${ROOT}/${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^#include \"([^\"]+)\"")
      continue()
    endif()
    set(included ${CMAKE_MATCH_1})
    if(included STREQUAL "version.h")
      continue()  # generated at configure time; includes nothing
    endif()
    if(NOT included MATCHES "^([^/]+)/([^/]+)$")
      string(APPEND problems "${ROOT}/${source}:${number}: \"${included}\" names no folder; "
                             "write it as \"<folder>/${included}\"\n")
      continue()
    endif()
    set(target_folder ${CMAKE_MATCH_1})
    set(target_file ${CMAKE_MATCH_2})
    if(NOT target_folder IN_LIST allowed)
      if(folder STREQUAL "")
        set(where "the programs")
      else()
        set(where "${folder}/")
      endif()
      list(JOIN allowed ", " allowed_text)
      string(APPEND problems "${ROOT}/${source}:${number}: ${where} may not include \"${included}\": "
                             "it may include only ${allowed_text}\n")
    elseif(target_folder STREQUAL "http" AND NOT folder STREQUAL "http"
           AND NOT target_file IN_LIST HTTP_FRONT)
      list(JOIN HTTP_FRONT ", " front_text)
      string(APPEND problems "${ROOT}/${source}:${number}: \"${included}\" is inside the transport; "
                             "outside http/ include only its front headers (${front_text})\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(NOTICE "${problems}")
  message(FATAL_ERROR "includes against the layers of ${ROOT}, named above")
endif()
