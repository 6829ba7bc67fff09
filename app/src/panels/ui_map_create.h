// ui_map_create: what the user chose in the add-map panel (the pending record, its two data-source
// ids and the new node's position), the setters the panel changes it through, and the commit
// that turns it into a map: locally, announced by a host, or requested from the host by a
// participant working in the host's workspace. Owns the one pending record.
// Threads: UI thread only.
#pragma once
#include "core/app_string.h"

#include <stdint.h>

struct G3Context;
struct Map;

// The map name, per axis the empty flag and the attribute (for an empty axis, its name), and the
// three keys. An empty axis reads nothing from a data file: its labels are typed later.
struct AddMapPending {
    uint8_t row_empty;
    uint8_t col_empty;
    Text name;
    Text row_source_attribute;
    Text col_source_attribute;
    Text matrix_common_key;
    Text row_common_key;
    Text col_common_key;
};

// ---- The record. The pointer stays valid for the whole run; fields are changed through the
// setters below (tests may read them directly).
AddMapPending* add_map_pending(void);
// The axis's data-source id: a valid id, or "" for none.
const char* add_map_row_source(void);
const char* add_map_col_source(void);
// Empties every text, both ids, both empty flags and the node position (the home panel's
// "+ Map" does this before it opens the add-map panel).
void add_map_pending_clear(void);

// ---- Setters. NULL arguments are programming errors; texts are cut to 255 bytes.
// The file becomes the axis's source when the id is a valid id (else the axis has no
// source). The axis's attribute, its common key and the matrix key are emptied: a key picked from
// the old file names no column of the new one.
void set_add_map_row_source(const char* name, const char* id);
void set_add_map_col_source(const char* name, const char* id);
// The attribute; afterwards the matrix key is emptied unless the record is in the matrix case.
void set_add_map_row_source_attribute(const char* name);
void set_add_map_col_source_attribute(const char* name);
void set_add_map_row_common_key(const char* name);
void set_add_map_col_common_key(const char* name);
void set_add_map_matrix_common_key(const char* name);
void set_add_map_name(const char* name);
// axis 1 rows, 2 columns (anything else is a programming error). Empty: the axis becomes an
// empty axis (source, attribute, its key and the matrix key emptied). Unset: the axis's source is
// dropped and it is not empty either (the same fields emptied).
void add_map_set_axis_empty(int axis);
void add_map_unset_axis_source(int axis);

// ---- Cases. Matrix: both sources set and equal, both attributes set and equal byte for byte.
// One file, two attributes: both sources set and equal, and not the matrix case.
bool add_map_is_matrix(void);
bool add_map_is_one_file_two_attributes(void);

// ---- The commit, run by the frame loop after rendering. Always true. An incomplete record, a
// data source or column that cannot be made, or a failed map creation of an empty or half-empty
// map does nothing further and leaves the panel open; otherwise the panel is hidden.
bool add_map_commit(void);
// Host: announces the new map whole and its node position (a current workspace is required).
void add_map_broadcast_host(const Map* m);
// Cells 25 x 25, paddings 10, text sizes 14, text colours 0xFF170E0E and white; each value marks
// the map dirty and, when hosting, is announced.
void add_map_apply_style_defaults(G3Context* ctx, const char* workspace_id, const char* map_id);
