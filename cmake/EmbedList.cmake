# Embedded data. Each brindlecot_embed(SYMBOL FILE) becomes a C array at build time.

# The three text styles (0 regular, 1 bold, 2 bold italic): Open Sans from Debian's
# fonts-open-sans (Apache 2.0), installed by scripts/setup. Each file must fit the text
# module's 524,288-byte font buffer.
set(BRINDLECOT_FONT_DIR /usr/share/fonts/truetype/open-sans)
foreach(entry
    "embedded_font_regular;OpenSans-Regular.ttf"
    "embedded_font_bold;OpenSans-Bold.ttf"
    "embedded_font_bold_italic;OpenSans-BoldItalic.ttf")
  list(GET entry 0 symbol)
  list(GET entry 1 name)
  set(path ${BRINDLECOT_FONT_DIR}/${name})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: run ./scripts/setup (package fonts-open-sans)")
  endif()
  file(SIZE ${path} font_bytes)
  if(font_bytes GREATER 524288)
    message(FATAL_ERROR "${path} has ${font_bytes} bytes; an embedded face must fit 524288")
  endif()
  brindlecot_embed(${symbol} ${path})
endforeach()

# The product logo: our own artwork, decoded with stb_image for the home panel and the window icon.
brindlecot_embed(embedded_logo_png ${CMAKE_SOURCE_DIR}/app/assets/brindlecot_logo.png)
