// The request functions of the database workers' four job kinds, registered at start-up.
#include "queries/db_query_cells.h"

#include "queries/db_query_labels.h"

void db_queries_register_worker_jobs(void)
{
    db_query_cells_register_jobs();
    db_query_labels_register_jobs();
    db_state_counts_register_jobs();
}
