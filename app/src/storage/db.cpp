/*
 * Brings the application's SQLite database and the DuckDB tables beside it to the current schema
 * when they are opened. db_migrate runs the base schema, then the DuckDB texts through the
 * after_seed hook, then reads the stored version and walks the migrations from there, refusing a
 * file that does not end at the target. The migrations are rows of a constant table: db__run_step
 * interprets a row's operations and writes the new version last, so the version row tells how far
 * a stopped run got. DB_SCHEMA ties the base texts, hook and migrations together for the caller.
 */
#include "storage/db.h"

#include "storage/db_overlay.h"

#include "platform/os/os_crash.h"

#include <stdio.h>
#include <string.h>

OS_FATAL_MODULE(db, "app/src/storage/db.cpp")

enum {
    // The longest statement built from the step table is the rename of anchor_hash to order_key in
    // map_label_shifts, 68 characters, so there is room to spare. A longer name that overflows
    // ends the process in db__run_op instead of running a cut statement.
    DB_STEP_SQL_CAP = 128,           // a built DROP COLUMN / RENAME COLUMN statement
    // The fixed text of the version update is 50 characters. Even the longest int, 11 characters
    // with its sign, makes 61 plus the terminator.
    DB_VERSION_SQL_CAP = 64,
    // Also the length of an array on the stack in db__backfill_authored_axis: 512 entries of 44
    // bytes come to about 22 KB, so raising it costs stack.
    DB_BACKFILL_MAPS_MAX = 512,      // maps whose authored axis one open repairs
    DB_BACKFILL_ID_CAP = 40,         // ids kept to 39 characters
    // The fullest `pre` list in the table has two operations, in the step to version 61.
    DB_STEP_PRE_MAX = 3,
    // The step to version 52 fills all ten places and so has no end marker; db__run_ops stops at
    // this limit instead. An eleventh operation needs a larger value here.
    DB_STEP_OPS_MAX = 10,
    // A longer crash message is cut by snprintf, which still terminates it.
    DB_MSG_CAP = 160,
};

// Default of every "created/updated now" column: UTC with milliseconds.
#define DB_NOW "(strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

// Free positions, shared by the base schema and the rebuild of an old table.
#define DB_DECOUPLED_POSITIONS_SHAPE                                  \
    "(map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"    \
    " row_hash INTEGER NOT NULL,"                                     \
    " col_hash INTEGER NOT NULL,"                                     \
    " object_id TEXT NOT NULL DEFAULT '',"                            \
    " col_idx INTEGER NOT NULL DEFAULT 0,"                            \
    " row_idx INTEGER NOT NULL DEFAULT 0,"                            \
    " frac_x REAL NOT NULL DEFAULT 0,"                                \
    " frac_y REAL NOT NULL DEFAULT 0,"                                \
    " PRIMARY KEY (map_id, row_hash, col_hash, object_id));"

// ============================================================================================
// Base schema. Every statement creates only what is missing, so the whole list runs on every
// open; a file from an older version gets its missing tables here, already in their current
// shape, before the steps below bring the existing ones up.
// ============================================================================================

const char* const DB_SCHEMA_SEED[DB_SCHEMA_SEED_COUNT + 1] = {
    // 1. Workspaces and data files.
    "CREATE TABLE IF NOT EXISTS workspaces ("
    " id TEXT PRIMARY KEY,"
    " owner_user_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " current_storage_bytes INTEGER NOT NULL DEFAULT 0,"
    " panel_pos_x REAL NOT NULL DEFAULT 0,"
    " panel_pos_y REAL NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " last_accessed_at TEXT DEFAULT NULL);"
    "CREATE TABLE IF NOT EXISTS assets ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " filename TEXT NOT NULL,"
    " file_size_bytes INTEGER NOT NULL,"
    " kind INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " UNIQUE (user_id, filename));"
    "CREATE INDEX IF NOT EXISTS idx_assets_user_id ON assets(user_id);"
    "CREATE TABLE IF NOT EXISTS asset_columns ("
    " asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,"
    " sort_order INTEGER NOT NULL,"
    " column_name TEXT NOT NULL,"
    " column_type INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (asset_id, column_name));"
    "CREATE INDEX IF NOT EXISTS idx_asset_columns_asset_id ON asset_columns(asset_id);",

    // 2. Maps.
    "CREATE TABLE IF NOT EXISTS maps ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL DEFAULT '',"
    " node_pos_x REAL NOT NULL DEFAULT 0,"
    " node_pos_y REAL NOT NULL DEFAULT 0,"
    " node_hold_state INTEGER NOT NULL DEFAULT 0,"
    " row_name TEXT NOT NULL DEFAULT '',"
    " row_asset_id TEXT NOT NULL DEFAULT '',"
    " col_name TEXT NOT NULL DEFAULT '',"
    " col_asset_id TEXT NOT NULL DEFAULT '',"
    " row_common_key TEXT NOT NULL DEFAULT '',"
    " col_common_key TEXT NOT NULL DEFAULT '',"
    " cell_asset_id TEXT NOT NULL DEFAULT '',"
    " cell_name TEXT NOT NULL DEFAULT '',"
    " cell_common_key TEXT NOT NULL DEFAULT '',"
    " value_asset_id TEXT NOT NULL DEFAULT '',"
    " is_row_empty INTEGER NOT NULL DEFAULT 0,"
    " is_col_empty INTEGER NOT NULL DEFAULT 0,"
    " is_empty_authored INTEGER NOT NULL DEFAULT 0,"
    " authored_axis INTEGER NOT NULL DEFAULT 0,"
    " cell_width REAL NOT NULL DEFAULT 25.0,"
    " cell_height REAL NOT NULL DEFAULT 25.0,"
    " horizontal_padding REAL NOT NULL DEFAULT 10.0,"
    " vertical_padding REAL NOT NULL DEFAULT 10.0,"
    " text_size REAL NOT NULL DEFAULT 14.0,"
    " text_color INTEGER NOT NULL DEFAULT 4278849047,"
    " display_text_size REAL NOT NULL DEFAULT 14.0,"
    " display_text_color INTEGER NOT NULL DEFAULT 4294967295,"
    " hide_cells INTEGER NOT NULL DEFAULT 0,"
    " hide_display_values INTEGER NOT NULL DEFAULT 0,"
    " show_cell_values INTEGER NOT NULL DEFAULT 0,"
    " row_sort_type INTEGER NOT NULL DEFAULT 0,"
    " row_sort_label_type INTEGER NOT NULL DEFAULT 0,"
    " row_sort_heading_id TEXT NOT NULL DEFAULT '',"
    " row_sort_attribute TEXT NOT NULL DEFAULT '',"
    " row_sort_pareto1_label TEXT NOT NULL DEFAULT '',"
    " row_sort_pareto1_value INTEGER NOT NULL DEFAULT 0,"
    " row_sort_pareto2_label TEXT NOT NULL DEFAULT '',"
    " row_sort_pareto2_value INTEGER NOT NULL DEFAULT 0,"
    " row_sort_pareto3_label TEXT NOT NULL DEFAULT '',"
    " row_sort_pareto3_value INTEGER NOT NULL DEFAULT 0,"
    " col_sort_type INTEGER NOT NULL DEFAULT 0,"
    " col_sort_label_type INTEGER NOT NULL DEFAULT 0,"
    " col_sort_heading_id TEXT NOT NULL DEFAULT '',"
    " col_sort_attribute TEXT NOT NULL DEFAULT '',"
    " col_sort_pareto1_label TEXT NOT NULL DEFAULT '',"
    " col_sort_pareto1_value INTEGER NOT NULL DEFAULT 0,"
    " col_sort_pareto2_label TEXT NOT NULL DEFAULT '',"
    " col_sort_pareto2_value INTEGER NOT NULL DEFAULT 0,"
    " col_sort_pareto3_label TEXT NOT NULL DEFAULT '',"
    " col_sort_pareto3_value INTEGER NOT NULL DEFAULT 0,"
    " show_non_matching_rows INTEGER NOT NULL DEFAULT 0,"
    " show_non_matching_cols INTEGER NOT NULL DEFAULT 0,"
    " snap_to_grid INTEGER NOT NULL DEFAULT 1,"
    " legend_paint_coupled INTEGER NOT NULL DEFAULT 1,"
    " legend_paint_decoupled INTEGER NOT NULL DEFAULT 1,"
    " comp_legend_paint_coupled INTEGER NOT NULL DEFAULT 1,"
    " comp_legend_paint_decoupled INTEGER NOT NULL DEFAULT 1,"
    " legend_count_mode_coupled INTEGER NOT NULL DEFAULT 0,"
    " legend_count_mode_decoupled INTEGER NOT NULL DEFAULT 0,"
    " comp_legend_count_mode_coupled INTEGER NOT NULL DEFAULT 0,"
    " comp_legend_count_mode_decoupled INTEGER NOT NULL DEFAULT 0,"
    " decoupled_origin_x REAL NOT NULL DEFAULT 0.0,"
    " decoupled_origin_y REAL NOT NULL DEFAULT 0.0,"
    " show_reset_area INTEGER NOT NULL DEFAULT 1,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_maps_workspace_id ON maps(workspace_id);",

    // 3. Outline of a map: headings, label shifts, legends.
    "CREATE TABLE IF NOT EXISTS map_headings ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " axis INTEGER NOT NULL,"
    " heading_id TEXT NOT NULL DEFAULT '',"
    " label TEXT NOT NULL DEFAULT '',"
    " level INTEGER NOT NULL DEFAULT 0,"
    " idx INTEGER NOT NULL DEFAULT 0,"
    " original_idx INTEGER NOT NULL DEFAULT 0,"
    " color INTEGER NOT NULL DEFAULT 0,"
    " bold INTEGER NOT NULL DEFAULT 1,"
    " order_key INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_headings ON map_headings(map_id);"
    "CREATE TABLE IF NOT EXISTS map_label_shifts ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " axis INTEGER NOT NULL,"
    " hash INTEGER NOT NULL DEFAULT 0,"
    " italic INTEGER NOT NULL DEFAULT 0,"
    " order_key INTEGER NOT NULL DEFAULT 0,"
    " has_order INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_label_shifts ON map_label_shifts(map_id);"
    "CREATE TABLE IF NOT EXISTS map_legend_entries ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " legend_type INTEGER NOT NULL DEFAULT 0,"
    " state_id TEXT NOT NULL REFERENCES states(id) ON DELETE CASCADE,"
    " color_hidden INTEGER NOT NULL DEFAULT 0,"
    " count_hidden INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_legend_entries ON map_legend_entries(map_id);"
    "CREATE INDEX IF NOT EXISTS idx_mle_state_id ON map_legend_entries(state_id);",

    // 4. Filters, sorts, connections, columns, ownership, free layout, cell frames.
    "CREATE TABLE IF NOT EXISTS map_filters ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " asset_id TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '',"
    " value TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS idx_map_filters ON map_filters(map_id);"
    "CREATE TABLE IF NOT EXISTS map_range_filters ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " asset_id TEXT NOT NULL DEFAULT '',"
    " name TEXT NOT NULL DEFAULT '',"
    " min_value TEXT NOT NULL DEFAULT '',"
    " max_value TEXT NOT NULL DEFAULT '',"
    " column_type INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_range_filters ON map_range_filters(map_id);"
    "CREATE TABLE IF NOT EXISTS map_heading_sorts ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " sort_type INTEGER NOT NULL DEFAULT 0,"
    " label_sort_type INTEGER NOT NULL DEFAULT 0,"
    " heading_id TEXT NOT NULL DEFAULT '',"
    " attribute TEXT NOT NULL DEFAULT '',"
    " pareto1_label TEXT NOT NULL DEFAULT '',"
    " pareto1_value INTEGER NOT NULL DEFAULT 0,"
    " pareto2_label TEXT NOT NULL DEFAULT '',"
    " pareto2_value INTEGER NOT NULL DEFAULT 0,"
    " pareto3_label TEXT NOT NULL DEFAULT '',"
    " pareto3_value INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_heading_sorts ON map_heading_sorts(map_id);"
    "CREATE TABLE IF NOT EXISTS map_connections ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " target_map_id TEXT NOT NULL DEFAULT '',"
    " from_slot INTEGER NOT NULL DEFAULT 0,"
    " to_slot INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_connections ON map_connections(map_id);"
    "CREATE TABLE IF NOT EXISTS map_display_columns ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " column_name TEXT NOT NULL DEFAULT '',"
    " column_type INTEGER NOT NULL DEFAULT 0,"
    " axis INTEGER NOT NULL DEFAULT 0,"
    " sort_order INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_display_columns ON map_display_columns(map_id);"
    "CREATE TABLE IF NOT EXISTS map_label_ownership ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " axis INTEGER NOT NULL,"
    " entry_type INTEGER NOT NULL,"
    " range_start INTEGER NOT NULL DEFAULT 0,"
    " range_end INTEGER NOT NULL DEFAULT 0,"
    " idx_value INTEGER NOT NULL DEFAULT 0,"
    " hash_value INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_label_ownership ON map_label_ownership(map_id);"
    "CREATE TABLE IF NOT EXISTS map_decoupled_positions " DB_DECOUPLED_POSITIONS_SHAPE
    "CREATE INDEX IF NOT EXISTS idx_map_decoupled_positions ON map_decoupled_positions(map_id);"
    "CREATE TABLE IF NOT EXISTS map_cellframes ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " cellframe_id TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " tl_col_idx INTEGER NOT NULL DEFAULT 0,"
    " tl_row_idx INTEGER NOT NULL DEFAULT 0,"
    " br_col_idx INTEGER NOT NULL DEFAULT 0,"
    " br_row_idx INTEGER NOT NULL DEFAULT 0,"
    " tl_frac_x REAL NOT NULL DEFAULT 0,"
    " tl_frac_y REAL NOT NULL DEFAULT 0,"
    " br_frac_x REAL NOT NULL DEFAULT 0,"
    " br_frac_y REAL NOT NULL DEFAULT 0,"
    " border_color INTEGER NOT NULL DEFAULT 0,"
    " bg_color INTEGER NOT NULL DEFAULT 0,"
    " text_color INTEGER NOT NULL DEFAULT 0,"
    " bold INTEGER NOT NULL DEFAULT 0,"
    " text_size REAL NOT NULL DEFAULT 14.0,"
    " z_rank INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (map_id, cellframe_id));"
    "CREATE INDEX IF NOT EXISTS idx_map_cellframes ON map_cellframes(map_id);",

    // 5. States, the legacy notes and attachments, and the version row.
    "CREATE TABLE IF NOT EXISTS states ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " color INTEGER NOT NULL DEFAULT 0,"
    " expr_type INTEGER NOT NULL DEFAULT 0,"
    " attribute_axis INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_states_user_id ON states(user_id);"
    "CREATE TABLE IF NOT EXISTS state_derived_nodes ("
    " state_id TEXT NOT NULL REFERENCES states(id) ON DELETE CASCADE,"
    " sort_order INTEGER NOT NULL,"
    " node_type INTEGER NOT NULL,"
    " ref_state_id TEXT,"
    " parent_idx INTEGER NOT NULL DEFAULT -1,"
    " negated INTEGER NOT NULL DEFAULT 0,"
    " op_and INTEGER NOT NULL DEFAULT 1,"
    " attribute TEXT NOT NULL DEFAULT '',"
    " op INTEGER NOT NULL DEFAULT 4,"
    " value TEXT NOT NULL DEFAULT '',"
    " range_from TEXT NOT NULL DEFAULT '',"
    " range_to TEXT NOT NULL DEFAULT '',"
    " value_type INTEGER NOT NULL DEFAULT 0,"
    " asset_id TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS idx_state_derived_nodes ON state_derived_nodes(state_id);"
    "CREATE TABLE IF NOT EXISTS cell_notes ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " content TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_cell_notes_user_cell ON cell_notes(user_id, row_hash, col_hash);"
    "CREATE TABLE IF NOT EXISTS cell_attachments ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " filename TEXT NOT NULL,"
    " file_size_bytes INTEGER NOT NULL,"
    " mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_cell_attachments_user_cell ON cell_attachments(user_id, row_hash, col_hash);"
    "CREATE TABLE IF NOT EXISTS schema_version ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL DEFAULT 1);"
    "INSERT OR IGNORE INTO schema_version (id, version) VALUES (1, 66);",

    // 6. Sticky notes.
    "CREATE TABLE IF NOT EXISTS notes ("
    " id TEXT PRIMARY KEY,"
    " surface_kind INTEGER NOT NULL,"
    " surface_id TEXT NOT NULL,"
    " title TEXT NOT NULL DEFAULT '',"
    " wx REAL NOT NULL DEFAULT 0,"
    " wy REAL NOT NULL DEFAULT 0,"
    " ww REAL NOT NULL DEFAULT 0,"
    " wh REAL NOT NULL DEFAULT 0,"
    " border_color INTEGER NOT NULL DEFAULT 0,"
    " bg_color INTEGER NOT NULL DEFAULT 0,"
    " title_text_color INTEGER NOT NULL DEFAULT 0,"
    " body_text_color INTEGER NOT NULL DEFAULT 0,"
    " title_bold INTEGER NOT NULL DEFAULT 0,"
    " title_text_size REAL NOT NULL DEFAULT 14.0,"
    " body_text_size REAL NOT NULL DEFAULT 14.0,"
    " collapsed INTEGER NOT NULL DEFAULT 0,"
    " z_rank INTEGER NOT NULL DEFAULT 0,"
    " body BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS idx_notes_surface ON notes(surface_kind, surface_id);",

    // 7.
    "CREATE TABLE IF NOT EXISTS map_view_prefs ("
    " map_id TEXT PRIMARY KEY,"
    " decoupled INTEGER NOT NULL DEFAULT 0,"
    " timeline_asset_id TEXT NOT NULL DEFAULT '',"
    " timeline_column TEXT NOT NULL DEFAULT '',"
    " timeline_column_type INTEGER NOT NULL DEFAULT 0,"
    " timeline_value_from TEXT NOT NULL DEFAULT '',"
    " timeline_value_to TEXT NOT NULL DEFAULT '',"
    " timeline_interval_kind INTEGER NOT NULL DEFAULT 0,"
    " timeline_open INTEGER NOT NULL DEFAULT 0,"
    " timeline_number_step TEXT NOT NULL DEFAULT '',"
    " mc_offset_x REAL NOT NULL DEFAULT 0.0,"
    " mc_offset_y REAL NOT NULL DEFAULT 0.0);",

    // 8.
    "CREATE TABLE IF NOT EXISTS workspace_view_prefs ("
    " workspace_id TEXT PRIMARY KEY,"
    " offset_x REAL NOT NULL DEFAULT 0.0,"
    " offset_y REAL NOT NULL DEFAULT 0.0,"
    " scale REAL NOT NULL DEFAULT 1.0);",

    // 9. Collapsed connection slots of the node graph.
    "CREATE TABLE IF NOT EXISTS map_slot_collapses ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " slot INTEGER NOT NULL,"
    " anchor_x REAL NOT NULL DEFAULT 0.0,"
    " anchor_y REAL NOT NULL DEFAULT 0.0,"
    " PRIMARY KEY (map_id, slot));"
    "CREATE INDEX IF NOT EXISTS idx_map_slot_collapses ON map_slot_collapses(map_id);"
    "CREATE TABLE IF NOT EXISTS map_slot_collapse_members ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " slot INTEGER NOT NULL,"
    " member_map_id TEXT NOT NULL,"
    " sort_order INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (map_id, slot, member_map_id));"
    "CREATE INDEX IF NOT EXISTS idx_map_slot_collapse_members ON map_slot_collapse_members(map_id);",

    // 10.
    "CREATE TABLE IF NOT EXISTS keybindings ("
    " id INTEGER PRIMARY KEY,"
    " keycode INTEGER NOT NULL,"
    " mods INTEGER NOT NULL);",

    // 11.
    "CREATE TABLE IF NOT EXISTS app_identity ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " user_id TEXT NOT NULL,"
    " display_name TEXT NOT NULL DEFAULT '');",

    // 12. Legacy named values.
    "CREATE TABLE IF NOT EXISTS cell_values ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " kv_key TEXT NOT NULL,"
    " kv_value TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_cell_values_user_cell ON cell_values(user_id, row_hash, col_hash);"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_cell_values ON cell_values(user_id, row_hash, col_hash, kv_key);",

    // 13.
    "CREATE TABLE IF NOT EXISTS overlay_orphans ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " asset_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " col_name TEXT NOT NULL DEFAULT '',"
    " detail TEXT NOT NULL DEFAULT '',"
    " detected_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_overlay_orphans_asset ON overlay_orphans(user_id, asset_id);",

    // 14.
    "CREATE TABLE IF NOT EXISTS map_value_presets ("
    " user_id TEXT NOT NULL,"
    " map_id TEXT NOT NULL,"
    " kv_key TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " PRIMARY KEY (user_id, map_id, kv_key));",

    // 15.
    "CREATE TABLE IF NOT EXISTS map_display_value_keys ("
    " user_id TEXT NOT NULL,"
    " map_id TEXT NOT NULL,"
    " kv_key TEXT NOT NULL,"
    " PRIMARY KEY (user_id, map_id, kv_key));"
    "CREATE TABLE IF NOT EXISTS map_value_view_meta ("
    " user_id TEXT NOT NULL,"
    " map_id TEXT NOT NULL,"
    " display_keys_initialized INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (user_id, map_id));",

    // 16. Cell contents.
    "CREATE TABLE IF NOT EXISTS cell_contents ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " scope_id TEXT NOT NULL DEFAULT '',"
    " object_id TEXT NOT NULL DEFAULT '',"
    " kind INTEGER NOT NULL DEFAULT 0,"
    " value_name TEXT NOT NULL DEFAULT '',"
    " value_text TEXT NOT NULL DEFAULT '',"
    " file_id TEXT NOT NULL DEFAULT '',"
    " file_name TEXT NOT NULL DEFAULT '',"
    " file_size_bytes INTEGER NOT NULL DEFAULT 0,"
    " mime_type TEXT NOT NULL DEFAULT '',"
    " sort_order INTEGER NOT NULL DEFAULT 0,"
    " show_as_cell_text INTEGER NOT NULL DEFAULT 0,"
    " source_state_id TEXT NOT NULL DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_cell_contents_user_cell ON cell_contents(user_id, row_hash, col_hash);"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_cell_contents_named"
    " ON cell_contents(user_id, row_hash, col_hash, scope_id, object_id, value_name)"
    " WHERE value_name <> '';"
    "CREATE INDEX IF NOT EXISTS idx_cell_contents_shown ON cell_contents(user_id, row_hash, col_hash)"
    " WHERE show_as_cell_text <> 0;",

    // 17.
    "CREATE TABLE IF NOT EXISTS state_actions ("
    " state_id TEXT NOT NULL REFERENCES states(id) ON DELETE CASCADE,"
    " sort_order INTEGER NOT NULL,"
    " action_kind INTEGER NOT NULL DEFAULT 0,"
    " value_name TEXT NOT NULL DEFAULT '',"
    " value_text TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS idx_state_actions_state_id ON state_actions(state_id);",

    // 18.
    "CREATE TABLE IF NOT EXISTS cell_objects ("
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " scope_id TEXT NOT NULL DEFAULT '',"
    " label TEXT NOT NULL DEFAULT '',"
    " sort_order INTEGER NOT NULL DEFAULT 0,"
    " source_state_id TEXT NOT NULL DEFAULT '',"
    " from_template INTEGER NOT NULL DEFAULT 0,"
    " is_template_owner INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " updated_at TEXT NOT NULL DEFAULT " DB_NOW ");"
    "CREATE INDEX IF NOT EXISTS idx_cell_objects_user_cell ON cell_objects(user_id, row_hash, col_hash);",

    // 19.
    "CREATE TABLE IF NOT EXISTS map_object_presets ("
    " user_id TEXT NOT NULL,"
    " map_id TEXT NOT NULL,"
    " object_label TEXT NOT NULL,"
    " value_name TEXT NOT NULL DEFAULT '',"
    " value_kind INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT " DB_NOW ","
    " PRIMARY KEY (user_id, map_id, object_label, value_name));",

    // 20. Sorting by state and the state filter.
    "CREATE TABLE IF NOT EXISTS map_sort_states ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " axis INTEGER NOT NULL,"
    " state_id TEXT NOT NULL,"
    " sort_order INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_sort_states ON map_sort_states(map_id);"
    "CREATE TABLE IF NOT EXISTS map_state_filter_opts ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " include_other INTEGER NOT NULL DEFAULT 0,"
    " apply_rows INTEGER NOT NULL DEFAULT 0,"
    " apply_cols INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (map_id));"
    "CREATE TABLE IF NOT EXISTS map_state_filter_states ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " state_id TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_map_state_filter_states ON map_state_filter_states(map_id);",

    // 21.
    "CREATE TABLE IF NOT EXISTS panel_size_prefs ("
    " panel_name TEXT PRIMARY KEY,"
    " width REAL NOT NULL,"
    " height REAL NOT NULL);",

    // 22. States assigned to cells by hand.
    "CREATE TABLE IF NOT EXISTS cell_state_assignments ("
    " user_id TEXT NOT NULL,"
    " row_hash INTEGER NOT NULL,"
    " col_hash INTEGER NOT NULL,"
    " state_id TEXT NOT NULL REFERENCES states(id) ON DELETE CASCADE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_cell_state_assignments"
    " ON cell_state_assignments(user_id, row_hash, col_hash, state_id);"
    "CREATE INDEX IF NOT EXISTS idx_csa_state_id ON cell_state_assignments(state_id);",

    "",
};

// ---- DuckDB tables made beside the application database on every open.

static const char DB_DUCK_LABEL_STATE_SQL[] =
    "CREATE TABLE IF NOT EXISTS label_state_assignments ("
    " user_id VARCHAR,"
    " entity_type VARCHAR DEFAULT 'label',"
    " entity_key UBIGINT,"
    " state_id VARCHAR,"
    " modified_at TIMESTAMP DEFAULT current_timestamp,"
    " UNIQUE (user_id, entity_type, entity_key, state_id));"
    "CREATE INDEX IF NOT EXISTS idx_lsa_user_entity"
    " ON label_state_assignments(user_id, entity_type, entity_key);";

// One sequence orders every overlay edit of every data file.
static const char DB_DUCK_OVERLAY_SQL[] =
    "CREATE SEQUENCE IF NOT EXISTS overlay_seq START 1;"
    "CREATE TABLE IF NOT EXISTS overlay_added_cols ("
    " asset_id VARCHAR NOT NULL,"
    " col_name VARCHAR NOT NULL,"
    " row_key VARCHAR NOT NULL,"
    " value VARCHAR,"
    " seq UBIGINT NOT NULL DEFAULT nextval('overlay_seq'),"
    " ts TIMESTAMP NOT NULL DEFAULT current_timestamp);"
    "CREATE TABLE IF NOT EXISTS overlay_added_rows ("
    " asset_id VARCHAR NOT NULL,"
    " label_column VARCHAR,"
    " key_column VARCHAR,"
    " label_value VARCHAR,"
    " key_value VARCHAR,"
    " row_key VARCHAR NOT NULL,"
    " seq UBIGINT NOT NULL DEFAULT nextval('overlay_seq'),"
    " ts TIMESTAMP NOT NULL DEFAULT current_timestamp);"
    "CREATE TABLE IF NOT EXISTS overlay_value_overrides ("
    " asset_id VARCHAR NOT NULL,"
    " col_name VARCHAR NOT NULL,"
    " match_key VARCHAR NOT NULL,"
    " new_value VARCHAR,"
    " norm_match BOOLEAN NOT NULL DEFAULT FALSE,"
    " guard_col VARCHAR,"
    " guard_key VARCHAR,"
    " seq UBIGINT NOT NULL DEFAULT nextval('overlay_seq'),"
    " ts TIMESTAMP NOT NULL DEFAULT current_timestamp);"
    "CREATE TABLE IF NOT EXISTS overlay_tombstones ("
    " asset_id VARCHAR NOT NULL,"
    " col_name VARCHAR NOT NULL,"
    " match_key VARCHAR NOT NULL,"
    " norm_match BOOLEAN NOT NULL DEFAULT FALSE,"
    " stub_only BOOLEAN NOT NULL DEFAULT FALSE,"
    " opp_label_column VARCHAR,"
    " seq UBIGINT NOT NULL DEFAULT nextval('overlay_seq'),"
    " ts TIMESTAMP NOT NULL DEFAULT current_timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_overlay_added_cols ON overlay_added_cols(asset_id, col_name);"
    "CREATE INDEX IF NOT EXISTS idx_overlay_added_rows ON overlay_added_rows(asset_id, row_key);"
    "CREATE INDEX IF NOT EXISTS idx_overlay_overrides ON overlay_value_overrides(asset_id, col_name, match_key);"
    "CREATE INDEX IF NOT EXISTS idx_overlay_tombstones ON overlay_tombstones(asset_id, col_name, match_key);";

// What the start-up repairs of the dataset tables go by, kept in the analytics database so
// that they stay true to its tables whatever happens to the application database: each ingest
// in progress (its row is written before the ingest's transaction and removed by its commit),
// and the overlay generation each serve object was built from (written by the build's own
// transaction): the newest overlay seq of the dataset and its count of overlay rows.
static const char DB_DUCK_REPAIR_SQL[] =
    "CREATE TABLE IF NOT EXISTS ingest_journal ("
    " id VARCHAR NOT NULL,"
    " started_at TIMESTAMP NOT NULL DEFAULT current_timestamp);"
    "CREATE TABLE IF NOT EXISTS dataset_builds ("
    " asset_id VARCHAR NOT NULL,"
    " overlay_seq UBIGINT NOT NULL,"
    " overlay_rows UBIGINT NOT NULL);";

// ============================================================================================
// Runner
// ============================================================================================

// -1 when the statement does not prepare, -6 when the row is missing. The stored value is
// read whole: cut to 32 bits, a damaged one could pass for a version of the chain and have
// its steps rewrite a file they were never meant for.
static int db__read_schema_version(Db* db, int64_t* out_version)
{
    // Reads the one row the table can hold, as its CHECK allows no id but 1. `out_version` is
    // written only on success, and the statement is finalized on all paths, since an open one
    // would keep its hold on the connection.
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT version FROM schema_version WHERE id = 1;", -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_read_schema_version: prepare failed: %s\n", sqlite3_errmsg(conn));
        // A failed prepare leaves the statement null, and sqlite3_finalize accepts null, so the
        // call needs no test.
        sqlite3_finalize(stmt);
        return -1;
    }
    int rc = sqlite3_step(stmt);
    // Any result but a row lands here, an error while stepping as well as an empty table; the
    // printed rc tells the two apart.
    if (rc != SQLITE_ROW) {
        fprintf(stderr, "db_read_schema_version: row missing (rc=%d)\n", rc);
        sqlite3_finalize(stmt);
        return -6;
    }
    *out_version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return 0;
}

// Returns 0 once the file is at the target version, -1 when a base text fails, -6 when the version
// row is missing, -7 when the walk ends at another version, and otherwise the code of the hook or
// step that failed. The order is fixed: the steps count on the tables of the base schema and on
// the DuckDB tables being there, and the version can be read only after the base schema has made
// its table.
int db_migrate(Db* db, const DbSchema* schema)
{
    // The checks come before the first statement, so a wrongly filled schema stops the program
    // with the database still untouched.
    OS_CHECK(db_fatal, db, "db_migrate: db is NULL");
    OS_CHECK(db_fatal, schema, "db_migrate: schema is NULL");
    OS_CHECK(db_fatal, schema->seed, "db_migrate: seed is NULL");
    OS_CHECK(db_fatal, schema->target_version > 0, "db_migrate: target_version <= 0");
    OS_CHECK(db_fatal, schema->version_label, "db_migrate: version_label is NULL");
    OS_CHECK(db_fatal, schema->migrations || schema->migration_count == 0, "db_migrate: migrations NULL with n > 0");
    // Looked at up front for the whole list, so that a missing function is not found halfway
    // through the walk, with some steps already written.
    for (int i = 0; i < schema->migration_count; i++) {
        OS_CHECK(db_fatal, schema->migrations[i].fn, "db_migrate: migration fn is NULL");
    }

    // 1. What is missing, in its current shape. No transaction around the run: each step is
    // atomic by itself where it needs to be, so a stopped run resumes from the last step.
    for (int i = 0; schema->seed[i] && schema->seed[i][0]; i++) {
        // The list ends at a null pointer or an empty text, whichever comes first, so an empty
        // entry in the middle would hide the texts behind it.
        if (db_sqlite_exec(db, schema->seed[i]) != 0) return -1;
    }
    // 2.
    if (schema->after_seed) {
        // Runs on every open and before the version is known. The steps to 39 and 52 use the
        // analytics database, so it has to be set up by then.
        int rc = schema->after_seed(db);
        if (rc != 0) return rc;
    }
    // 3.
    int64_t version = 0;
    // A new file got its row from the base schema moments ago, with version 66, and no step starts
    // there. An older file kept its own row, because that insert ignores a second row with id 1.
    int rc = db__read_schema_version(db, &version);
    if (rc != 0) return rc;
    // 4. One walk: each step writes its version; the running value follows without a reread.
    for (int i = 0; i < schema->migration_count; i++) {
        const DbMigration* m = &schema->migrations[i];
        // The walk goes through the list once, so the entries must stand in ascending order. A
        // file at 64 passes over 35 to 63, runs the step from 64, is then at 65 and runs the last
        // one. A version below 35 or above 65 matches nothing.
        if (m->from_version != version) continue;
        rc = m->fn(db);
        // Steps done before the failure keep their version in the file, so the next open continues
        // at the one that failed.
        if (rc != 0) return rc;
        version = m->from_version + 1;
    }
    // 5-6.
    if (version == schema->target_version) return 0;
    // The cast to long long matches %lld whatever type int64_t is. The version is printed in full
    // width, so a damaged value shows as it is stored.
    fprintf(stderr,
            "db_migrate: refusing to open database at '%s': schema_version.version = %lld, expected %d (%s).\n"
            "  Delete the data dir to start fresh.\n",
            db->data_dir, (long long)version, schema->target_version, schema->version_label);
    return -7;
}

// Runs one text, which may hold several statements separated by semicolons, and drops the result,
// as callers want to know only whether it worked. `label` names the text in the error line.
int db_apply_schema_duckdb_exec(Db* db, const char* sql, const char* label)
{
    duckdb_connection conn = db_duckdb_conn(db);
    OS_CHECK(db_fatal, conn, "db_apply_schema_duckdb_exec: duckdb is NULL");
    OS_CHECK(db_fatal, sql, "db_apply_schema_duckdb_exec: sql is NULL");
    OS_CHECK(db_fatal, label, "db_apply_schema_duckdb_exec: label is NULL");
    duckdb_result res;
    if (duckdb_query(conn, sql, &res) != DuckDBSuccess) {
        // The error text belongs to the result, so it is printed before the result is destroyed.
        // It can be null, which %s must not get.
        const char* e = duckdb_result_error(&res);
        fprintf(stderr, "db_apply_schema: %s failed: %s\n", label, e ? e : "(no error message)");
        // DuckDB wants the result destroyed after a failed query too; without this each failure
        // would leak it.
        duckdb_destroy_result(&res);
        return -1;
    }
    duckdb_destroy_result(&res);
    return 0;
}

// The hook db_migrate calls between the base schema and the version check. Its three texts create
// just what is missing, so running them on every open changes nothing in a database that has them.
// They have no version of their own: an existing table with an older shape is left as it stands.
int db_apply_schema_after_seed(Db* db)
{
    OS_CHECK(db_fatal, db, "db_apply_schema_after_seed: db is NULL");
    OS_CHECK(db_fatal, db_duckdb_conn(db), "db_apply_schema_after_seed: duckdb is NULL");
    // The first failure ends the hook, and db_migrate then returns -1 before it reads the version
    // or runs a step.
    if (db_apply_schema_duckdb_exec(db, DB_DUCK_LABEL_STATE_SQL, "label_state_assignments") != 0) return -1;
    if (db_apply_schema_duckdb_exec(db, DB_DUCK_OVERLAY_SQL, "overlay tables") != 0) return -1;
    if (db_apply_schema_duckdb_exec(db, DB_DUCK_REPAIR_SQL, "repair records") != 0) return -1;
    return 0;
}

// ============================================================================================
// Steps. Each step is described as data: operations outside any transaction (`pre`), then
// its operations (`ops`) and the version update, inside one transaction when `tx` is set.
// A transactional step is all or nothing; a simple one only adds what is still missing, so
// one interrupted before it wrote its version simply runs again on the next open.
// ============================================================================================

enum DbStepOpKind : uint8_t {
    // Must stay 0. The table leaves unused places of `pre` and `ops` out of its initializers, C++
    // fills them with zeros, and so the first unused place reads as the end of the list.
    DB_OP_END = 0,
    // Reuses a numbered text of the base schema, so a table added by a step is spelled once. As
    // that text always holds the current shape, a file passing an early step gets the table with
    // later columns already in it.
    DB_OP_SEED,       // base text `seed`
    DB_OP_SQL,        // `a`: one or more statements
    DB_OP_DUCK,       // `a` on the analytics database, `b` its label
    // The definition repeats the column name in front, as in "kind INTEGER NOT NULL DEFAULT 0" for
    // column `kind`.
    DB_OP_ADD,        // add column `b` to table `a` with definition `c`; `msg` if still missing
    DB_OP_DROP,       // drop column `b` of table `a` where present
    // The second case occurs when the base schema made the table and an earlier step then added
    // the old column to it.
    DB_OP_RENAME,     // rename column `b` of table `a` to `c` where present (drop it when `c` exists)
    DB_OP_FN,         // a step of its own
};

// One flat record for all kinds: `kind` decides which of the other fields mean something, and the
// helpers below set the rest to 0 or null. The helpers fill it by position, so a field added in
// the middle has to be added in each of them.
struct DbStepOp {
    DbStepOpKind kind;
    // Counts from 1, like the numbers in the comments of DB_SCHEMA_SEED; db__run_op subtracts 1
    // for the index.
    int seed;
    const char* a;
    const char* b;
    const char* c;
    // Null leaves out the second look at the column. With a text, a column still missing after the
    // add ends the process.
    const char* msg;
    int (*fn)(Db* db);
};

// One row per version. db__run_step runs `pre`, then `ops`, then writes `to_version`; the version
// a step starts from is not held here but follows from its place in DB_STEPS.
struct DbStep {
    const char* name;
    int32_t to_version;
    // Set for steps that move, rename or delete data, where half the work would be wrong the
    // second time. Steps with 0 must stand being run again from the start.
    uint8_t tx;
    // A rollback does not undo these, and after a failed transaction they run again on the next
    // open. So they have to be repeatable: the table uses create-if-missing texts, an add of a
    // column if absent and drops of what is there.
    DbStepOp pre[DB_STEP_PRE_MAX];
    // Run in the order given, which matters where an index names a column that the operation
    // before it adds.
    DbStepOp ops[DB_STEP_OPS_MAX];
};

// This and the helpers after it return a filled operation, so that a row of the table reads like a
// list of calls. Being constexpr, they let the table be built at compile time, with no code to run
// at start-up.
static constexpr DbStepOp db__seed(int n) { return {DB_OP_SEED, n, nullptr, nullptr, nullptr, nullptr, nullptr}; }
static constexpr DbStepOp db__sql(const char* sql) { return {DB_OP_SQL, 0, sql, nullptr, nullptr, nullptr, nullptr}; }
// Goes to the analytics database, which the SQLite transaction of a step does not cover; the one
// use stands in a `pre` list for that reason.
static constexpr DbStepOp db__duck(const char* sql, const char* label)
{
    return {DB_OP_DUCK, 0, sql, label, nullptr, nullptr, nullptr};
}
// `msg` is left out by the steps that take the helper's success as enough, and given by those
// where the operations after it or the tables they serve need the column.
static constexpr DbStepOp db__add(const char* table, const char* column, const char* def, const char* msg = nullptr)
{
    return {DB_OP_ADD, 0, table, column, def, msg, nullptr};
}
static constexpr DbStepOp db__drop(const char* table, const char* column)
{
    return {DB_OP_DROP, 0, table, column, nullptr, nullptr, nullptr};
}
static constexpr DbStepOp db__rename(const char* table, const char* from, const char* to)
{
    return {DB_OP_RENAME, 0, table, from, to, nullptr, nullptr};
}
// For work that needs a query or a decision first. The function must return 0 on success; any
// other value fails the step.
static constexpr DbStepOp db__fn(int (*fn)(Db*)) { return {DB_OP_FN, 0, nullptr, nullptr, nullptr, nullptr, fn}; }

// For states that a retry cannot mend: a null database, a statement too long for its buffer, a
// column missing right after it was made. Failures of the database itself are returned as -1
// instead.
[[noreturn]] static void db__die(const char* step, const char* what, int line)
{
    char msg[DB_MSG_CAP];
    snprintf(msg, sizeof msg, "%s: %s", step, what);
    // `line` is the place of the caller, passed in because __LINE__ in here would name this line
    // for all of them.
    db_fatal(msg, line, step);
    // Keeps the promise of [[noreturn]] should db_fatal come back; returning from such a function
    // is undefined behaviour.
    abort();
}

// Carries out a single operation. 0 means done or nothing to do, so a column that is already added
// or already gone counts as success; that is what lets an interrupted step run again. Statements
// go through db_sqlite_exec on the open connection and so fall into the transaction db__run_step
// may have begun.
static int db__run_op(Db* db, const DbStep* step, const DbStepOp* op)
{
    char sql[DB_STEP_SQL_CAP];
    uint8_t exists = 0;
    switch (op->kind) {
    case DB_OP_END:
        return 0;
    case DB_OP_SEED:
        // Number 12 is the twelfth text, at index 11. There is no range check, so the number in
        // the table must be between 1 and the count of texts.
        return db_sqlite_exec(db, DB_SCHEMA_SEED[op->seed - 1]);
    case DB_OP_SQL:
        return db_sqlite_exec(db, op->a);
    case DB_OP_DUCK:
        return db_apply_schema_duckdb_exec(db, op->a, op->b);
    case DB_OP_FN:
        return op->fn(db);
    case DB_OP_ADD:
        // The column is often there already: the base schema creates a missing table in its
        // current shape before any step runs, and a simple step may have been stopped after adding
        // it.
        if (db_sqlite_add_column_if_absent(db, op->a, op->b, op->c) != 0) return -1;
        if (op->msg) {
            // Asks the database again instead of going by the result of the add, since the
            // operations that follow name this column.
            if (db_sqlite_column_exists(op->a, op->b, &exists) != 0) return -1;
            if (!exists) db__die(step->name, op->msg, __LINE__);
        }
        return 0;
    case DB_OP_DROP: {
        if (db_sqlite_column_exists(op->a, op->b, &exists) != 0) return -1;
        // A table just made by the base schema does not have the old column, so there is nothing
        // to remove and the step goes on.
        if (!exists) return 0;
        int n = snprintf(sql, sizeof sql, "ALTER TABLE %s DROP COLUMN %s;", op->a, op->b);
        // snprintf returns the length the whole text would have had, so a value of 128 or more
        // means it was cut. A cut statement could name another column, so it is not run.
        if (n < 0 || n >= (int)sizeof sql) db__die(step->name, "drop sql truncated", __LINE__);
        return db_sqlite_exec(db, sql);
    }
    case DB_OP_RENAME: {
        if (db_sqlite_column_exists(op->a, op->b, &exists) != 0) return -1;
        // Without the old column there is nothing to carry over, be it that the rename is done or
        // that the table never had it.
        if (!exists) return 0;
        // A table the base schema made in its current shape already has the new column,
        // and an earlier step added the old one beside it: the old one only goes.
        uint8_t target = 0;
        if (db_sqlite_column_exists(op->a, op->c, &target) != 0) return -1;
        // An example is map_label_shifts made new by the base schema in a file at 54: it has
        // order_key from the start, the step to 55 adds anchor_hash, and the step to 57 finds
        // both. A rename would then fail on the duplicate name, so the old column is dropped. In a
        // table without order_key the rename keeps the values.
        int n = target ? snprintf(sql, sizeof sql, "ALTER TABLE %s DROP COLUMN %s;", op->a, op->b)
                       : snprintf(sql, sizeof sql, "ALTER TABLE %s RENAME COLUMN %s TO %s;", op->a, op->b, op->c);
        if (n < 0 || n >= (int)sizeof sql) db__die(step->name, target ? "drop sql truncated" : "rename sql truncated", __LINE__);
        return db_sqlite_exec(db, sql);
    }
    }
    // Reached for a kind that has no case above, which makes the step fail instead of passing as
    // done.
    return -1;
}

// Runs a list from front to back until the end marker or `cap`, whichever comes first, so a full
// list needs no marker. An empty list succeeds at once. The first failure stops it; undoing what
// was done before is up to the caller.
static int db__run_ops(Db* db, const DbStep* step, const DbStepOp* ops, int cap)
{
    for (int i = 0; i < cap && ops[i].kind != DB_OP_END; i++) {
        // All failures come out as -1, whatever the operation returned, so db_migrate sees just
        // that from a failing step.
        if (db__run_op(db, step, &ops[i]) != 0) return -1;
    }
    return 0;
}

// Updates the single row and does not create it; db__read_schema_version has found it there before
// any step runs. Inside a transaction the new number becomes visible together with the changes of
// the step.
static int db__write_version(Db* db, int version)
{
    char sql[DB_VERSION_SQL_CAP];
    snprintf(sql, sizeof sql, "UPDATE schema_version SET version = %d WHERE id = 1;", version);
    return db_sqlite_exec(db, sql);
}

// The one routine behind all db_migrate_vX_to_vY functions. It runs `pre` outside any transaction,
// then the operations and the version update, in a transaction if the step asks for one. Returns 0
// or -1; after -1 the version row still holds the old number, so the step is tried again on the
// next open.
static int db__run_step(Db* db, const DbStep* step)
{
    if (!db) db__die(step->name, "db is NULL", __LINE__);
    // Comes before db_tx_begin, so these changes stay even when the transaction below is rolled
    // back.
    if (db__run_ops(db, step, step->pre, DB_STEP_PRE_MAX) != 0) return -1;
    if (!step->tx) {
        if (db__run_ops(db, step, step->ops, DB_STEP_OPS_MAX) != 0) return -1;
        // Last on purpose: a stop before this line leaves the old version, and the operations,
        // which skip what is present, run once more. Written first, it would mark unfinished work
        // as done.
        return db__write_version(db, step->to_version);
    }
    if (db_tx_begin(db) != 0) return -1;
    // The conditions run from left to right and stop at the first failure, so the version is
    // written only after all operations, and the commit comes only after the version.
    if (db__run_ops(db, step, step->ops, DB_STEP_OPS_MAX) != 0 || db__write_version(db, step->to_version) != 0 ||
        db_tx_commit(db) != 0) {
        // Also needed when the commit itself fails, since SQLite can then leave the transaction
        // open and a later begin on the connection would be refused.
        db_tx_rollback(db);
        return -1;
    }
    return 0;
}

// ---- Steps of their own.

static const char* db__column_text(sqlite3_stmt* stmt, int col)
{
    // SQLite gives a null pointer for an SQL NULL; it becomes an empty text so callers can compare
    // and print it. The pointer belongs to the statement and holds until its next step, reset or
    // finalize.
    const unsigned char* t = sqlite3_column_text(stmt, col);
    return t ? (const char*)t : "";
}

// An authored map over one data file shows the column that holds values along the axis the
// user authored; files from before the column existed get it from their data.
static int db__backfill_authored_axis(Db* db)
{
    // Works in two passes: the first reads the maps in question and decides an axis for each, the
    // second writes the decisions. The counts come from the data behind the map, not from the maps
    // table, which is why plain SQL in the step table would not do.
    sqlite3* conn = db_sqlite_conn(db);
    sqlite3_stmt* stmt = nullptr;
    // Takes authored maps whose rows and columns come from different columns of the same data file
    // and whose axis is still 0. A map already repaired no longer matches, so a second run leaves
    // it alone.
    if (sqlite3_prepare_v2(conn,
                           "SELECT id, row_asset_id, row_name, col_name FROM maps WHERE is_empty_authored = 1"
                           " AND row_asset_id = col_asset_id AND row_name <> col_name AND authored_axis = 0;",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        fprintf(stderr, "db_backfill_authored_axis: prepare failed: %s\n", sqlite3_errmsg(conn));
        sqlite3_finalize(stmt);
        return -1;
    }
    // Collects the results so that the maps table is not updated while the SELECT is still walking
    // over it.
    struct {
        char id[DB_BACKFILL_ID_CAP];
        int axis;
    } found[DB_BACKFILL_MAPS_MAX];
    int count = 0;
    // Ends at the last row and on an error alike; what was found up to then is still written.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const char* id = db__column_text(stmt, 0);
        const char* asset = db__column_text(stmt, 1);
        const char* row_name = db__column_text(stmt, 2);
        const char* col_name = db__column_text(stmt, 3);
        // Two empty asset ids are equal too and so pass the SELECT; without a file or a column
        // name there is nothing to count.
        if (!id[0] || !asset[0] || !row_name[0] || !col_name[0]) continue;
        int64_t rows = mixed_map_ingested_value_count(db, asset, row_name);
        int64_t cols = mixed_map_ingested_value_count(db, asset, col_name);
        // A negative count is no count, and treating it as one could pick the wrong axis, so the
        // map keeps 0.
        if (rows < 0 || cols < 0) continue;
        // The axis is set when exactly one of the two columns holds values. 0 row and 12 column
        // values give 1; 7 row and 0 column values give 2. With values in both or in neither the
        // data does not decide, and the map is passed over with 0.
        int axis = (rows == 0 && cols > 0) ? 1 : (cols == 0 && rows > 0) ? 2 : 0;
        if (!axis) continue;
        // Copied because `id` points into the statement and is gone after the next step.
        snprintf(found[count].id, sizeof found[count].id, "%s", id);
        found[count].axis = axis;
        count++;
        // Tested right after the increment, so the next write cannot go past the end of `found`:
        // at 512 entries the last index used is 511.
        if (count == DB_BACKFILL_MAPS_MAX) {
            fprintf(stderr, "db_backfill_authored_axis: hit %d-map cap; remainder repaired lazily at open\n",
                    DB_BACKFILL_MAPS_MAX);
            break;
        }
    }
    sqlite3_finalize(stmt);

    // Starts as null so that the finalize below also fits the two cases where nothing was
    // prepared: no maps found, or a prepare that failed.
    sqlite3_stmt* upd = nullptr;
    if (count > 0 &&
        sqlite3_prepare_v2(conn, "UPDATE maps SET authored_axis = ?1 WHERE id = ?2;", -1, &upd, nullptr) == SQLITE_OK) {
        for (int i = 0; i < count; i++) {
            // SQLite refuses to bind to a statement that has been stepped and not reset. On the
            // first round there is nothing to reset and the call does nothing.
            sqlite3_reset(upd);
            sqlite3_bind_int(upd, 1, found[i].axis);
            // SQLITE_STATIC tells SQLite not to copy the text. That holds here because `found`
            // outlives the statement, which is finalized before the function returns.
            sqlite3_bind_text(upd, 2, found[i].id, -1, SQLITE_STATIC);
            sqlite3_step(upd);
        }
    }
    sqlite3_finalize(upd);
    // 0 even if an update did not go through: the repair is not a condition for opening the file,
    // and a map it missed keeps axis 0. Only a SELECT that cannot be prepared fails the step.
    return 0;
}

// Free positions gained the object they belong to; an old table is rebuilt around it.
static int db__rebuild_decoupled_positions(Db* db)
{
    // SQLite cannot add a column to an existing primary key, so the table is made anew under
    // another name, filled and put in place of the old one. It runs in the transaction of the step
    // to version 50, so a stop in the middle brings the old table back.
    uint8_t exists = 0;
    if (db_sqlite_column_exists("map_decoupled_positions", "object_id", &exists) != 0) return -1;
    // True for a table that the base schema has just created, as its shape already includes
    // object_id.
    if (exists) return 0;
    // The order counts. The rows are copied before the old table goes, and the old table goes
    // before the new one takes its name. The index comes last: dropping the table drops its index,
    // whereas earlier the same name would still be in use and IF NOT EXISTS would skip it.
    // object_id is missing from the column list, so the old rows get its default.
    if (db_sqlite_exec(db,
                       "CREATE TABLE map_decoupled_positions_new " DB_DECOUPLED_POSITIONS_SHAPE
                       "INSERT INTO map_decoupled_positions_new (map_id,row_hash,col_hash,col_idx,row_idx,frac_x,frac_y)"
                       " SELECT map_id,row_hash,col_hash,col_idx,row_idx,frac_x,frac_y FROM map_decoupled_positions;"
                       "DROP TABLE map_decoupled_positions;"
                       "ALTER TABLE map_decoupled_positions_new RENAME TO map_decoupled_positions;"
                       "CREATE INDEX IF NOT EXISTS idx_map_decoupled_positions ON map_decoupled_positions(map_id);") != 0) {
        return -1;
    }
    // `exists` was 0 above and is read afresh, so a rebuild that reported success without
    // producing the column ends the process before the version is written.
    if (db_sqlite_column_exists("map_decoupled_positions", "object_id", &exists) != 0) return -1;
    if (!exists) db__die("db_migrate_v49_to_v50", "object_id missing post-rebuild", __LINE__);
    return 0;
}

// An older version left a column literally named INTEGER in map_headings.
static int db__drop_integer_heading_column(Db* db)
{
    // Has its own function because the general drop writes column names without quotes, and this
    // name is also the name of a type. Where the column is absent it succeeds, which it must, as
    // it stands in a `pre` list and can run again.
    uint8_t exists = 0;
    if (db_sqlite_column_exists("map_headings", "INTEGER", &exists) != 0) return -1;
    if (!exists) return 0;
    // The double quotes make SQLite read the word as an identifier.
    return db_sqlite_exec(db, "ALTER TABLE map_headings DROP COLUMN \"INTEGER\";");
}

// ---- The step table.

#define DB_ADD_INT0(col) col " INTEGER NOT NULL DEFAULT 0"

// Gathers three older tables into cell_contents: named values and notes as kind 0, attachments as
// kind 3 with their id reused as file id. A value is shown in its cell if the same user displays
// its key in any map. Attachments have no update time, so the creation time serves for both. Rows
// keep their ids, and OR IGNORE passes over one whose id or unique name is already taken. The old
// tables are left in place.
static const char DB_SQL_COPY_LEGACY_CONTENTS[] =
    "INSERT OR IGNORE INTO cell_contents  (id, user_id, row_hash, col_hash, kind, value_name, value_text,"
    "   show_as_cell_text, created_at, updated_at)  SELECT cv.id, cv.user_id, cv.row_hash, cv.col_hash, 0,"
    " cv.kv_key, cv.kv_value,   CASE WHEN EXISTS (SELECT 1 FROM map_display_value_keys d"
    "                      WHERE d.user_id = cv.user_id AND d.kv_key = cv.kv_key)        THEN 1 ELSE 0 END,"
    "   cv.created_at, cv.updated_at  FROM cell_values cv;"
    "INSERT OR IGNORE INTO cell_contents  (id, user_id, row_hash, col_hash, kind, value_name, value_text,"
    " created_at, updated_at)  SELECT id, user_id, row_hash, col_hash, 0, '', content, created_at, updated_at"
    "  FROM cell_notes;"
    "INSERT OR IGNORE INTO cell_contents  (id, user_id, row_hash, col_hash, kind, value_name, file_id, file_name,"
    "   file_size_bytes, mime_type, created_at, updated_at)  SELECT id, user_id, row_hash, col_hash, 3, '', id,"
    " filename,   file_size_bytes, mime_type, created_at, created_at  FROM cell_attachments;";

// Unnamed text contents of each user's cell become "Note 1", "Note 2", ... in creation order.
// A cell whose legacy values already hold such a name keeps that one content unnamed: names
// are unique per cell, and a clash must not stop every later start at this step.
static const char DB_SQL_NAME_NOTES[] =
    "UPDATE OR IGNORE cell_contents AS c SET value_name = 'Note ' || n.rn,     updated_at = strftime('%Y-%m-%dT%H:%M:%fZ',"
    " 'now') FROM (  SELECT id, ROW_NUMBER() OVER (    PARTITION BY user_id, row_hash, col_hash ORDER BY"
    " created_at, id) AS rn  FROM cell_contents WHERE kind = 0 AND value_name = '') AS n WHERE c.id = n.id;";

// The old index is dropped first, since IF NOT EXISTS goes by the name alone and would keep its
// old columns. The condition leaves unnamed contents out, so a cell can hold several of them.
// scope_id must exist by now; the operation before it in the step adds it.
static const char DB_SQL_NAMED_INDEX_V46[] =
    "DROP INDEX IF EXISTS uq_cell_contents_named;CREATE UNIQUE INDEX IF NOT EXISTS uq_cell_contents_named"
    "    ON cell_contents(user_id, row_hash, col_hash, scope_id, value_name)    WHERE value_name <> '';";

// Adds object_id to the unique key: two objects in the same cell and scope may now each hold a
// value of the same name, while a repeated name within one object is still refused. It follows the
// operation that adds the column.
static const char DB_SQL_NAMED_INDEX_V48[] =
    "DROP INDEX IF EXISTS uq_cell_contents_named;CREATE UNIQUE INDEX IF NOT EXISTS uq_cell_contents_named"
    "    ON cell_contents(user_id, row_hash, col_hash, scope_id, object_id, value_name)    WHERE value_name <> '';";

// Sort type 4 sorted by the removed groups.
static const char DB_SQL_DROP_GROUP_SORTS[] =
    "DELETE FROM map_heading_sorts WHERE sort_type = 4;UPDATE maps SET row_sort_type = 0 WHERE row_sort_type = 4;"
    "UPDATE maps SET col_sort_type = 0 WHERE col_sort_type = 4;";

// IF EXISTS lets the step pass in a file where some of these tables were not made. It is the last
// operation of its step, after the columns and sorts that referred to groups are gone.
static const char DB_SQL_DROP_GROUP_TABLES[] =
    "DROP TABLE IF EXISTS map_group_filter_attrs;DROP TABLE IF EXISTS group_attributes;DROP TABLE IF EXISTS groups;";

// A table that lives just within the chain: the step to 58 creates it, the one to 59 renames
// has_index and idx, and the one to 60 drops it. It is therefore not part of the base schema, and
// the old column names must stay, as the rename looks for them.
static const char DB_SQL_CREATE_HEADING_EDITS[] =
    "CREATE TABLE IF NOT EXISTS map_heading_edits ("
    " map_id TEXT NOT NULL REFERENCES maps(id) ON DELETE CASCADE,"
    " axis INTEGER NOT NULL,"
    " band_key INTEGER NOT NULL DEFAULT 0,"
    " has_label INTEGER NOT NULL DEFAULT 0,"
    " label TEXT NOT NULL DEFAULT '',"
    " has_color INTEGER NOT NULL DEFAULT 0,"
    " color INTEGER NOT NULL DEFAULT 0,"
    " has_bold INTEGER NOT NULL DEFAULT 0,"
    " bold INTEGER NOT NULL DEFAULT 0,"
    " has_index INTEGER NOT NULL DEFAULT 0,"
    " idx INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_map_heading_edits ON map_heading_edits(map_id);";

// k = headings of the same map and axis before this one in (idx, rowid) order; the key is
// (idx - k) * 2^30 - 2^29 + k, so keys keep the old order and leave room between labels.
static const char DB_SQL_HEADING_ORDER_KEYS[] =
    "UPDATE map_headings SET order_key =   (idx - (SELECT COUNT(*) FROM map_headings h2"
    "          WHERE h2.map_id = map_headings.map_id            AND h2.axis   = map_headings.axis"
    "            AND (h2.idx < map_headings.idx                 OR (h2.idx = map_headings.idx"
    "                     AND h2.rowid < map_headings.rowid))))  * 1073741824 - 536870912"
    "  + (SELECT COUNT(*) FROM map_headings h2     WHERE h2.map_id = map_headings.map_id"
    "       AND h2.axis   = map_headings.axis       AND (h2.idx < map_headings.idx"
    "            OR (h2.idx = map_headings.idx                AND h2.rowid < map_headings.rowid)))"
    " WHERE order_key = 0;";

// Hand-assigned cell states belong to the owner of the map's workspace, once per cell and
// state; assignments of deleted states are dropped.
static const char DB_SQL_MOVE_CELL_STATES[] =
    "INSERT INTO cell_state_assignments  (user_id, row_hash, col_hash, state_id) SELECT DISTINCT"
    " w.owner_user_id, a.row_hash, a.col_hash, a.state_id   FROM map_state_assignments a"
    "   JOIN maps       m ON m.id = a.map_id   JOIN workspaces w ON w.id = m.workspace_id"
    "  WHERE EXISTS (SELECT 1 FROM states s WHERE s.id = a.state_id) ON CONFLICT DO NOTHING;"
    "DROP TABLE IF EXISTS map_state_assignments;";

// The place of a row is its starting version minus 35, so rows may only be appended, in order and
// without gaps. The third value is `tx`, followed by the `pre` and `ops` lists. The step to 64 has
// no operations and just moves the version on. A new step also needs its DB_STEP_FN line, an entry
// in DB_MIGRATIONS, and a matching count and target version; the version inserted by base text 5
// has to follow too, or new files would start behind.
static const DbStep DB_STEPS[DB_MIGRATION_COUNT] = {
    {"db_migrate_v35_to_v36", 36, 0, {}, {db__add("maps", "is_empty_authored", DB_ADD_INT0("is_empty_authored"))}},
    {"db_migrate_v36_to_v37", 37, 0, {}, {db__seed(12)}},
    {"db_migrate_v37_to_v38", 38, 0, {}, {db__add("maps", "show_cell_values", DB_ADD_INT0("show_cell_values"))}},
    {"db_migrate_v38_to_v39", 39, 0, {},
     {db__add("maps", "authored_axis", DB_ADD_INT0("authored_axis")), db__fn(db__backfill_authored_axis)}},
    {"db_migrate_v39_to_v40", 40, 0, {}, {db__seed(13)}},
    {"db_migrate_v40_to_v41", 41, 0, {}, {db__seed(14)}},
    {"db_migrate_v41_to_v42", 42, 0, {}, {db__seed(15)}},
    {"db_migrate_v42_to_v43", 43, 1, {db__seed(16)}, {db__sql(DB_SQL_COPY_LEGACY_CONTENTS)}},
    {"db_migrate_v43_to_v44", 44, 1, {}, {db__sql(DB_SQL_NAME_NOTES)}},
    {"db_migrate_v44_to_v45", 45, 1, {},
     {db__seed(17), db__add("cell_contents", "source_state_id", "source_state_id TEXT NOT NULL DEFAULT ''",
                            "source_state_id missing post-add")}},
    {"db_migrate_v45_to_v46", 46, 1, {},
     {db__add("cell_contents", "scope_id", "scope_id TEXT NOT NULL DEFAULT ''", "scope_id missing post-add"),
      db__sql(DB_SQL_NAMED_INDEX_V46)}},
    {"db_migrate_v46_to_v47", 47, 1, {},
     {db__add("assets", "kind", DB_ADD_INT0("kind"), "assets.kind missing post-add"),
      db__add("maps", "value_asset_id", "value_asset_id TEXT NOT NULL DEFAULT ''", "maps.value_asset_id missing post-add")}},
    {"db_migrate_v47_to_v48", 48, 1, {},
     {db__add("cell_contents", "object_id", "object_id TEXT NOT NULL DEFAULT ''", "object_id missing post-add"),
      db__sql(DB_SQL_NAMED_INDEX_V48), db__seed(18)}},
    {"db_migrate_v48_to_v49", 49, 1, {}, {db__seed(19)}},
    {"db_migrate_v49_to_v50", 50, 1, {}, {db__fn(db__rebuild_decoupled_positions)}},
    {"db_migrate_v50_to_v51", 51, 1, {}, {db__sql("DROP TABLE IF EXISTS map_disabled_cells;")}},
    {"db_migrate_v51_to_v52", 52, 1, {db__duck("DROP TABLE IF EXISTS group_assignments;", "drop group_assignments")},
     {db__seed(20), db__sql(DB_SQL_DROP_GROUP_SORTS), db__drop("maps", "row_sort_group_id"),
      db__drop("maps", "col_sort_group_id"), db__drop("maps", "group_filter_group_id"),
      db__drop("maps", "group_filter_include_other"), db__drop("maps", "group_filter_apply_rows"),
      db__drop("maps", "group_filter_apply_cols"), db__drop("map_heading_sorts", "group_id"),
      db__sql(DB_SQL_DROP_GROUP_TABLES)}},
    {"db_migrate_v52_to_v53", 53, 1, {}, {db__seed(21)}},
    {"db_migrate_v53_to_v54", 54, 0, {},
     {db__add("maps", "legend_count_mode_coupled", DB_ADD_INT0("legend_count_mode_coupled")),
      db__add("maps", "legend_count_mode_decoupled", DB_ADD_INT0("legend_count_mode_decoupled")),
      db__add("maps", "comp_legend_count_mode_coupled", DB_ADD_INT0("comp_legend_count_mode_coupled")),
      db__add("maps", "comp_legend_count_mode_decoupled", DB_ADD_INT0("comp_legend_count_mode_decoupled"))}},
    {"db_migrate_v54_to_v55", 55, 0, {},
     {db__add("map_label_shifts", "anchor_hash", DB_ADD_INT0("anchor_hash")),
      db__add("map_label_shifts", "anchor_kind", DB_ADD_INT0("anchor_kind"))}},
    {"db_migrate_v55_to_v56", 56, 1, {},
     {db__drop("map_label_shifts", "original_idx"), db__drop("map_label_shifts", "target_idx")}},
    {"db_migrate_v56_to_v57", 57, 1, {},
     {db__rename("map_label_shifts", "anchor_hash", "order_key"), db__rename("map_label_shifts", "anchor_kind", "has_order"),
      db__sql("DELETE FROM map_label_shifts;")}},
    {"db_migrate_v57_to_v58", 58, 1, {}, {db__sql(DB_SQL_CREATE_HEADING_EDITS)}},
    {"db_migrate_v58_to_v59", 59, 1, {},
     {db__rename("map_heading_edits", "has_index", "has_order"), db__rename("map_heading_edits", "idx", "order_key"),
      db__sql("UPDATE map_heading_edits SET has_order = 0, order_key = 0;")}},
    {"db_migrate_v59_to_v60", 60, 1, {},
     {db__sql("DROP INDEX IF EXISTS idx_map_heading_edits;DROP TABLE IF EXISTS map_heading_edits;")}},
    {"db_migrate_v60_to_v61", 61, 1,
     {db__fn(db__drop_integer_heading_column), db__add("map_headings", "order_key", DB_ADD_INT0("order_key"))},
     {db__sql(DB_SQL_HEADING_ORDER_KEYS)}},
    {"db_migrate_v61_to_v62", 62, 0, {}, {db__add("cell_objects", "from_template", DB_ADD_INT0("from_template"))}},
    {"db_migrate_v62_to_v63", 63, 0, {}, {db__add("cell_objects", "is_template_owner", DB_ADD_INT0("is_template_owner"))}},
    {"db_migrate_v63_to_v64", 64, 0, {}, {}},
    {"db_migrate_v64_to_v65", 65, 0, {},
     {db__add("maps", "decoupled_origin_x", "decoupled_origin_x REAL NOT NULL DEFAULT 0.0"),
      db__add("maps", "decoupled_origin_y", "decoupled_origin_y REAL NOT NULL DEFAULT 0.0"),
      db__add("maps", "show_reset_area", "show_reset_area INTEGER NOT NULL DEFAULT 1")}},
    {"db_migrate_v65_to_v66", 66, 1, {}, {db__seed(22), db__sql(DB_SQL_MOVE_CELL_STATES)}},
};

// Builds the function name from the two numbers and picks the row from the first: (35, 36) defines
// db_migrate_v35_to_v36 on DB_STEPS[0], and (65, 66) uses DB_STEPS[30]. `to` serves the name
// alone; the version written comes from the row.
#define DB_STEP_FN(from, to)                                                                      \
    int db_migrate_v##from##_to_v##to(Db* db) { return db__run_step(db, &DB_STEPS[from - 35]); }
// A migration is called with nothing but the database, so each row needs a function of its own
// that knows its index. The arguments must be plain numbers, as they are pasted into the name.
DB_STEP_FN(35, 36)
DB_STEP_FN(36, 37)
DB_STEP_FN(37, 38)
DB_STEP_FN(38, 39)
DB_STEP_FN(39, 40)
DB_STEP_FN(40, 41)
DB_STEP_FN(41, 42)
DB_STEP_FN(42, 43)
DB_STEP_FN(43, 44)
DB_STEP_FN(44, 45)
DB_STEP_FN(45, 46)
DB_STEP_FN(46, 47)
DB_STEP_FN(47, 48)
DB_STEP_FN(48, 49)
DB_STEP_FN(49, 50)
DB_STEP_FN(50, 51)
DB_STEP_FN(51, 52)
DB_STEP_FN(52, 53)
DB_STEP_FN(53, 54)
DB_STEP_FN(54, 55)
DB_STEP_FN(55, 56)
DB_STEP_FN(56, 57)
DB_STEP_FN(57, 58)
DB_STEP_FN(58, 59)
DB_STEP_FN(59, 60)
DB_STEP_FN(60, 61)
DB_STEP_FN(61, 62)
DB_STEP_FN(62, 63)
DB_STEP_FN(63, 64)
DB_STEP_FN(64, 65)
DB_STEP_FN(65, 66)

const DbMigration DB_MIGRATIONS[DB_MIGRATION_COUNT] = {
    {35, db_migrate_v35_to_v36}, {36, db_migrate_v36_to_v37}, {37, db_migrate_v37_to_v38},
    {38, db_migrate_v38_to_v39}, {39, db_migrate_v39_to_v40}, {40, db_migrate_v40_to_v41},
    {41, db_migrate_v41_to_v42}, {42, db_migrate_v42_to_v43}, {43, db_migrate_v43_to_v44},
    {44, db_migrate_v44_to_v45}, {45, db_migrate_v45_to_v46}, {46, db_migrate_v46_to_v47},
    {47, db_migrate_v47_to_v48}, {48, db_migrate_v48_to_v49}, {49, db_migrate_v49_to_v50},
    {50, db_migrate_v50_to_v51}, {51, db_migrate_v51_to_v52}, {52, db_migrate_v52_to_v53},
    {53, db_migrate_v53_to_v54}, {54, db_migrate_v54_to_v55}, {55, db_migrate_v55_to_v56},
    {56, db_migrate_v56_to_v57}, {57, db_migrate_v57_to_v58}, {58, db_migrate_v58_to_v59},
    {59, db_migrate_v59_to_v60}, {60, db_migrate_v60_to_v61}, {61, db_migrate_v61_to_v62},
    {62, db_migrate_v62_to_v63}, {63, db_migrate_v63_to_v64}, {64, db_migrate_v64_to_v65},
    {65, db_migrate_v65_to_v66},
};

// What a caller hands to db_migrate, filled by position: target version, the label shown when a
// file is refused, base texts, the hook run after them, the migrations and their count. The target
// has to equal the version the last migration leads to, or a file that went through the whole
// chain would still be refused.
const DbSchema DB_SCHEMA = {
    DB_SCHEMA_VERSION, "0.9.185.32", DB_SCHEMA_SEED, db_apply_schema_after_seed, DB_MIGRATIONS, DB_MIGRATION_COUNT,
};
