// Condition-tree nodes of states for the tests of the state SQL and the queries that use it.
// Texts are borrowed: they must outlive the node.
#pragma once
#include "queries/db_state_eval.h"

inline DbDerivedNode node_cond(const char* attr, int32_t op, const char* value, int32_t type = 0,
                               const char* asset = nullptr)
{
    DbDerivedNode n = {};
    n.node_type = DERIVED_NODE_COND;
    n.attribute = attr;
    n.op = op;
    n.value = value;
    n.value_type = type;
    n.asset_id = asset;
    return n;
}

// A range condition; empty or NULL bounds are open.
inline DbDerivedNode node_range(const char* attr, const char* from, const char* to, int32_t type,
                                const char* asset = nullptr)
{
    DbDerivedNode n = node_cond(attr, DERIVED_OP_RANGE, nullptr, type, asset);
    n.range_from = from;
    n.range_to = to;
    return n;
}

// AND, OR, NOT, GROUP or any other type over the `count` nodes from `first`.
inline DbDerivedNode node_inner(int32_t type, int32_t first, int32_t count, uint8_t negated = 0, uint8_t op_and = 0)
{
    DbDerivedNode n = {};
    n.node_type = type;
    n.first_child = first;
    n.child_count = count;
    n.negated = negated;
    n.op_and = op_and;
    return n;
}

inline DbDerivedNode node_ref(const char* id, uint8_t negated = 0)
{
    DbDerivedNode n = {};
    n.node_type = DERIVED_NODE_REF;
    n.ref_state_id = id;
    n.negated = negated;
    return n;
}
