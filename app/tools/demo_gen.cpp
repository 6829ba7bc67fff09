// demo_gen: builds the demo workspace the program carries, "Orrindale-Ventry-V1", and writes it
// out as the C++ source that embeds it. Runs at build time.
//
//   demo_gen <work dir> <output .cpp>
//
// The demo is a complete data directory made with the program's own database code: three data
// files uploaded through the real ingest (a regional works programme: the people who own
// projects, the projects, and their milestones, joined by owner_id and project_id), one
// workspace with three maps over them, four states with conditions (two of them also given to
// labels by hand), and twelve notes. The rows
// come from a fixed seed, so every build carries the same data. Everything is written under
// <work dir>/data first; the output then embeds the twelve note bodies, data.db and, last,
// brindlecot.db (the installer's sentinel), byte for byte.
#include "core/app_string.h"
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "maps/maps.h"
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_label_states.h"
#include "queries/db_query_maps.h"
#include "queries/db_query_notes.h"
#include "queries/db_query_states.h"
#include "queries/db_query_workspaces.h"
#include "shell/prebuilt_seed.h"
#include "storage/db.h"
#include "storage/db_datadir.h"
#include "storage/db_query_assets.h"

#include <stb/stb_ds.h>

#include <errno.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs straight through: main lets demo_gen__build fill and close the data directory, then
// demo_gen__write_source reads the finished files back and turns them into one source file. The
// ids returned by each step feed the next: data file ids go into conditions and maps, state ids
// into legends and labels, map ids into a connection and the notes, so the order of the steps is
// fixed. The CSV rows all draw from one shared generator state, so an added draw changes the rows
// after it. A step that fails ends the process on the spot.
enum {
    DEMO_GEN_OWNERS = 1200,
    DEMO_GEN_PROJECTS = 3000,
    DEMO_GEN_MILESTONES = 4500,
    DEMO_GEN_NOTES = 12,
    DEMO_GEN_MAPS = 3,
    DEMO_GEN_STATES = 4,
};

// ---- Failure: the build stops with one line naming the step.

[[noreturn]] static void demo_gen__fail(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "demo_gen: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    // Ends the process without cleaning up; the next run clears the data and CSV folders before it
    // starts.
    exit(1);
}

// ---- Rows from a fixed seed (splitmix64): the same on every machine and every build.

static uint64_t s_rng = 0x4F5252494E44414Cull;

// Steps the shared state by a fixed odd constant and mixes a copy of it, so every call changes
// what later calls return. The arithmetic relies on unsigned wrap-around at 64 bits.
static uint64_t demo_gen__next(void)
{
    uint64_t z = (s_rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Gives 0 to n - 1; n must be above zero, as it is the divisor.
static int demo_gen__below(int n) { return (int)(demo_gen__next() % (uint64_t)n); }

// N comes from the array's type, so the length always fits the list. An entry listed twice is
// drawn about twice as often.
template <size_t N> static const char* demo_gen__pick(const char* const (&list)[N])
{
    return list[demo_gen__below((int)N)];
}

// A date "YYYY-MM-DD" between the first day of year `from` and the end of year `to`.
static std::string demo_gen__date(int from, int to)
{
    char buf[40];
    // Both end years are included: 2012 to 2025 gives an offset of 0 to 13. Days stop at 28, so
    // the date exists in every month, February included.
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", from + demo_gen__below(to - from + 1), 1 + demo_gen__below(12),
             1 + demo_gen__below(28));
    return buf;
}

// The words in these lists go into the CSV rows unquoted, so none may contain a comma, a quote or
// a line break.
static const char* const k_first[] = {
    "Ada", "Bram", "Cora", "Dev", "Elin", "Farid", "Greta", "Hugo", "Ines", "Jonah", "Kaia", "Lorcan",
    "Mara", "Niall", "Oona", "Pavel", "Quinn", "Rhea", "Soren", "Tamsin", "Ulla", "Viktor", "Wren", "Yusuf",
    "Zora", "Anouk", "Bastian", "Celia", "Dara", "Emeric"};
static const char* const k_last[] = {
    "Ashdown", "Brightwell", "Carrow", "Dunmore", "Elsworth", "Fenwick", "Garside", "Holloway", "Ingram",
    "Jessop", "Kellner", "Larkin", "Merriman", "Northcote", "Oakes", "Pellow", "Quarry", "Rowntree",
    "Stanway", "Thistle", "Underhill", "Vance", "Whitlock", "Yardley"};
// A note body speaks of six teams, so the list and that text have to change together.
static const char* const k_teams[] = {"Roads", "Water", "Parks", "Housing", "Transit", "Energy"};
static const char* const k_regions[] = {"Orrindale North", "Orrindale South", "Ventry East", "Ventry West",
                                        "Harbourside"};
static const char* const k_roles[] = {"Engineer", "Planner", "Surveyor", "Project lead", "Analyst"};
static const char* const k_places[] = {"Harbour Road", "Mill Lane", "Ventry Bridge", "Copse Hill", "Station Yard",
                                       "Orrin Quay", "Kestrel Park", "Old Market", "Saltings", "Chapel Row",
                                       "Fairholme", "Weir Street"};
static const char* const k_works[] = {"resurfacing", "drainage upgrade", "cycle lane", "street lighting",
                                      "flood defence", "tree planting", "bus priority", "solar canopy",
                                      "housing retrofit", "footbridge repair", "water main renewal"};
// Repeats are weights: "In progress" and "Done" each hold two of the seven places. The state
// conditions compare against "Done" in exactly this spelling.
static const char* const k_status[] = {"Proposed", "Planning", "In progress", "In progress", "On hold", "Done",
                                       "Done"};
static const char* const k_priority[] = {"Low", "Medium", "Medium", "High", "Critical"};
static const char* const k_phases[] = {"Survey", "Design", "Approval", "Build", "Handover"};
static const char* const k_progress[] = {"Open", "Open", "Done", "Done", "Late"};

static void demo_gen__write_file(const std::string& path, const std::string& bytes)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) demo_gen__fail("cannot create %s (%s)", path.c_str(), strerror(errno));
    // The result is kept until after fclose, so the file is closed either way. Buffered bytes may
    // fail to be written only during fclose, which is why its result counts too.
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (fclose(f) != 0 || !ok) demo_gen__fail("cannot write %s", path.c_str());
}

static std::string demo_gen__read_file(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) demo_gen__fail("cannot open %s (%s)", path.c_str(), strerror(errno));
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells the two apart.
    // It has to be asked before fclose.
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad) demo_gen__fail("cannot read %s", path.c_str());
    return out;
}

// ---- The three data files.

struct DemoCsvs {
    std::string owners, projects, milestones;
};

static DemoCsvs demo_gen__csvs(void)
{
    DemoCsvs c;
    c.owners = "owner_id,name,team,region,role,joined\n";
    // Ids count from 1 without gaps, so a project can refer to an existing owner just by drawing a
    // number.
    for (int i = 1; i <= DEMO_GEN_OWNERS; i++) {
        char row[256];
        std::string joined = demo_gen__date(2012, 2025);
        snprintf(row, sizeof row, "OW-%04d,%s %s,%s,%s,%s,%s\n", i, demo_gen__pick(k_first), demo_gen__pick(k_last),
                 demo_gen__pick(k_teams), demo_gen__pick(k_regions), demo_gen__pick(k_roles), joined.c_str());
        c.owners += row;
    }
    c.projects = "project_id,owner_id,title,status,priority,budget,start_date,due_date\n";
    for (int i = 1; i <= DEMO_GEN_PROJECTS; i++) {
        char row[320];
        int start_year = 2022 + demo_gen__below(4);
        std::string start = demo_gen__date(start_year, start_year);
        // The due date falls in a later year than the start, so no project ends before it begins:
        // a start in 2024 gives 2025 to 2027.
        std::string due = demo_gen__date(start_year + 1, start_year + 3);
        // Budgets in whole thousands, most of them modest and a few large.
        int budget = (5 + demo_gen__below(120)) * 1000 * (demo_gen__below(10) == 0 ? 8 : 1);
        // Draws an owner from 1 to 1200. The id format must match the one in the owners file, or
        // the join on owner_id finds nothing.
        snprintf(row, sizeof row, "PR-%05d,OW-%04d,%s %s,%s,%s,%d,%s,%s\n", i, 1 + demo_gen__below(DEMO_GEN_OWNERS),
                 demo_gen__pick(k_places), demo_gen__pick(k_works), demo_gen__pick(k_status),
                 demo_gen__pick(k_priority), budget, start.c_str(), due.c_str());
        c.projects += row;
    }
    c.milestones = "milestone_id,project_id,phase,due,progress\n";
    for (int i = 1; i <= DEMO_GEN_MILESTONES; i++) {
        char row[160];
        std::string due = demo_gen__date(2022, 2027);
        // Refers to project 1 to 3000 with the same five digits as in the projects file. Each
        // milestone draws its project independently, so a project may get several or none.
        snprintf(row, sizeof row, "MS-%05d,PR-%05d,%s,%s,%s\n", i, 1 + demo_gen__below(DEMO_GEN_PROJECTS),
                 demo_gen__pick(k_phases), due.c_str(), demo_gen__pick(k_progress));
        c.milestones += row;
    }
    return c;
}

// Uploads one CSV file as the user does: registration with the header's names and the given
// column types ("name:type,..."), then the ingest. Returns the data file's id.
static std::string demo_gen__upload(Db* db, const char* user_id, const std::string& csv_dir, const char* filename,
                                    const std::string& csv, const char* types)
{
    std::string path = csv_dir + "/" + filename;
    // Written to disk because both the header reader and the ingest work from a path.
    demo_gen__write_file(path, csv);
    Arena arena = {};
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(&arena, sizeof *req);
    // Zeroes the request, so schema.count starts at 0 and the fields not set below hold no
    // leftovers.
    memset(req, 0, sizeof *req);
    req->user_id = user_id;
    req->filename = filename;
    req->file_size_bytes = (int64_t)csv.size();
    CsvFileHeader header = {};
    int rc = csv_file_header(&arena, path.c_str(), &header);
    if (rc != 0) demo_gen__fail("csv_file_header(%s) failed (%d)", filename, rc);
    // Columns beyond DATASET_SCHEMA_MAX_COLUMNS are left out of the schema.
    for (uint64_t i = 0; i < header.count && req->schema.count < DATASET_SCHEMA_MAX_COLUMNS; i++) {
        const char* name = header.names[i];
        snprintf(req->schema.names[req->schema.count], DATASET_COLUMN_NAME_CAP, "%s", name);
        // Commas at both ends make a search for ",name:" match whole column names only, so "date"
        // would not hit "start_date". For "due_date" the type digit sits 8 + 2 characters after
        // the comma found. A column that is not listed becomes text, and a type code can have only
        // one digit.
        std::string key = std::string(",") + types + ",";
        size_t at = key.find("," + std::string(name) + ":");
        req->schema.types[req->schema.count] = at == std::string::npos ? DATASET_COL_TEXT : key[at + strlen(name) + 2] - '0';
        req->schema.count++;
    }
    uint8_t raw[16];
    rc = db_insert_asset_metadata(db, &arena, req, raw);
    if (rc != 0) demo_gen__fail("db_insert_asset_metadata(%s) failed (%d)", filename, rc);
    // Held in a string of its own, since the arena is freed before the return.
    std::string id = db_uuid_to_str(&arena, raw);
    uint64_t rows = 0;
    IngestError err = {};
    // Registration has to come first, because the ingest needs the id it hands out.
    rc = ingest_csv_path(db, db_duckdb_conn(db), &arena, id.c_str(), user_id, path.c_str(), &req->schema, &rows, &err);
    if (rc != 0) {
        char text[256];
        db_ingest_error_format(&err, text, sizeof text);
        demo_gen__fail("ingest of %s failed (%d): %s", filename, rc, text);
    }
    arena_free(&arena);
    unlink(path.c_str());
    return id;
}

// ---- States. Each is a condition tree over the projects file.

static DbDerivedNode demo_gen__node(int32_t type, int32_t parent)
{
    DbDerivedNode n = {};
    n.node_type = type;
    n.parent_idx = parent;
    // Empty strings instead of null pointers, so an AND or NOT node carries no null text into the
    // database code.
    n.ref_state_id = "";
    n.attribute = "";
    n.value = "";
    n.range_from = "";
    n.range_to = "";
    n.asset_id = "";
    return n;
}

static DbDerivedNode demo_gen__cond(int32_t parent, const char* file_id, const char* column, int32_t op,
                                    const char* value, int32_t value_type)
{
    // Built on the plain node, so range_from and range_to stay empty; the range state fills them
    // in afterwards.
    DbDerivedNode n = demo_gen__node(DB_DERIVED_NODE_CONDITION, parent);
    n.asset_id = file_id;
    n.attribute = column;
    n.op = op;
    n.value = value;
    n.value_type = value_type;
    return n;
}

// The numbers in these three enums are passed on unchanged as op, node_type and value_type, so
// they must agree with what the database code understands by them.
enum { OP_GT = 0, OP_LT = 1, OP_GE = 2, OP_LE = 3, OP_EQ = 4, OP_RANGE = 5 };
enum { NODE_AND = 0, NODE_NOT = 2 };
enum { VT_TEXT = 0, VT_NUMBER = 1, VT_DATE = 2 };

static std::string demo_gen__state(Db* db, const char* user_id, const char* name, uint32_t color,
                                   DbDerivedNode* nodes, uint32_t count)
{
    // The parent links are what is stored; the child spans follow from them.
    for (uint32_t i = 0; i < count; i++) {
        // Reset first, because the second loop counts upwards and takes -1 as the sign that no
        // child has been seen yet.
        nodes[i].first_child = -1;
        nodes[i].child_count = 0;
    }
    for (uint32_t i = 0; i < count; i++) {
        int32_t p = nodes[i].parent_idx;
        if (p < 0) continue;
        // A span is a first index and a count, so the children of one node must stand side by side
        // in the array. In "Overdue", node 0 gets first child 1 and count 2 (nodes 1 and 2), and
        // node 2 gets first child 3 and count 1.
        if (nodes[p].first_child < 0) nodes[p].first_child = (int32_t)i;
        nodes[p].child_count++;
    }
    Arena arena = {};
    DbStateReq req = {};
    req.user_id = user_id;
    req.name = name;
    req.color = color;
    req.nodes = nodes;
    req.node_count = count;
    uint8_t id[16];
    int rc = db_create_state(db, &arena, &req, id);
    if (rc != 0) demo_gen__fail("db_create_state(%s) failed (%d)", name, rc);
    std::string text = db_uuid_to_str(&arena, id);
    arena_free(&arena);
    return text;
}

// A label given a state by hand, keyed as the analytics database keys labels (its hash()).
static void demo_gen__label_state(Db* db, const char* user_id, const char* label, const std::string& state_id)
{
    std::string sql = std::string("SELECT hash('") + label + "')";  // labels are this file's own literals
    duckdb_result r;
    if (duckdb_query(db_duckdb_conn(db), sql.c_str(), &r) == DuckDBError) demo_gen__fail("hash(%s) failed", label);
    // The query yields one row with one column. The key has to be read before the result is
    // destroyed.
    uint64_t key = duckdb_value_uint64(&r, 0, 0);
    duckdb_destroy_result(&r);
    Arena arena = {};
    DbLabelStateReq req = {};
    req.user_id = user_id;
    req.entity_type = "label";
    req.entity_key = key;
    // State ids travel between these functions as text, while the request takes the raw bytes.
    if (db_uuid_from_str(state_id.c_str(), req.state_id) != 0) demo_gen__fail("state id %s", state_id.c_str());
    uint8_t changed = 0;
    int rc = db_assign_label_state(db, &arena, &req, &changed);
    if (rc != 0) demo_gen__fail("db_assign_label_state(%s) failed (%d)", label, rc);
    arena_free(&arena);
}

// ---- Maps.

struct DemoMapSpec {
    const char* name;
    // The file pointers refer to id strings owned by the caller, which must outlive the spec.
    const std::string* row_file;
    const char* row_column;
    const std::string* col_file;
    const char* col_column;
    const char* key;  // the column both files share
    float node_x, node_y;
};

static void demo_gen__text(Text* dst, const char* s) { *dst = create_text_from_char_string(s); }

static void demo_gen__uuid(char* dst, const std::string& id) { uuid_set(dst, id.c_str()); }

static std::string demo_gen__map(Db* db, const char* user_id, const uint8_t workspace_id[16], const DemoMapSpec* spec,
                                 const std::vector<std::string>& states, const std::string* connect_to)
{
    Arena arena = {};
    DbAddMapReq req = {};
    req.user_id = user_id;
    memcpy(req.workspace_id, workspace_id, 16);
    uint8_t raw[16];
    // Adds the map first to get its id; the contents are saved under that id in a second step.
    int rc = db_add_map(db, &arena, &req, raw);
    if (rc != 0) demo_gen__fail("db_add_map(%s) failed (%d)", spec->name, rc);
    std::string id = db_uuid_to_str(&arena, raw);

    // One static Map serves all calls, so each call must initialise it again before filling it,
    // and calls must not overlap.
    static Map m;
    map_init_new(&m, id.c_str());
    demo_gen__text(&m.name, spec->name);
    demo_gen__uuid(m.row_asset_id, *spec->row_file);
    demo_gen__text(&m.row_name, spec->row_column);
    // Rows and columns name the same join column, so it must exist in both files.
    demo_gen__text(&m.row_common_key, spec->key);
    demo_gen__uuid(m.col_asset_id, *spec->col_file);
    demo_gen__text(&m.col_name, spec->col_column);
    demo_gen__text(&m.col_common_key, spec->key);
    m.style.cell_width = 34.0f;
    m.style.cell_height = 34.0f;
    m.node_pos_x = spec->node_x;
    m.node_pos_y = spec->node_y;
    for (const std::string& s : states) {
        LegendEntry e = {};
        demo_gen__uuid(e.state_id, s);
        arrput(m.legend_entries, e);
    }
    // A null connect_to means no connection. Otherwise the target's id must already exist, so the
    // map pointed to is made before the one that points.
    if (connect_to) {
        MapConnection c = {};
        demo_gen__uuid(c.target_map_id, *connect_to);
        c.from_slot = 3;  // bottom
        c.to_slot = 2;    // top
        arrput(m.connections, c);
    }
    rc = db_save_map_data(db, &arena, id.c_str(), &m);
    if (rc != 0) demo_gen__fail("db_save_map_data(%s) failed (%d)", spec->name, rc);
    // Comes after the save, which still reads the arrays that arrput has grown.
    free_map_inner_arrays(&m);
    arena_free(&arena);
    return id;
}

// ---- Notes. The row holds the metadata; the body is the content file beside the databases.

struct DemoNote {
    int surface;  // -1 the workspace's node graph, else the index of the map
    const char* title;
    const char* body;  // "" for a note without a body
};

// The surface numbers are positions among the maps in demo_gen__build, and one body quotes 3,000
// projects and 1,200 people, so this list has to follow when the maps or counts change. With fewer
// entries than DEMO_GEN_NOTES the rest would hold null pointers, and demo_gen__note reads the
// first character of body.
static const DemoNote k_notes[DEMO_GEN_NOTES] = {
    {-1, "Start here",
     "This is the Orrindale-Ventry works programme: 3,000 projects run by 1,200 people in six teams, "
     "and the milestones that track them.\n\nOpen a map from the graph to see how the work is spread."},
    {-1, "About the data",
     "owners.csv lists the people (owner_id, team, region). projects.csv holds each project with its "
     "owner_id, status, priority, budget and dates. milestones.csv follows each project (project_id) "
     "through Survey, Design, Approval, Build and Handover."},
    {-1, "Owners", ""},
    {-1, "To do", ""},
    {0, "Reading this map",
     "Rows are teams, columns are project status: a cell holds the projects of that team in that "
     "status. The legend colours projects that are Done, Overdue or High stakes."},
    {0, "Roads backlog", ""},
    {1, "Regions", "Harbourside is the newest region; most of its projects are still in Planning."},
    {1, "Critical work", ""},
    {1, "Budget check", "Large budget marks projects between 250,000 and 1,000,000."},
    {2, "Milestones", "Each column is a milestone phase; rows are the status of the project it belongs to."},
    {2, "Handover", ""},
    {2, "Questions", "Why do projects on hold still have Build milestones marked Done?"},
};

static std::string demo_gen__note(Db* db, const std::string& data_dir, const DemoNote* desc, int index,
                                  const std::string& workspace_id, const std::vector<std::string>& maps)
{
    Note n = {};
    char id[37];
    // The same id goes into the row and names the content file, which is what ties the two
    // together.
    qel_uuid_v4(id);
    uuid_set(n.id, id);
    n.surface_kind = desc->surface < 0 ? NOTE_SURFACE_WORKSPACE : NOTE_SURFACE_MAP_GRID;
    uuid_set(n.surface_id, desc->surface < 0 ? workspace_id.c_str() : maps[(size_t)desc->surface].c_str());
    demo_gen__text(&n.title, desc->title);
    // Four columns 260 apart for notes 220 wide: index 5 stands at 40 + 260 = 300. The notes of
    // one surface follow each other in the list and number at most four, so no two of them share a
    // column.
    n.wx = 40.0f + 260.0f * (float)(index % 4);
    // On a map the notes sit above the column labels, which a lower row would cover.
    n.wy = desc->surface < 0 ? 420.0f : -420.0f;
    n.ww = 220.0f;
    n.wh = desc->body[0] ? 160.0f : 90.0f;
    n.border_color = 0xFF3A8FD9u;
    n.bg_color = 0xFFCFF3FFu;
    n.title_text_color = 0xFF1B1B1Bu;
    n.body_text_color = 0xFF303030u;
    n.title_bold = 1;
    n.title_text_size = 14.0f;
    n.body_text_size = 12.0f;
    n.z_rank = (uint32_t)index;
    int rc = db_note_upsert(db, &n);
    if (rc != 0) demo_gen__fail("db_note_upsert(%s) failed (%d)", desc->title, rc);
    // Written even when the body is empty, because demo_gen__write_source opens a file for every
    // note id.
    demo_gen__write_file(data_dir + "/content/" + id + ".bin", desc->body);
    return id;
}

// ---- The data directory.

static int demo_gen__rm_one(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

static void demo_gen__rm_tree(const std::string& path)
{
    struct stat st;
    // A path that does not exist counts as cleared, so the first run in a new work directory
    // passes.
    if (lstat(path.c_str(), &st) != 0) return;
    // FTW_DEPTH visits a directory after its contents, as remove() refuses one that is not empty.
    // FTW_PHYS does not follow symbolic links, so nothing they point to is deleted.
    if (nftw(path.c_str(), demo_gen__rm_one, 16, FTW_DEPTH | FTW_PHYS) != 0) demo_gen__fail("cannot clear %s", path.c_str());
}

// Builds the demo in `data_dir`; returns the note ids in the order the notes were made.
static std::vector<std::string> demo_gen__build(const std::string& work, const std::string& data_dir)
{
    std::string csv_dir = work + "/csv";
    // Starts from nothing, so that neither rows nor note files of an earlier run are mixed with
    // the new ones.
    demo_gen__rm_tree(data_dir);
    demo_gen__rm_tree(csv_dir);
    if (db_datadir_ensure((data_dir + "/content").c_str()) != 0 || db_datadir_ensure(csv_dir.c_str()) != 0)
        demo_gen__fail("cannot create the folders under %s", work.c_str());

    db_queries_register_storage_callbacks();
    int rc = 0;
    Db* db = db_create(data_dir.c_str(), &rc);
    if (rc != 0) demo_gen__fail("db_open(%s) failed (%d)", data_dir.c_str(), rc);
    char user[UUID_TEXT_SIZE];
    char display[64];
    // The uploads, states, labels, workspace and maps are all made under this user's id, so it has
    // to be known first.
    if (db_identity_load(db, user, sizeof user, display, sizeof display) != 0) demo_gen__fail("db_identity_load failed");

    // 1. Data files.
    DemoCsvs csvs = demo_gen__csvs();
    std::string owners = demo_gen__upload(db, user, csv_dir, "owners.csv", csvs.owners, "joined:2");
    // Columns not named here are registered as text. The budget and the due date are given types
    // of their own, and the states below compare them as a number and a date.
    std::string projects =
        demo_gen__upload(db, user, csv_dir, "projects.csv", csvs.projects, "budget:1,start_date:2,due_date:2");
    std::string milestones = demo_gen__upload(db, user, csv_dir, "milestones.csv", csvs.milestones, "due:2");

    // 2. States.
    std::vector<std::string> states;
    {
        // A tree of one node: the condition is itself the root, with parent -1.
        DbDerivedNode n[] = {demo_gen__cond(-1, projects.c_str(), "status", OP_EQ, "Done", VT_TEXT)};
        states.push_back(demo_gen__state(db, user, "Done", 0xFF4CAF50u, n, 1));
    }
    {
        // Reads as due before 2026 and not Done. The parent numbers are positions in this array:
        // the NOT at 2 hangs under the AND at 0, and the last condition under the NOT.
        DbDerivedNode n[] = {demo_gen__node(NODE_AND, -1),
                             demo_gen__cond(0, projects.c_str(), "due_date", OP_LT, "2026-01-01", VT_DATE),
                             demo_gen__node(NODE_NOT, 0),
                             demo_gen__cond(2, projects.c_str(), "status", OP_EQ, "Done", VT_TEXT)};
        states.push_back(demo_gen__state(db, user, "Overdue", 0xFF2196F3u, n, 4));
    }
    {
        // Both conditions hang under the AND, so a critical project below 100,000 does not match.
        DbDerivedNode n[] = {demo_gen__node(NODE_AND, -1),
                             demo_gen__cond(0, projects.c_str(), "priority", OP_EQ, "Critical", VT_TEXT),
                             demo_gen__cond(0, projects.c_str(), "budget", OP_GE, "100000", VT_NUMBER)};
        states.push_back(demo_gen__state(db, user, "High stakes", 0xFF3D3DE0u, n, 3));
    }
    {
        DbDerivedNode n[] = {demo_gen__cond(-1, projects.c_str(), "budget", OP_RANGE, "", VT_NUMBER)};
        // Ordinary budgets end at 124,000, so only those multiplied by 8 can fall in this range.
        // The lowest that does is 32,000 × 8 = 256,000, and the highest possible is 992,000.
        n[0].range_from = "250000";
        n[0].range_to = "1000000";
        states.push_back(demo_gen__state(db, user, "Large budget", 0xFFB0279Cu, n, 1));
    }

    // Two labels carry a state given by hand.
    demo_gen__label_state(db, user, "Critical", states[2]);
    // The indices follow the order of the pushes above: 2 is "High stakes" and 0 is "Done".
    // "Handover" is a milestone phase, which the third map uses for its columns.
    demo_gen__label_state(db, user, "Handover", states[0]);

    // 3. The workspace and its maps; the first map leads to the third in the node graph.
    Arena arena = {};
    DbAddWorkspaceReq wreq = {};
    wreq.user_id = user;
    wreq.name = "Orrindale-Ventry works programme";
    uint8_t ws_raw[16];
    rc = db_add_workspace(db, &arena, &wreq, ws_raw);
    if (rc != 0) demo_gen__fail("db_add_workspace failed (%d)", rc);
    std::string workspace = db_uuid_to_str(&arena, ws_raw);
    // The position in this table is the number that the notes use as their surface.
    const DemoMapSpec specs[DEMO_GEN_MAPS] = {
        {"Teams by project status", &owners, "team", &projects, "status", "owner_id", 0.0f, 0.0f},
        {"Regions by priority", &owners, "region", &projects, "priority", "owner_id", 360.0f, 0.0f},
        {"Milestones by project status", &projects, "status", &milestones, "phase", "project_id", 180.0f, 240.0f},
    };
    // Sized beforehand, so the maps can be made from last to first and still keep the position of
    // their spec. The first one needs the id of the third for its connection.
    std::vector<std::string> maps(DEMO_GEN_MAPS);
    maps[2] = demo_gen__map(db, user, ws_raw, &specs[2], states, nullptr);
    maps[1] = demo_gen__map(db, user, ws_raw, &specs[1], states, nullptr);
    maps[0] = demo_gen__map(db, user, ws_raw, &specs[0], states, &maps[2]);

    // 4. Notes.
    std::vector<std::string> notes;
    // The ids keep the order of k_notes, which later decides the order of the embedded entries.
    for (int i = 0; i < DEMO_GEN_NOTES; i++) notes.push_back(demo_gen__note(db, data_dir, &k_notes[i], i, workspace, maps));

    arena_free(&arena);
    // The databases must be closed before the files are checked and read back. A log still present
    // would mean that changes may be missing from the database file itself, and only that file is
    // embedded.
    db_destroy(db);
    struct stat st;
    if (stat((data_dir + "/brindlecot.db-wal").c_str(), &st) == 0 || stat((data_dir + "/data.db.wal").c_str(), &st) == 0)
        demo_gen__fail("a write-ahead log was left in %s", data_dir.c_str());
    demo_gen__rm_tree(csv_dir);
    return notes;
}

// ---- The embedding source: one array per non-empty file as a string literal (compiles far
// faster than a list of numbers), then the entry table in the installer's order.

static void demo_gen__emit_bytes(std::string* out, const std::string& bytes)
{
    // Counts characters written, not bytes, as an escape takes four. Once 120 is reached, the
    // literal is closed and reopened on a new line; the compiler joins adjacent literals into one.
    size_t line = 0;
    *out += "\"";
    for (unsigned char c : bytes) {
        char buf[8];
        // Three-digit octal never runs into a following digit; '?' stays escaped so that no
        // two of them read as a trigraph.
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
            buf[0] = (char)c;
            buf[1] = 0;
        } else {
            snprintf(buf, sizeof buf, "\\%03o", c);
        }
        *out += buf;
        line += strlen(buf);
        if (line >= 120) {
            *out += "\"\n\"";
            line = 0;
        }
    }
    *out += "\"";
}

static void demo_gen__write_source(const std::string& out_path, const std::string& data_dir,
                                   const std::vector<std::string>& notes)
{
    struct File {
        std::string rel;  // under the data directory
        std::string bytes;
    };
    std::vector<File> files;
    // The index in this list also names the arrays: 0 to 11 are the notes, 12 is data.db and 13 is
    // brindlecot.db.
    for (const std::string& id : notes) files.push_back({"content/" + id + ".bin", ""});
    files.push_back({"data.db", ""});
    files.push_back({"brindlecot.db", ""});
    for (File& f : files) f.bytes = demo_gen__read_file(data_dir + "/" + f.rel);

    std::string src;
    src += "// Generated at build time by demo_gen from the demo workspace it builds. Not edited by hand.\n";
    src += "#include \"shell/prebuilt_seed.h\"\n\n";
    for (size_t i = 0; i < files.size(); i++) {
        // An empty file gets no array, which leaves a gap in the numbering; the table below gives
        // it nullptr and 0 instead.
        if (files[i].bytes.empty()) continue;
        char head[96];
        // One more byte than the file for the literal's terminating NUL, which is not embedded.
        snprintf(head, sizeof head, "static const uint8_t k_demo_file_%zu[%zu] =\n", i, files[i].bytes.size() + 1);
        src += head;
        demo_gen__emit_bytes(&src, files[i].bytes);
        src += ";\n\n";
    }
    src += "static const PrebuiltEntry k_demo_entries[] = {\n";
    for (size_t i = 0; i < files.size(); i++) {
        char row[256];
        if (files[i].bytes.empty()) {
            snprintf(row, sizeof row, "    {\"prebuilt/%s/%s\", nullptr, 0},\n", PREBUILT_DEMO_NAME, files[i].rel.c_str());
        } else {
            // The size is that of the file, one less than the array's, so the terminating NUL is
            // not counted. The trailing u makes the number unsigned: 4096 is written as 4096u.
            snprintf(row, sizeof row, "    {\"prebuilt/%s/%s\", k_demo_file_%zu, %zuu},\n", PREBUILT_DEMO_NAME,
                     files[i].rel.c_str(), i, files[i].bytes.size());
        }
        src += row;
    }
    src += "};\n\n";
    // Here the macro's name goes into the generated source and is resolved through the header
    // included there, while the paths above already carry its value.
    src += "static const PrebuiltDemo k_demo = {PREBUILT_DEMO_NAME, k_demo_entries,\n"
           "                                    (int)(sizeof k_demo_entries / sizeof k_demo_entries[0])};\n\n";
    src += "const PrebuiltDemo* prebuilt_embedded_demo(void) { return &k_demo; }\n";

    // Writes beside the output and renames over it at the end, so a run that fails while writing
    // leaves the previous output whole. Being in the same folder, the two names normally share a
    // file system, which rename needs.
    std::string tmp = out_path + ".tmp";
    demo_gen__write_file(tmp, src);
    if (rename(tmp.c_str(), out_path.c_str()) != 0) demo_gen__fail("cannot replace %s (%s)", out_path.c_str(), strerror(errno));
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: demo_gen <work dir> <output .cpp>\n");
        // Wrong usage gives 2, while a step that fails gives 1.
        return 2;
    }
    std::string work = argv[1];
    std::string data_dir = work + "/data";
    std::vector<std::string> notes = demo_gen__build(work, data_dir);
    demo_gen__write_source(argv[2], data_dir, notes);
    return 0;
}
