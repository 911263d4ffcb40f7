# The module map as a test: a module's files include only modules listed
# before it (or its own), and the shell of the engine only base/. Run as
#   cmake -DSOURCE_DIR=<app/src> -DMODULES=<lowest;...;highest> -P check_includes.cmake
# Fails with one line per include that runs upward.

if(NOT SOURCE_DIR OR NOT MODULES)
  message(FATAL_ERROR "check_includes: SOURCE_DIR and MODULES are required")
endif()

# What each folder may include besides itself.
set(allowed "")
foreach(module ${MODULES})
  set(allowed_${module} ${allowed})
  list(APPEND allowed ${module})
endforeach()
set(allowed_shell base)
set(folders ${MODULES} shell)

set(known ${MODULES} shell)
set(upward 0)
foreach(folder ${folders})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.inc)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" target "${line}")
      if(target STREQUAL folder)
        continue()
      endif()
      list(FIND known ${target} is_module)
      if(is_module LESS 0)
        continue()
      endif()
      list(FIND allowed_${folder} ${target} is_allowed)
      if(is_allowed LESS 0)
        file(RELATIVE_PATH where ${SOURCE_DIR} ${file})
        message("${where}: ${folder}/ includes ${target}/, which the module map puts above it: ${line}")
        math(EXPR upward "${upward} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(upward GREATER 0)
  message(FATAL_ERROR "${upward} include(s) run upward in the module map")
endif()
message(STATUS "module map holds: no include runs upward")
