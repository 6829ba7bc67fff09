# Embedded data (fonts, icons, cursors, demo workspaces) becomes C arrays at build time.
# brindlecot_embed(SYMBOL FILE) defines `extern const unsigned char SYMBOL[]` and
# `extern const unsigned long SYMBOL_size` (declare them where used).
# Call it from cmake/EmbedList.cmake, which CMakeLists includes before the library is made.
set(BRINDLECOT_EMBED_SOURCES "")
function(brindlecot_embed SYMBOL FILE)
  set(out ${CMAKE_BINARY_DIR}/embed/${SYMBOL}.c)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${FILE} -DOUT=${out} -DSYMBOL=${SYMBOL}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${FILE} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
    COMMENT "Embedding ${SYMBOL}")
  set(BRINDLECOT_EMBED_SOURCES ${BRINDLECOT_EMBED_SOURCES} ${out} PARENT_SCOPE)
endfunction()
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/EmbedList.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/EmbedList.cmake)
endif()
