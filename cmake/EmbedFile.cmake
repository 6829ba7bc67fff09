# cmake -DIN=file -DOUT=file.c -DSYMBOL=name -P EmbedFile.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "/* generated from ${IN} */\nconst unsigned char ${SYMBOL}[] = {\n${body}0x00};\nconst unsigned long ${SYMBOL}_size = ${size};\n")
