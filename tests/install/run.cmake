# Installs the built library into a scratch prefix, checks that
# <phonalis/phonalis.hpp> includes every installed header, builds the consumer
# project against it with find_package(phonalis) and runs it.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component Unspecified
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
file(GLOB headers RELATIVE ${prefix}/include/phonalis ${prefix}/include/phonalis/*.hpp)
file(READ ${prefix}/include/phonalis/phonalis.hpp gathering)
foreach(header ${headers})
  string(FIND "${gathering}" "#include \"phonalis/${header}\"" at)
  if(at EQUAL -1 AND NOT header STREQUAL "phonalis.hpp")
    message(FATAL_ERROR "phonalis/phonalis.hpp does not include phonalis/${header}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
                        "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc OUTPUT_VARIABLE log
                ERROR_VARIABLE log)
if(rc)
  message(FATAL_ERROR "building the consumer failed:\n${log}")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: a call of the installed library answered wrongly")
endif()
