-- axis sort 0
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT d."col" AS col_label, max(d.row_number) AS rd_sort_value
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."col"
 HAVING ((CAST(any_value(d."col") AS VARCHAR) >= '!' AND CAST(any_value(d."col") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."col") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT col_label, rd_sort_value AS sort_value FROM YD
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY (COALESCE(SV.sort_value, 0) >= 4611686018427387904) ASC, CASE WHEN COALESCE(SV.sort_value, 0) >= 4611686018427387904 THEN SV.sort_value END ASC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(NULL AS DOUBLE) AS sort_value_sum, CAST(NULL AS VARCHAR) AS group_key
FROM SortValues SV ORDER BY col_idx;
-- axis sort 1
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT d."col" AS col_label, SUM(d."col") AS rd_sort_value
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."col"
 HAVING ((CAST(any_value(d."col") AS VARCHAR) >= '!' AND CAST(any_value(d."col") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."col") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT col_label, rd_sort_value AS sort_value FROM YD
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(SV.sort_value AS DOUBLE) AS sort_value_sum, CAST(NULL AS VARCHAR) AS group_key
FROM SortValues SV ORDER BY col_idx;
-- axis sort 2
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT lower(trim(CAST(d."key" AS VARCHAR))) AS join_key, d."col" AS col_label, SUM(d."col") AS rd_sort_value
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND ((CAST(d."col" AS VARCHAR) >= '!' AND CAST(d."col" AS VARCHAR) < chr(128)) OR trim(CAST(d."col" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY lower(trim(CAST(d."key" AS VARCHAR))), d."col"
)
, SortValues AS (
 SELECT col_label, max(rd_sort_value) AS sort_value FROM YD GROUP BY col_label
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(SV.sort_value AS DOUBLE) AS sort_value_sum, CAST(NULL AS VARCHAR) AS group_key
FROM SortValues SV ORDER BY col_idx;
-- axis sort 3
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT lower(trim(CAST(d."key" AS VARCHAR))) AS join_key, d."col" AS col_label
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND ((CAST(d."col" AS VARCHAR) >= '!' AND CAST(d."col" AS VARCHAR) < chr(128)) OR trim(CAST(d."col" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY lower(trim(CAST(d."key" AS VARCHAR))), d."col"
)
, SortValues AS (
 SELECT col_label, count(*) AS sort_value FROM YD GROUP BY col_label
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(SV.sort_value AS DOUBLE) AS sort_value_sum, CAST(NULL AS VARCHAR) AS group_key
FROM SortValues SV ORDER BY col_idx;
-- axis sort 4
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT d."col" AS col_label
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."col"
 HAVING ((CAST(any_value(d."col") AS VARCHAR) >= '!' AND CAST(any_value(d."col") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."col") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT YD.col_label, min(COALESCE(ga.sort_value, 999)) AS sort_value
 FROM YD LEFT JOIN (SELECT entity_key, min(CASE state_id WHEN 's1' THEN 0 WHEN 's''2' THEN 1 ELSE 999 END) AS sort_value FROM label_state_assignments WHERE user_id=? AND entity_type='label' GROUP BY entity_key) ga ON hash(YD.col_label)=ga.entity_key
 GROUP BY YD.col_label
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(NULL AS DOUBLE) AS sort_value_sum, CAST(SV.sort_value AS VARCHAR) AS group_key
FROM SortValues SV ORDER BY col_idx;
-- axis sort 5
CREATE OR REPLACE TEMP TABLE t AS
WITH YD AS (
 SELECT d."col" AS col_label, min(COALESCE(CAST(d."col" AS VARCHAR), '')) AS rd_sort_value
 FROM serve_COLS d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."col" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."col") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."col" AS VARCHAR))) = lower(trim(?))) AND hash(d."col") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."col"
 HAVING ((CAST(any_value(d."col") AS VARCHAR) >= '!' AND CAST(any_value(d."col") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."col") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT col_label, rd_sort_value AS sort_value FROM YD
)
SELECT SV.col_label, dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.col_label ASC) - 1 AS col_idx, hash(SV.col_label) AS label_hash, CAST(NULL AS DOUBLE) AS sort_value_sum, COALESCE(NULLIF(CAST(SV.sort_value AS VARCHAR), ''), '(none)') AS group_key
FROM SortValues SV ORDER BY col_idx;
-- matrix sort 0
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label, max(d.row_number) AS rd_sort_value
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name"
 HAVING ((CAST(any_value(d."name") AS VARCHAR) >= '!' AND CAST(any_value(d."name") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."name") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT label, rd_sort_value AS sort_value FROM ED
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY (COALESCE(SV.sort_value, 0) >= 4611686018427387904) ASC, CASE WHEN COALESCE(SV.sort_value, 0) >= 4611686018427387904 THEN SV.sort_value END ASC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY (COALESCE(SV.sort_value, 0) >= 4611686018427387904) ASC, CASE WHEN COALESCE(SV.sort_value, 0) >= 4611686018427387904 THEN SV.sort_value END ASC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(NULL AS DOUBLE) AS sort_value_sum,
 CAST(NULL AS VARCHAR) AS group_key
 FROM SortValues SV ORDER BY row_idx;
-- matrix sort 1
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label, SUM(d."amount") AS rd_sort_value
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name"
 HAVING ((CAST(any_value(d."name") AS VARCHAR) >= '!' AND CAST(any_value(d."name") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."name") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT label, rd_sort_value AS sort_value FROM ED
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(SV.sort_value AS DOUBLE) AS sort_value_sum,
 CAST(NULL AS VARCHAR) AS group_key
 FROM SortValues SV ORDER BY row_idx;
-- matrix sort 2
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label, lower(trim(CAST(d."key" AS VARCHAR))) AS ck, SUM(d."amount") AS rd_sort_value
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND ((CAST(d."name" AS VARCHAR) >= '!' AND CAST(d."name" AS VARCHAR) < chr(128)) OR trim(CAST(d."name" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name", lower(trim(CAST(d."key" AS VARCHAR)))
)
, SortValues AS (
 SELECT label, max(rd_sort_value) AS sort_value FROM ED GROUP BY label
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY SV.sort_value DESC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(SV.sort_value AS DOUBLE) AS sort_value_sum,
 CAST(NULL AS VARCHAR) AS group_key
 FROM SortValues SV ORDER BY row_idx;
-- matrix sort 3
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label, lower(trim(CAST(d."key" AS VARCHAR))) AS ck
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND ((CAST(d."name" AS VARCHAR) >= '!' AND CAST(d."name" AS VARCHAR) < chr(128)) OR trim(CAST(d."name" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name", lower(trim(CAST(d."key" AS VARCHAR)))
)
, SortValues AS (
 SELECT label, count(*) AS sort_value FROM ED GROUP BY label
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(SV.sort_value AS DOUBLE) AS sort_value_sum,
 CAST(NULL AS VARCHAR) AS group_key
 FROM SortValues SV ORDER BY row_idx;
-- matrix sort 4
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name"
 HAVING ((CAST(any_value(d."name") AS VARCHAR) >= '!' AND CAST(any_value(d."name") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."name") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT ED.label, min(COALESCE(ga.sort_value, 999)) AS sort_value
 FROM ED LEFT JOIN (SELECT entity_key, min(CASE state_id WHEN 's1' THEN 0 WHEN 's''2' THEN 1 ELSE 999 END) AS sort_value FROM label_state_assignments WHERE user_id=? AND entity_type='label' GROUP BY entity_key) ga ON hash(ED.label)=ga.entity_key
 GROUP BY ED.label
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(NULL AS DOUBLE) AS sort_value_sum,
 CAST(SV.sort_value AS VARCHAR) AS group_key
 FROM SortValues SV ORDER BY row_idx;
-- matrix sort 5
CREATE OR REPLACE TEMP TABLE t AS
WITH ED AS (
 SELECT d."name" AS label, min(COALESCE(CAST(d."amount" AS VARCHAR), '')) AS rd_sort_value
 FROM serve_MATRIX d
 WHERE ((CAST(d."key" AS VARCHAR) >= '!' AND CAST(d."key" AS VARCHAR) < chr(128)) OR trim(CAST(d."key" AS VARCHAR))!='') AND d."name" NOT IN (?,?) AND d."name" NOT IN (?,?) AND ((row_number BETWEEN 1 AND 5) OR hash(d."name") IN (SELECT h FROM _own_hash_0)) AND (lower(trim(CAST(d."name" AS VARCHAR))) = lower(trim(?))) AND hash(d."name") IN (SELECT entity_key FROM label_state_assignments WHERE user_id = ? AND entity_type = 'label' AND state_id IN (?))
 GROUP BY d."name"
 HAVING ((CAST(any_value(d."name") AS VARCHAR) >= '!' AND CAST(any_value(d."name") AS VARCHAR) < chr(128)) OR trim(CAST(any_value(d."name") AS VARCHAR))!='')
)
, SortValues AS (
 SELECT label, rd_sort_value AS sort_value FROM ED
)
SELECT SV.label,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS row_idx,
 dense_rank() OVER (ORDER BY SV.sort_value ASC, SV.label ASC) - 1 AS col_idx,
 hash(SV.label) AS label_hash,
 CAST(NULL AS DOUBLE) AS sort_value_sum,
 COALESCE(NULLIF(CAST(SV.sort_value AS VARCHAR), ''), '(none)') AS group_key
 FROM SortValues SV ORDER BY row_idx;
