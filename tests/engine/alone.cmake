# Builds the engine, the shared words and the kit's model into one program with the compiler
# alone: no Qt on the include path, none linked. A source that includes a Qt header, or calls
# into Qt, fails here. The program then programs a kit in memory and checks what it holds.
file(MAKE_DIRECTORY ${WORK_DIR})
list(APPEND SOURCES ${SOURCE_DIR}/tools/kit/kitmodel.cpp ${SOURCE_DIR}/tools/kit/memoryport.cpp
     ${SOURCE_DIR}/tests/engine/alone.cpp)
# One compiler for each source, all at once (the commands of one execute_process run together).
set(commands)
set(objects)
foreach(source ${SOURCES})
    get_filename_component(name ${source} NAME_WE)
    set(object ${WORK_DIR}/${name}.o)
    list(APPEND commands COMMAND ${COMPILER} -std=c++20 -Wall -Wextra -Werror -I${SOURCE_DIR}/src
         -I${SOURCE_DIR}/tools/kit -c ${source} -o ${object})
    list(APPEND objects ${object})
endforeach()
file(REMOVE ${objects})
execute_process(${commands} RESULTS_VARIABLE compiled)
execute_process(COMMAND ${COMPILER} ${objects} -o ${WORK_DIR}/alone RESULT_VARIABLE linked)
foreach(result ${compiled} ${linked})
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "the engine does not build with the standard library alone")
    endif()
endforeach()
execute_process(COMMAND ${WORK_DIR}/alone RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
    message(FATAL_ERROR "the engine built alone did not program the kit in memory")
endif()
