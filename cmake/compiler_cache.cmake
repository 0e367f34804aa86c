# A compiler cache shared by every build directory and every clone on this
# machine: paths below the repository's root are hashed relative to it and the
# working directory is left out, so a fresh clone of the same commit compiles
# nothing again. Configured by the build, not by the user's environment;
# LUMORA_CCACHE=OFF or a launcher of one's own turns it off.
option(LUMORA_CCACHE "Compile through ccache when it is installed" ON)
find_program(LUMORA_CCACHE_PROGRAM ccache)
get_filename_component(LUMORA_REPO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(LUMORA_CCACHE AND LUMORA_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${LUMORA_REPO_ROOT} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${LUMORA_CCACHE_PROGRAM})
endif()
