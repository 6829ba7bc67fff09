// keys_table: prints the default key bindings as the Markdown table the README carries between
// its "keys" markers. Usage: keys_table  (no arguments; the table goes to standard output).
#include "shell/keybind.h"

#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    uint32_t len = keybind_defaults_markdown(nullptr, 0);
    char* table = (char*)malloc((size_t)len + 1);
    if (!table) {
        fprintf(stderr, "keys_table: out of memory\n");
        return 1;
    }
    keybind_defaults_markdown(table, len + 1);
    fputs(table, stdout);
    free(table);
    return 0;
}
