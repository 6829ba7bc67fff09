// db_bridge (states, sorting and filtering): the one place where a sort and the parts of a view
// become the records of a database request. Labels, cells, heading-position and state-count
// requests all fill their sort, value filters, range filters and state filter through here, so
// the same view gives the same request whichever path asks.
// Owns nothing: every pointer written points into the sort or view given (see HostViewState for
// how long those live); a job copies the texts into its arena before the frame goes on.
// Threads: UI thread only.
#pragma once
#include "queries/db_cells_label_cache.h"
#include "queries/db_query_cells.h"
#include "states/view.h"
#include "storage/qel_db_sqlgen.h"

#include <stdint.h>

struct Arena;
struct Db;
struct DbHeadingPositionsReq;
struct DbParetoReq;
struct G3Context;
struct LabelOwnership;
struct Map;
struct MapAxisConfig;

enum { BRIDGE_PENDING_DELETES_MAX = 256 };  // staged deletions of one axis a request carries

// ---- Sort. Every sort goes over as descending (the database orders State and Group ascending
// regardless) with its type and its attribute. A State sort also carries its first 64 state ids
// and the label-state counter of `db` (so its label numbering is rebuilt after every label-state
// write); `db` may be NULL only for other sorts. A Group sort that carries states or names no
// column cannot be ordered: it goes over unsorted (type 0, nothing else) with one line on
// stderr, once until a different such sort comes. NULL sort is fatal.
DbSortSpec bridge_sort(Db* db, const SortSpec* sort);

// ---- Range filters, into out[DB_RANGE_FILTERS_MAX]: the view's range filters in order, then,
// when the view's timeline is armed, the timeline as one more filter marked inactive (the
// label tables carry it, only the cells apply it). With the timeline armed only the first 15
// of the view's filters fit, so the timeline is never the one dropped. Returns the number
// written. NULL view or out is fatal, and so is an armed timeline missing its column or
// either end.
int32_t bridge_view_range_filters(const HostViewState* view, DbRangeFilter* out);

// ---- Value filters, into out[DB_FILTERS_MAX]: the first 256 of the view, each as data-file id
// (zero bytes for an id that is not one), column and value. Returns the number written.
int32_t bridge_view_value_filters(const HostViewState* view, DbFilter* out);

// ---- State filter. Active when it lists a state or keeps the labels in none; then it carries
// its first 64 state ids, its three flags and, when it applies to rows or columns, the
// label-state counter of `db` (NULL db: 0), so that a label-state change makes a different
// request. An inactive filter goes over empty. NULL view is fatal.
DbStateFilterSpec bridge_state_filter(Db* db, const HostViewState* view);

// ---- Staged deletions of one axis (wire axis 0 rows, 1 columns): when the staged label edits
// belong to the map with that id, its first 256 deleted label texts, copied into `arena`;
// otherwise none. The database leaves those labels out.
void bridge_pending_delete_axis(Arena* arena, const char* map_id, int32_t wire_axis, const char* const** out,
                                int32_t* out_count);

// ---- Label ownership of one axis as a request carries it: enabled when any list is non-empty;
// at most 32 ranges (ranges past that or out of order are left out with one line); the index
// list stops at its first negative index; both lists are borrowed from the map record until the
// job copies them.
void bridge_ownership(const LabelOwnership* own, DbOwnershipSpec* out);

// ---- Heading-position requests of a sorted axis (axis_index 0 rows, 1 columns) under a view:
// the local user, both data sources of `cfg`, the view's value, range and state filters, its
// show-non-matching flags and the sort. The pareto request also carries the three band values
// (held to 32 bits) and the ownership of the sorted axis; the bands request the ownership of
// the sorted axis, then of the other one. With no map there is no ownership. The request points
// into `cfg`, `view` and `sort` until a job copies it. NULL arguments but the map are fatal.
void bridge_pareto_req(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                       const SortSpec* sort, int axis_index, DbParetoReq* out);
void bridge_heading_positions_req(G3Context* ctx, const Map* map, const MapAxisConfig* cfg, const HostViewState* view,
                                  const SortSpec* sort, int axis_index, DbHeadingPositionsReq* out);
