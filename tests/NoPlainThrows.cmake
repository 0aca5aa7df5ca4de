# Fails when code under src/ throws an exception of the QVException family without QV_THROW:
# thrown plainly, it loses its type and text when a worker thread hands it to its parent, and the
# log shows a "non-QV exception" instead of the reason.
#   cmake -DSOURCE_DIR=<repository> -P NoPlainThrows.cmake
file(GLOB_RECURSE _files ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.inl ${SOURCE_DIR}/src/*.cpp)
set(_found 0)
foreach(_file ${_files})
    file(STRINGS ${_file} _lines REGEX "throw[ \t]+(talvo::)?QV[A-Za-z_]*Exception[ \t]*[({]")
    foreach(_line IN LISTS _lines)
        if(NOT _line MATCHES "^[ \t]*//")
            file(RELATIVE_PATH _name ${SOURCE_DIR} ${_file})
            string(STRIP "${_line}" _line)
            message("${_name}: ${_line}")
            math(EXPR _found "${_found} + 1")
        endif()
    endforeach()
endforeach()
if(_found GREATER 0)
    message(FATAL_ERROR "${_found} plain throw(s) of the QVException family; use QV_THROW.")
endif()
