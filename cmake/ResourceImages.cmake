# The embedded update images. The generator (ResourceBlobGen.cpp) is built first and turns image
# files into a source file holding the scrambled blob and its table; talvo_resource_images()
# wraps that source in a library. The product embeds images only when files are given here: with
# none, its table is empty and every image look-up finds nothing.

set(TALVO_RESOURCE_KEY "Vq7Ld2Rx9KmT4sWb8NhE3cYp6FgJ1uZa" CACHE STRING
    "Key (32 ASCII letters and digits) the embedded update images are scrambled with")
foreach(_image PELLON_BITSTREAM PELLON_FIRMWARE VORN_BITSTREAM VORN_FIRMWARE)
    set(TALVO_IMAGE_${_image} "" CACHE FILEPATH "Update image file to embed (none when empty)")
    set(TALVO_IMAGE_${_image}_TRAILER "0" CACHE STRING
        "16-bit value the instrument expects after the image")
endforeach()

if(NOT TARGET talvo_resource_blob_gen)
    add_executable(talvo_resource_blob_gen ${PROJECT_SOURCE_DIR}/cmake/ResourceBlobGen.cpp
                                           ${PROJECT_SOURCE_DIR}/src/devices/Md5Context.cpp)
    target_include_directories(talvo_resource_blob_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(talvo_resource_blob_gen PRIVATE talvo_foundation OpenSSL::Crypto
                                                          ZLIB::ZLIB)
endif()

# talvo_resource_images(TARGET KIND OUTPUT KEY [NAME FILE TRAILER]...): generates OUTPUT from the
# image files and builds it as a library of the given KIND (STATIC or OBJECT).
function(talvo_resource_images target kind output key)
    set(_files)
    set(_args ${ARGN})
    list(LENGTH _args _count)
    if(_count GREATER 0)
        math(EXPR _last "${_count} - 1")
        foreach(_i RANGE 1 ${_last} 3)
            list(GET _args ${_i} _file)
            list(APPEND _files ${_file})
        endforeach()
    endif()
    add_custom_command(OUTPUT ${output}
                       COMMAND talvo_resource_blob_gen ${output} ${key} ${_args}
                       DEPENDS talvo_resource_blob_gen ${_files}
                       COMMENT "Embedding update images into ${output}" VERBATIM)
    add_library(${target} ${kind} ${output})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
