// The data panels' local paths on a generated 1,000,000-row file of about 100 MB, each beside
// the loader it wraps, in the same run on the same database: the add-data panel's upload
// (registration, the worker's load, the ticks that collect it and the registry rebuild) beside
// ingest_csv_path alone, with the upload's UI-thread share (registration, ticks, rebuild)
// reported on its own; and the data panel's local replacement (header check, the three phases
// on the UI thread, the rebuild) beside ingest_csv_path_replacing into a staging table. The
// ratios of the medians are printed at the end.
#include "core/arena.h"
#include "core/qel_crypto.h"
#include "panels/files.h"
#include "panels/ui_add_data_panel.h"
#include "panels/ui_data_panel.h"
#include "shell/g3.h"
#include "storage/db.h"
#include "storage/db_file_records.h"
#include "storage/db_query_assets.h"
#include "storage/qel_db.h"

#include "bench_medians.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The same id goes into the context's local user, the registered rows and the listing in
// delete_named, so the files the panels make and the ones the bench makes are found under one
// user.
const char* const USER = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1";
constexpr int64_t ROWS = 1000000;

// Filled once by setup and then shared by every benchmark; after that only ui_share_ms grows, by
// one entry per timed upload.
struct {
    std::string dir, csv;
    Db* db = nullptr;
    Arena arena = {};
    CsvFileHeader header = {};
    DatasetSchema schema = {};
    std::string replace_id;  // a data file the replacements run on
    std::vector<double> ui_share_ms;
} g;

double now_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The content depends only on the row number, so every run loads the same data. Row 9, for
// example, is "9,Customer 9,Lyon,9.09,2024-10-10,..." since 9 % 8 = 1, 9 % 12 + 1 = 10 and 9 % 28
// + 1 = 10. Days stop at 28, which keeps the date valid in every month.
void generate(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fputs("id,name,city,price,day,note\n", f);
    const char* cities[] = {"Paris", "Lyon", "Oslo", "Rome", "Kyoto", "Lima", "Quito", "Perth"};
    for (int64_t i = 0; i < ROWS; i++)
        fprintf(f, "%lld,Customer %lld,%s,%lld.%02lld,2024-%02lld-%02lld,a note of some length for row %lld xxxxxxxx\n",
                (long long)i, (long long)i, cities[i % 8], (long long)(i % 9973), (long long)(i % 100),
                (long long)(i % 12 + 1), (long long)(i % 28 + 1), (long long)i);
    fclose(f);
}

// Registers a data file of the schema; its id text.
std::string register_file(const char* name)
{
    Arena a = {};
    DbAssetMetaReq* req = (DbAssetMetaReq*)arena_alloc(&a, sizeof *req);
    memset(req, 0, sizeof *req);
    req->user_id = USER;
    req->filename = name;
    // A placeholder, not the CSV's real size.
    req->file_size_bytes = 1;
    req->schema = g.schema;
    uint8_t id[16];
    if (db_insert_asset_metadata(g.db, &a, req, id) != 0) abort();
    // Copied into a std::string before the arena is freed, so the returned id doesn't depend on
    // the arena's memory.
    std::string out = db_uuid_to_str(&a, id);
    arena_free(&a);
    return out;
}

// Removes every file of the user with exactly this name, so one call also clears duplicates. The
// list is read once, before the first deletion, and entries without a filename are skipped.
void delete_named(const char* name)
{
    Arena a = {};
    DbFileList list = {};
    DbUserReq req = {USER};
    if (db_get_all_files(g.db, &a, &req, &list) != 0) abort();
    for (uint64_t i = 0; i < list.count; i++) {
        if (!list.items[i].filename || strcmp(list.items[i].filename, name) != 0) continue;
        DbIdReq del = {USER, {}};
        memcpy(del.id, list.items[i].id, 16);
        DbDeletedMaps gone = {};
        if (db_delete_file(g.db, &a, &del, &gone) != 0) abort();
    }
    arena_free(&a);
}

void setup()
{
    std::string t = "/tmp/brindlecot-datafiles-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so t holds the real directory name only after this call.
    if (!mkdtemp(t.data())) abort();
    g.dir = t;
    int rc = -1;
    g.db = db_create(g.dir.c_str(), &rc);
    if (rc != 0) abort();
    g.csv = g.dir + "/sales.csv";
    generate(g.csv);
    if (csv_file_header(&g.arena, g.csv.c_str(), &g.header) != 0) abort();
    for (uint64_t i = 0; i < g.header.count; i++) {
        snprintf(g.schema.names[i], DATASET_COLUMN_NAME_CAP, "%s", g.header.names[i]);
        // Column 3 (price) gets type 1, column 4 (day) type 2 and the rest 0. BM_PanelUpload picks
        // number and date for the same two columns; keep both in step, or the two loads would no
        // longer do the same work.
        g.schema.types[i] = i == 3 ? 1 : i == 4 ? 2 : 0;
    }
    g.schema.count = (int32_t)g.header.count;
    G3Context* ctx = g3_context();
    ctx->db = g.db;
    uuid_set(ctx->local_user_id, USER);
    // The target gets a full load here, so even the first replacement works on a file that already
    // has its rows.
    g.replace_id = register_file("target.csv");
    Arena a = {};
    uint64_t rows = 0;
    if (ingest_csv_path(g.db, db_duckdb_conn(g.db), &a, g.replace_id.c_str(), USER, g.csv.c_str(), &g.schema, &rows,
                        nullptr) != 0)
        abort();
    arena_free(&a);
    // Comes after the load and after the context has its database and user, so the registry starts
    // out from the finished target file.
    clear_and_get_all_files();
}

void BM_IngestCsvPath(benchmark::State& state)
{
    for (auto _ : state) {
        // Registering and deleting the row stay outside the timing; what is left is the load and
        // the freeing of its arena.
        state.PauseTiming();
        std::string id = register_file("plain.csv");
        state.ResumeTiming();
        Arena a = {};
        uint64_t rows = 0;
        if (ingest_csv_path(g.db, db_duckdb_conn(g.db), &a, id.c_str(), USER, g.csv.c_str(), &g.schema, &rows,
                            nullptr) != 0 ||
            rows != (uint64_t)ROWS)
            abort();
        arena_free(&a);
        state.PauseTiming();
        delete_named("plain.csv");
        state.ResumeTiming();
    }
}

// The panel's upload as the frame loop drives it: the press, then a tick per frame until the
// worker's end is collected (which rebuilds the registry).
void BM_PanelUpload(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Arena a = {};
        void* bytes = arena_alloc(&a, 1);
        ui_adp_choose_file_done(g.csv.c_str(), (const char* const*)g.header.names, g.header.count, "", bytes, 1, &a);
        for (int32_t i = 0; i < ui_add_data_panel_column_count(); i++)
            ui_add_data_panel_set_pick(i, i == 3 ? ADP_PICK_NUMBER : i == 4 ? ADP_PICK_DATE : ADP_PICK_TEXT);
        state.ResumeTiming();
        // ui adds up only the press and the ticks. The sleeps between ticks count in the
        // benchmark's own time but not in this share.
        double ui = 0.0, t0 = now_ms();
        ui_adp_do_upload();
        ui += now_ms() - t0;
        while (ui_add_data_panel_uploading()) {
            // The worker's end is noticed only after a sleep, so the upload's time can include
            // about a millisecond of waiting.
            usleep(1000);  // a frame's pace, roughly
            t0 = now_ms();
            ui_add_data_panel_tick();
            ui += now_ms() - t0;
        }
        g.ui_share_ms.push_back(ui);
        state.PauseTiming();
        // A warning means the upload did not go through cleanly, and its time must not enter the
        // median.
        if (ui_add_data_panel_warning()[0]) abort();
        // The upload is listed under the CSV's own file name; removing it lets each repetition
        // start from the same set of files.
        delete_named("sales.csv");
        state.ResumeTiming();
    }
}

void BM_IngestReplacing(benchmark::State& state)
{
    DatasetSchema stored = g.schema;
    for (auto _ : state) {
        // 36 characters of UUID text and the terminator. A new id per iteration gives each load
        // its own table.
        char staging[37];
        qel_uuid_v4(staging);
        Arena a = {};
        uint64_t rows = 0;
        if (ingest_csv_path_replacing(g.db, db_duckdb_conn(g.db), &a, staging, USER, g.csv.c_str(), &stored, &rows,
                                      nullptr) != 0)
            abort();
        arena_free(&a);
        state.PauseTiming();
        // Dropped untimed, so that staging tables don't pile up in the shared database.
        db_drop_dataset_table(g.db, db_duckdb_conn(g.db), staging);
        state.ResumeTiming();
    }
}

// The data panel's local replacement from the dialog's answer (the dialog read the header).
void BM_PanelReplace(benchmark::State& state)
{
    // Each pass replaces the same file again, so nothing has to be cleaned up between passes.
    for (auto _ : state) {
        Arena a = {};
        void* bytes = arena_alloc(&a, 1);
        ui_data_panel_replace_done(g.replace_id.c_str(), 0, g.csv.c_str(), (const char* const*)g.header.names,
                                   g.header.count, "", bytes, 1, &a);
    }
}

}  // namespace

// One iteration per repetition gives three separate samples, whose median is the middle one.
BENCHMARK(BM_IngestCsvPath)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PanelUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_IngestReplacing)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_PanelReplace)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    setup();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double ingest = reporter.median("BM_IngestCsvPath"), upload = reporter.median("BM_PanelUpload");
    double replacing = reporter.median("BM_IngestReplacing"), replace = reporter.median("BM_PanelReplace");
    std::vector<double> ui = g.ui_share_ms;
    std::sort(ui.begin(), ui.end());
    // With three uploads this is ui[1], the middle value; an even count takes the upper of the two
    // middle ones. The list is empty when a filter leaves the upload out.
    double ui_median = ui.empty() ? 0.0 : ui[ui.size() / 2];
    // Both medians must be positive, which also keeps the divisions below from dividing by zero.
    if (ingest > 0 && upload > 0) {
        printf("upload / ingest_csv_path: %.3f (target <= 1.1; %.0f ms / %.0f ms)\n", upload / ingest, upload, ingest);
        bench_table_row("panel upload / ingest_csv_path", upload / ingest, 1.1);
        printf("upload's UI-thread share / ingest_csv_path: %.4f (target <= 0.02; %.1f ms)\n", ui_median / ingest,
               ui_median);
        bench_table_row("upload's UI-thread share / ingest_csv_path", ui_median / ingest, 0.02);
    }
    if (replacing > 0 && replace > 0) {
        printf("local replace / ingest_csv_path_replacing: %.3f (target <= 1.2; %.0f ms / %.0f ms)\n",
               replace / replacing, replace, replacing);
        bench_table_row("local replace / ingest_csv_path_replacing", replace / replacing, 1.2);
    }
    // The order matters: the file registry shuts down while the database still exists, and the
    // directory goes last, once the database in it is closed.
    files_shutdown();
    db_destroy(g.db);
    std::filesystem::remove_all(g.dir);
    return 0;
}
