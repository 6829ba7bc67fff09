// ctest-labels: queries cells querycorrect
#include "queries/db_state_eval.h"

#include "core/arena.h"
#include "storage/qel_db_sqlgen.h"
#include "support/state_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// The file id in a condition decides which side of the map it belongs to. run() passes this one as
// the row file, the next as the column file, and the third is on neither axis.
const char* const ROW_FILE = "11111111-1111-1111-1111-111111111111";
const char* const COL_FILE = "22222222-2222-2222-2222-222222222222";
const char* const VALUE_ASSET = "33333333-3333-3333-3333-333333333333";

// States with their nodes, kept alive for one build.
struct Build {
    // A deque does not move its elements when one is added at the end. The state records point
    // into these trees and ids, and with a vector a later state could leave them dangling.
    std::deque<std::vector<DbDerivedNode>> trees;
    std::deque<std::string> ids;
    std::vector<DbStateDef> states;
    std::vector<const char*> legend;
    // Both are handed to the builder as they are; a set matrix also makes run() pass the row file
    // for both axes.
    uint8_t matrix = 0, grain = 0;
    std::vector<StateEvalValueAsset> assets;
    // The builder gets this arena for its output, and the destructor frees it, so the texts in out
    // must not be used after the Build is gone.
    Arena arena = {};
    StateEvalOut out = {};
    std::string err;

    ~Build() { arena_free(&arena); }
    // Adds one state in input order. That order matters to the tests, since the legend position,
    // and with it the mask bit, follows from it.
    void state(const std::string& id, std::vector<DbDerivedNode> nodes, int32_t expr_type = 0, bool in_legend = true)
    {
        ids.push_back(id);
        trees.push_back(std::move(nodes));
        DbStateDef d = {};
        d.id = ids.back().c_str();
        d.name = d.id;
        d.expr_type = expr_type;
        // A state without nodes gets a null pointer together with a count of 0.
        d.nodes = trees.back().empty() ? nullptr : trees.back().data();
        d.node_count = (int32_t)trees.back().size();
        states.push_back(d);
        // A state outside the legend is still passed to the builder, where other states may refer
        // to it.
        if (in_legend) legend.push_back(d.id);
    }
    StateEvalOut& run()
    {
        // The builder reports states it leaves out on stderr. Capturing it keeps the test output
        // quiet and makes the message comparable.
        testing::internal::CaptureStderr();
        state_eval_build(&arena, states.data(), (int32_t)states.size(), legend.data(), (int32_t)legend.size(), matrix,
                         grain, ROW_FILE, matrix ? ROW_FILE : COL_FILE, assets.data(), (int32_t)assets.size(), &out);
        err = testing::internal::GetCapturedStderr();
        return out;
    }
    // Every "<expr> AS <name>" of the joined select's state columns and of the steps after it.
    std::map<std::string, std::string> columns() const
    {
        // Reads the generated SQL back into a map from column name to expression, so a test can
        // check one column without spelling out the whole text.
        std::map<std::string, std::string> cols;
        auto split = [&cols](const std::string& list) {
            // Items start with ", " at paren depth 0 outside quotes.
            int depth = 0;
            bool quoted = false;
            size_t start = 0;
            for (size_t i = 0; i <= list.size(); i++) {
                // For ", a AS b, f(c, d) AS e" the first cut at 0 yields no item, the one at 8
                // yields "a AS b", the comma inside the parentheses is passed over, and the end of
                // the text closes the last item.
                bool cut = i == list.size() || (!quoted && depth == 0 && list.compare(i, 2, ", ") == 0);
                if (cut && i > start) {
                    std::string item = list.substr(start, i - start);
                    // The last " AS " is the one before the name; an expression may contain
                    // others, as in TRY_CAST(x AS DATE).
                    size_t as = item.rfind(" AS ");
                    if (as != std::string::npos) cols[item.substr(as + 4)] = item.substr(0, as);
                }
                if (cut) start = i + 2;
                // Must come before the read below, since the loop runs one step past the last
                // character.
                if (i == list.size()) break;
                char c = list[i];
                // A doubled quote inside a text flips the flag twice and so leaves it as it was.
                if (c == '\'') quoted = !quoted;
                else if (!quoted && c == '(') depth++;
                else if (!quoted && c == ')') depth--;
            }
        };
        split(out_state_cols());
        std::string ctes = out.state_ctes ? out.state_ctes : "";
        // Every later step has the form "(SELECT *", its new columns, then " FROM ". The 9 below
        // is the length of that opening, so the list keeps its leading comma.
        for (size_t at = ctes.find("(SELECT *"); at != std::string::npos; at = ctes.find("(SELECT *", at + 1)) {
            size_t end = ctes.find(" FROM ", at);
            split(ctes.substr(at + 9, end - at - 9));
        }
        return cols;
    }
    std::string out_state_cols() const { return out.state_cols ? out.state_cols : ""; }
    // The expression of the state column at `pos`.
    std::string expr_of(int32_t pos) const
    {
        auto cols = columns();
        auto it = cols.find("sm_" + std::to_string(pos));
        // A missing column is a failure but not a stop: the empty result lets the test go on to
        // its next check, and the message shows the SQL searched.
        EXPECT_NE(it, cols.end()) << out_state_cols() << (out.state_ctes ? out.state_ctes : "");
        return it == cols.end() ? "" : it->second;
    }
};

std::string flag_expr(const char* alias, int32_t node)
{
    // The expected reading of one condition of state 0: the flag column is aggregated with MAX,
    // and a NULL result falls to 0 through ELSE.
    return std::string("CASE WHEN MAX(") + alias + ".sm_0_n" + std::to_string(node) + ") = 1 THEN 1 ELSE 0 END";
}

TEST(StateEval, NothingToEvaluateLeavesEveryTextEmpty)
{
    Build b;
    // The only state is not in the legend and nothing refers to it, so it needs no column. The
    // texts must be empty, not null, for callers to append them as they are.
    b.state("a", {node_cond("x", 4, "1")}, 0, false);
    StateEvalOut& o = b.run();
    EXPECT_STREQ(o.state_cols, "");
    EXPECT_STREQ(o.row_cond_cols, "");
    EXPECT_STREQ(o.rule_mask_expr, "");
    EXPECT_STREQ(o.state_index_case, "");
    EXPECT_EQ(o.state_col_count, 0);
    EXPECT_EQ(o.has_rule_mask, 0);
    EXPECT_EQ(b.err, "");
}

TEST(StateEval, ConditionsBySideAndTypeWithQuotesDoubled)
{
    struct Case {
        const char* name;
        // Each node is the whole tree of state 0, hence the column name sm_0_n0. In node_cond the
        // second argument is the operator (0 is >, 1 is <, 2 is >=, 4 is =) and the fourth the
        // type (0 text, 1 number, 2 date).
        DbDerivedNode node;
        // One of the two expected lists is empty: a condition belongs to the row file or to the
        // column file, and without a file to the row side.
        const char* row_cols;
        const char* col_cols;
    } cases[] = {
        {"text on the row file, quote doubled", node_cond("name", 4, "O'Brien", 0, ROW_FILE),
         ", bool_or(\"name\" = 'O''Brien') AS sm_0_n0", ""},
        {"text without a file is the row side", node_cond("na\"me", 0, "b"),
         ", bool_or(\"na\"\"me\" > 'b') AS sm_0_n0", ""},
        {"number on the column file", node_cond("amount", 2, "5'", 1, COL_FILE), "",
         ", bool_or(\"amount\" >= TRY_CAST('5''' AS DOUBLE)) AS sm_0_n0"},
        {"date that is no date", node_cond("day", 1, "x", 2),
         ", bool_or(TRY_CAST(\"day\" AS DATE) < TRY_CAST('x' AS DATE)) AS sm_0_n0", ""},
        {"unknown operator compares equal", node_cond("n", 9, "v"),
         ", bool_or(\"n\" = 'v') AS sm_0_n0", ""},
        {"empty value is TRUE", node_cond("n", 3, ""), ", bool_or(TRUE) AS sm_0_n0", ""},
        {"no attribute is FALSE", node_cond("", 4, "v"), ", bool_or(FALSE) AS sm_0_n0", ""},
        {"text range", node_range("n", "a", "b'", 0),
         ", bool_or((\"n\" >= 'a' AND \"n\" <= 'b''')) AS sm_0_n0", ""},
        {"date range, upper bound only", node_range("day", "", "2024-01-05", 2),
         ", bool_or(TRY_CAST(\"day\" AS DATE) <= TRY_CAST('2024-01-05' AS DATE)) AS sm_0_n0",
         ""},
        {"number range, lower bound only", node_range("amount", "7", nullptr, 1, COL_FILE), "",
         ", bool_or(\"amount\" >= TRY_CAST('7' AS DOUBLE)) AS sm_0_n0"},
        {"range without bounds is TRUE", node_range("n", "", "", 0),
         ", bool_or(TRUE) AS sm_0_n0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build b;
        b.state("s", {c.node});
        StateEvalOut& o = b.run();
        EXPECT_STREQ(o.row_cond_cols, c.row_cols);
        EXPECT_STREQ(o.col_cond_cols, c.col_cols);
        // The zero list names the same column as the condition list, with the constant 0, and is
        // empty where that one is empty.
        EXPECT_STREQ(o.row_cond_zero_cols, c.row_cols[0] ? ", 0 AS sm_0_n0" : "");
        EXPECT_STREQ(o.col_cond_zero_cols, c.col_cols[0] ? ", 0 AS sm_0_n0" : "");
        // The side decides the alias too: a column-file flag is read from X_Data, a row-file flag
        // from Y_Data.
        EXPECT_EQ(b.expr_of(0), flag_expr(c.col_cols[0] ? "X_Data" : "Y_Data", 0));
        EXPECT_STREQ(o.entity_cond_cols, "");
        EXPECT_STREQ(o.value_joins, "");
    }
}

TEST(StateEval, TreeExpressions)
{
    // The root is node 0, so its two conditions are nodes 1 and 2 and their flags end in n1 and
    // n2.
    const std::string c1 = flag_expr("Y_Data", 1), c2 = flag_expr("Y_Data", 2);
    auto is_true = [](const std::string& e) { return "(" + e + " = 1)"; };
    auto neg = [](const std::string& e) { return "CASE WHEN " + e + " = 0 THEN 1 ELSE 0 END"; };
    struct Case {
        const char* name;
        // An inner node gives its type, the index of its first child and the number of children,
        // then optionally negated and op_and. Children lie next to each other: node_inner(0, 1, 2)
        // joins nodes 1 and 2.
        std::vector<DbDerivedNode> nodes;
        std::string expr;
    } cases[] = {
        {"AND", {node_inner(0, 1, 2), node_cond("a", 4, "1"), node_cond("b", 4, "2")},
         "CASE WHEN " + is_true(c1) + " AND " + is_true(c2) + " THEN 1 ELSE 0 END"},
        {"OR, negated", {node_inner(1, 1, 2, 1), node_cond("a", 4, "1"), node_cond("b", 4, "2")},
         neg("CASE WHEN " + is_true(c1) + " OR " + is_true(c2) + " THEN 1 ELSE 0 END")},
        {"GROUP with op_and 1 is AND", {node_inner(6, 1, 2, 0, 1), node_cond("a", 4, "1"), node_cond("b", 4, "2")},
         "CASE WHEN " + is_true(c1) + " AND " + is_true(c2) + " THEN 1 ELSE 0 END"},
        {"GROUP with op_and 0 is OR", {node_inner(6, 1, 2), node_cond("a", 4, "1"), node_cond("b", 4, "2")},
         "CASE WHEN " + is_true(c1) + " OR " + is_true(c2) + " THEN 1 ELSE 0 END"},
        {"NOT reads its first child only", {node_inner(2, 1, 2), node_cond("a", 4, "1"), node_cond("b", 4, "2")},
         "CASE WHEN " + c1 + " = 0 THEN 1 ELSE 0 END"},
        {"negated condition", {node_inner(0, 1, 1), [] { auto n = node_cond("a", 4, "1"); n.negated = 1; return n; }()},
         "CASE WHEN " + is_true(neg(c1)) + " THEN 1 ELSE 0 END"},
        {"AND without children", {node_inner(0, 1, 0)}, "1"},
        {"OR without children", {node_inner(1, 1, 0)}, "0"},
        {"negated AND without children", {node_inner(0, 1, 0, 1)}, neg("1")},
        {"negated NOT without children", {node_inner(2, 1, 0, 1)}, "0"},
        {"child outside the array", {node_inner(0, 5, 1)}, "CASE WHEN (0 = 1) THEN 1 ELSE 0 END"},
        {"type 5 and unknown types", {node_inner(1, 1, 2), node_inner(5, 0, 0), node_inner(42, 0, 0)},
         "CASE WHEN (0 = 1) OR (0 = 1) THEN 1 ELSE 0 END"},
        {"condition on a file of neither axis", {node_cond("a", 4, "1", 0, VALUE_ASSET)},
         "CASE WHEN 0 = 1 THEN 1 ELSE 0 END"},
    };
    // Missing parts have fixed values: AND of nothing is 1, OR of nothing is 0, and a child
    // outside the array reads as 0. A negated NOT without children is 0, because the two negations
    // cancel out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build b;
        b.state("s", c.nodes);
        b.run();
        EXPECT_EQ(b.expr_of(0), c.expr);
    }
}

// A state that reads another is computed once in a step after the joined select: its own
// conditions become columns there, and the REF reads the referenced state's column.
TEST(StateEval, ReferencedStateIsBuiltFirstAndReadAsAColumn)
{
    Build b;
    // A comes first in the input but reads B, so B must be built first: B gets column sm_0 and A
    // gets sm_1.
    b.state("A", {node_inner(0, 1, 2), node_ref("B"), node_cond("a", 4, "1")});
    b.state("B", {node_cond("b", 4, "2", 0, COL_FILE)});
    StateEvalOut& o = b.run();
    ASSERT_EQ(o.state_col_count, 2);
    EXPECT_STREQ(o.state_ids[0], "B");
    EXPECT_STREQ(o.state_ids[1], "A");
    EXPECT_STREQ(o.state_col_names[0], "sm_0");
    EXPECT_STREQ(o.state_col_names[1], "sm_1");
    const std::string b_expr = "CASE WHEN MAX(X_Data.sm_0_n0) = 1 THEN 1 ELSE 0 END";
    // A's own condition is node 2 of the second state built. Its flag is sm_1_n2, and as a column
    // of the joined select, for the later step to read, it becomes sm_1_c2.
    const std::string a_cond = "CASE WHEN MAX(Y_Data.sm_1_n2) = 1 THEN 1 ELSE 0 END";
    EXPECT_EQ(std::string(o.state_cols), ", " + b_expr + " AS sm_0, " + a_cond + " AS sm_1_c2");
    EXPECT_STREQ(o.state_ctes,
                 ", JoinedData AS (SELECT *, CASE WHEN (sm_0 = 1) AND (sm_1_c2 = 1) THEN 1 ELSE 0 END AS sm_1 FROM "
                 "JoinedStates0)\n");
    // When steps follow, the joined select gives up the name JoinedData and the last step takes
    // it. Whatever reads JoinedData afterwards finds the complete set of columns in both cases.
    EXPECT_STREQ(state_eval_joined_name(&o), "JoinedStates0");
    EXPECT_STREQ(o.col_cond_cols, ", bool_or(\"b\" = '2') AS sm_0_n0");
    EXPECT_STREQ(o.row_cond_cols, ", bool_or(\"a\" = '1') AS sm_1_n2");
    // Legend order is input order: A is position 0, B position 1.
    EXPECT_STREQ(o.rule_mask_expr,
                 "((CASE WHEN JD.sm_1 = 1 THEN (CAST(1 AS UBIGINT) << 0) ELSE CAST(0 AS UBIGINT) END) | "
                 "(CASE WHEN JD.sm_0 = 1 THEN (CAST(1 AS UBIGINT) << 1) ELSE CAST(0 AS UBIGINT) END)) AS rule_mask");
    // The mask can hold several states, the index only one. When A and B both hold, the mask is 1
    // | 2 = 3, while the first branch makes the index 0.
    EXPECT_STREQ(o.state_index_case, "CASE WHEN JD.sm_1 = 1 THEN 0 WHEN JD.sm_0 = 1 THEN 1 ELSE NULL END");
    EXPECT_EQ(o.has_rule_mask, 1);

    // Without references there are no steps: the states stay in the joined select.
    Build plain;
    plain.state("B", {node_cond("b", 4, "2", 0, COL_FILE)});
    EXPECT_STREQ(plain.run().state_ctes, "");
    EXPECT_STREQ(state_eval_joined_name(&plain.out), "JoinedData");
}

// A chain of 64 states, each reading the previous one twice: one step per link, each reading
// the previous state's column, and the text grows by a fixed amount per state (it doubled per
// link while references were copied in full).
TEST(StateEval, AChainOfReferencesGrowsLinearly)
{
    // Builds a chain of n states and returns the combined length of the generated texts.
    auto chain_size = [](int n) {
        Build b;
        // The REF nodes are made from these strings by pointer, so the names must stay in place
        // until run() has read them.
        std::deque<std::string> names;
        for (int i = 0; i < n; i++) names.push_back("s" + std::to_string(i));
        b.state(names[0], {node_cond("a", 4, "1")});
        for (int i = 1; i < n; i++)
            b.state(names[i], {node_inner(0, 1, 2), node_ref(names[i - 1].c_str()), node_ref(names[i - 1].c_str())});
        StateEvalOut& o = b.run();
        EXPECT_EQ(o.state_col_count, n);
        EXPECT_EQ(b.err, "");
        for (int i = 1; i < n; i++) {
            std::string prev = "sm_" + std::to_string(i - 1);
            EXPECT_EQ(b.expr_of(i), "CASE WHEN (" + prev + " = 1) AND (" + prev + " = 1) THEN 1 ELSE 0 END");
        }
        std::string ctes = o.state_ctes;
        // The first state has no reference and stays in the joined select, so n states need n - 1
        // steps.
        size_t steps = 0;
        for (size_t at = ctes.find("SELECT *"); at != std::string::npos; at = ctes.find("SELECT *", at + 1)) steps++;
        EXPECT_EQ(steps, (size_t)n - 1);
        return strlen(o.state_cols) + strlen(o.state_ctes) + strlen(o.rule_mask_expr) + strlen(o.state_index_case);
    };
    // The allowance is 320 characters per state: 20480 for 64 states, and 10240 for the 32 added
    // ones. The second check catches growth that a small start would hide in the first.
    size_t s32 = chain_size(32), s64 = chain_size(64);
    EXPECT_LE(s64, 64u * 320u);
    EXPECT_LE(s64 - s32, 32u * 320u);
}

TEST(StateEval, CyclesAreLeftOutWithOneLine)
{
    Build b;
    b.state("A", {node_ref("B")});
    b.state("B", {node_ref("A")});
    // C is not part of the loop but reads A, which cannot be evaluated, so C is left out as well:
    // three of four states.
    b.state("C", {node_inner(0, 1, 2), node_cond("c", 4, "1"), node_ref("A")});
    b.state("D", {node_inner(1, 1, 2), node_cond("d", 4, "1"), node_ref("missing")});
    StateEvalOut& o = b.run();
    EXPECT_EQ(b.err, "state_eval_build: 3 of 4 states form a reference cycle and will not be evaluated\n");
    // D is now the first column, sm_0, yet keeps bit 3 and index 3 below, its place in the legend.
    // States left out must not shift the positions of the others.
    ASSERT_EQ(o.state_col_count, 1);
    EXPECT_STREQ(o.state_ids[0], "D");
    EXPECT_STREQ(o.rule_mask_expr,
                 "((CASE WHEN JD.sm_0 = 1 THEN (CAST(1 AS UBIGINT) << 3) ELSE CAST(0 AS UBIGINT) END)) AS rule_mask");
    EXPECT_STREQ(o.state_index_case, "CASE WHEN JD.sm_0 = 1 THEN 3 ELSE NULL END");
    // Only D's condition gets a flag column; the one of C would be computed for nobody.
    EXPECT_EQ(o.row_cond_cols, std::string(", bool_or(\"d\" = '1') AS sm_0_n1"));
    // D reads a state that does not exist: a step of its own, its REF false.
    EXPECT_EQ(b.expr_of(0), "CASE WHEN (sm_0_c1 = 1) OR (0 = 1) THEN 1 ELSE 0 END");
    EXPECT_EQ(b.columns()["sm_0_c1"], "CASE WHEN MAX(Y_Data.sm_0_n1) = 1 THEN 1 ELSE 0 END");

    Build self;
    // A state that reads itself is a cycle of one.
    self.state("S", {node_ref("S")});
    EXPECT_EQ(self.run().state_col_count, 0);
    EXPECT_EQ(self.err, "state_eval_build: 1 of 1 states form a reference cycle and will not be evaluated\n");
}

TEST(StateEval, LegendSkipsStatesThatCannotHold)
{
    Build b;
    // The first three can have no effect: one has no nodes, one has expression type 2, and one
    // joins only a type 5 node, which reads as false. The last one keeps its type 5 child but has
    // a real condition beside it.
    b.state("empty", {});
    b.state("hidden", {node_cond("a", 4, "1")}, 2);
    b.state("inert", {node_inner(0, 1, 1), node_inner(5, 0, 0)});
    b.state("live", {node_inner(0, 1, 2), node_inner(5, 0, 0), node_cond("a", 4, "1")});
    // A null or unknown id still takes up its position, so the entries after it keep their
    // numbers.
    b.legend.push_back(nullptr);
    b.legend.push_back("not-a-state");
    // Position 64 and later get no bit, but still a CASE branch.
    while (b.legend.size() < 64) b.legend.push_back("nothing");
    // The padding above fills positions up to 63, so this second entry for the same state lands on
    // 64, one past the last bit of the 64-bit mask.
    b.legend.push_back("live");
    StateEvalOut& o = b.run();
    // All four states have columns; they are skipped in the mask and the index only.
    ASSERT_EQ(o.state_col_count, 4);
    EXPECT_EQ(b.expr_of(0), "0");  // a state without nodes still has its column
    EXPECT_STREQ(o.rule_mask_expr,
                 "((CASE WHEN JD.sm_3 = 1 THEN (CAST(1 AS UBIGINT) << 3) ELSE CAST(0 AS UBIGINT) END)) AS rule_mask");
    // Both branches test the same column, so 3 wins over 64.
    EXPECT_STREQ(o.state_index_case, "CASE WHEN JD.sm_3 = 1 THEN 3 WHEN JD.sm_3 = 1 THEN 64 ELSE NULL END");
}

TEST(StateEval, ObjectGrainAndValueAssets)
{
    const char* columns[] = {"price", "tag"};
    Build b;
    b.grain = 1;
    // No condition reads this first asset, so it gets no join. The alias number is still the
    // position in the list, which makes the second one VA1.
    b.assets.push_back({"44444444-4444-4444-4444-444444444444", columns, 2});
    b.assets.push_back({VALUE_ASSET, columns, 2});
    // Node 1 reads a listed column of the asset. Node 2 names a column the asset does not list, so
    // it becomes the constant 0 = 1 instead of SQL that fails. Node 3 is an ordinary row
    // condition.
    b.state("V", {node_inner(0, 1, 3), node_cond("price", 0, "5", 1, VALUE_ASSET), node_cond("missing", 4, "x", 0, VALUE_ASSET),
                  node_cond("a", 4, "1")});
    b.state("R", {node_ref("V")});
    StateEvalOut& o = b.run();
    ASSERT_EQ(o.state_col_count, 2);
    const std::string value = "MAX(CASE WHEN TRY_CAST(VA1.\"price\" AS DOUBLE) > TRY_CAST('5' AS DOUBLE) THEN 1 ELSE 0 END)";
    // The window covers a whole cell, meaning one row label with one column label.
    const std::string part = " OVER (PARTITION BY Y_Data.row_label, X_Data.col_label)";
    // At object grain each state has two columns. This one judges a single object's group, and
    // counts the row flag only where OS.entity_ck is set.
    const std::string per_row = "CASE WHEN (CASE WHEN " + value + " = 1 THEN 1 ELSE 0 END = 1) AND (CASE WHEN 0 = 1 THEN 1 ELSE 0 END = 1)"
                                " AND (CASE WHEN MAX(CASE WHEN OS.entity_ck IS NOT NULL THEN Y_Data.sm_0_n3 ELSE 0 END) = 1 THEN 1 ELSE 0 END = 1)"
                                " THEN 1 ELSE 0 END";
    // The same tree for the whole cell: the inner MAX works within the group, the outer windowed
    // MAX carries the result across all groups of the cell.
    const std::string whole = "CASE WHEN (CASE WHEN MAX(" + value + ")" + part + " = 1 THEN 1 ELSE 0 END = 1) AND (CASE WHEN 0 = 1 THEN 1 ELSE 0 END = 1)"
                              " AND (CASE WHEN MAX(MAX(Y_Data.sm_0_n3))" + part + " = 1 THEN 1 ELSE 0 END = 1)"
                              " THEN 1 ELSE 0 END";
    // A state with a REF uses its whole-cell expression in both columns: V's whole-cell column.
    EXPECT_EQ(std::string(o.state_cols), ", " + per_row + " AS sm_0, " + whole + " AS wcm_0");
    EXPECT_STREQ(o.state_ctes, ", JoinedData AS (SELECT *, wcm_0 AS sm_1, wcm_0 AS wcm_1 FROM JoinedStates0)\n");
    EXPECT_STREQ(o.row_cond_cols, ", bool_or(\"a\" = '1') AS sm_0_n3");
    // The table name is the asset id with its hyphens turned into underscores. At object grain the
    // join also matches object_id, or one object would see the values of the others in its cell.
    EXPECT_STREQ(o.value_joins, " LEFT JOIN serve_33333333_3333_3333_3333_333333333333 VA1 ON VA1.row_hash = "
                                "hash(Y_Data.row_label) AND VA1.col_hash = hash(X_Data.col_label) AND VA1.object_id = "
                                "OS.object_id\n");
    EXPECT_STREQ(o.whole_cell_mask_expr,
                 "((CASE WHEN JD.wcm_0 = 1 THEN (CAST(1 AS UBIGINT) << 0) ELSE CAST(0 AS UBIGINT) END) | "
                 "(CASE WHEN JD.wcm_1 = 1 THEN (CAST(1 AS UBIGINT) << 1) ELSE CAST(0 AS UBIGINT) END)) AS whole_cell_mask");
}

TEST(StateEval, ValueConditionForms)
{
    const char* columns[] = {"day", "tag"};
    Build b;
    b.assets.push_back({VALUE_ASSET, columns, 2});
    // A date range and a text comparison on one asset share a single join, and the quotes in x'
    // and it's are doubled as for file conditions.
    b.state("V", {node_inner(0, 1, 2), node_range("day", "2024-01-01", "x'", 2, VALUE_ASSET), node_cond("tag", 4, "it's", 0, VALUE_ASSET)});
    b.run();
    EXPECT_EQ(b.expr_of(0),
              "CASE WHEN (CASE WHEN MAX(CASE WHEN (TRY_CAST(VA0.\"day\" AS DATE) >= TRY_CAST('2024-01-01' AS DATE) AND "
              "TRY_CAST(VA0.\"day\" AS DATE) <= TRY_CAST('x''' AS DATE)) THEN 1 ELSE 0 END) = 1 THEN 1 ELSE 0 END = 1) AND "
              "(CASE WHEN MAX(CASE WHEN VA0.\"tag\" = 'it''s' THEN 1 ELSE 0 END) = 1 THEN 1 ELSE 0 END = 1) THEN 1 ELSE 0 END");
    EXPECT_STREQ(b.out.row_cond_cols, "");  // value conditions get no flag column
    // Grain is 0 here, so the join stops at the row and column hashes and has no object_id.
    EXPECT_STREQ(b.out.value_joins, " LEFT JOIN serve_33333333_3333_3333_3333_333333333333 VA0 ON VA0.row_hash = "
                                    "hash(Y_Data.row_label) AND VA0.col_hash = hash(X_Data.col_label)\n");
}

TEST(StateEval, MatrixConditionsAreEntityColumnsReadThroughE1)
{
    Build b;
    // With matrix set, run() passes the same file for both axes, so the file id cannot tell the
    // sides apart as it does in the other tests.
    b.matrix = 1;
    b.grain = 1;
    // The node with a file id is read through e1 and the one without through e2, in both state
    // columns below.
    b.state("M", {node_inner(0, 1, 2), node_cond("name", 4, "Oslo", 0, ROW_FILE), node_cond("kind", 4, "x")});
    StateEvalOut& o = b.run();
    // The comparisons stand bare, without bool_or, unlike the row and column conditions; the
    // aggregation happens later in the state columns.
    EXPECT_STREQ(o.entity_cond_cols, ", \"name\" = 'Oslo' AS sm_0_n1, \"kind\" = 'x' AS sm_0_n2");
    EXPECT_STREQ(o.entity_cond_zero_cols, ", 0 AS sm_0_n1, 0 AS sm_0_n2");
    EXPECT_STREQ(o.row_cond_cols, "");
    EXPECT_STREQ(o.col_cond_cols, "");
    EXPECT_EQ(std::string(o.state_cols),
              ", CASE WHEN (CASE WHEN MAX(CASE WHEN OS.entity_ck IS NOT NULL THEN e1.sm_0_n1 ELSE 0 END) = 1 THEN 1 ELSE 0 "
              "END = 1) AND (CASE WHEN MAX(CASE WHEN OS.entity_ck IS NOT NULL THEN e2.sm_0_n2 ELSE 0 END) = 1 THEN 1 ELSE 0 "
              "END = 1) THEN 1 ELSE 0 END AS sm_0, CASE WHEN (CASE WHEN MAX(MAX(e1.sm_0_n1)) OVER (PARTITION BY e2.label, "
              "e1.label) = 1 THEN 1 ELSE 0 END = 1) AND (CASE WHEN MAX(MAX(e2.sm_0_n2)) OVER (PARTITION BY e2.label, "
              "e1.label) = 1 THEN 1 ELSE 0 END = 1) THEN 1 ELSE 0 END AS wcm_0");
}

// Trees from the database or a peer: nothing here may stop the program.
TEST(StateEval, DeepTreesAndLongExpressionsAreLeftOutNotFatal)
{
    // Depth 15 builds; depth 16 (17 levels) and looping child links are left out.
    auto chain = [](int32_t levels) {
        std::vector<DbDerivedNode> nodes;
        // Each inner node has the next node as its only child, and the condition is the last one.
        // For 16 levels that makes 15 inner nodes and the condition at index 15, hence sm_0_n15
        // below.
        for (int32_t i = 0; i + 1 < levels; i++) nodes.push_back(node_inner(0, i + 1, 1));
        nodes.push_back(node_cond("a", 4, "1"));
        return nodes;
    };
    Build deep;
    deep.state("ok", chain(16));
    deep.state("deep", chain(17));
    // The first child of node 0 is node 0 itself. Without a depth limit, walking this tree would
    // not end.
    deep.state("loop", {node_inner(1, 0, 2)});
    deep.state("uses-deep", {node_ref("deep")});
    StateEvalOut& o = deep.run();
    ASSERT_EQ(o.state_col_count, 2);
    EXPECT_STREQ(o.state_ids[0], "ok");
    EXPECT_STREQ(o.state_ids[1], "uses-deep");
    // A state left out for its depth does not take its readers with it, as a cycle does: the REF
    // just reads as 0.
    EXPECT_EQ(deep.expr_of(1), "0");  // its REF names a state left out
    EXPECT_STREQ(o.row_cond_cols, ", bool_or(\"a\" = '1') AS sm_0_n15");
    EXPECT_NE(deep.err.find("state_eval_build: 2 of 4 states have a condition tree deeper than 15 levels"),
              std::string::npos)
        << deep.err;

    // A state whose own conditions pass the cap is left out with one line.
    Build wide;
    // Each value is half the cap, so one condition could still fit but the two together, with the
    // SQL around them, cannot.
    std::string long_value(CELLS_SQL_CAP / 2, 'v');
    wide.state("wide", {node_inner(0, 1, 2), node_cond("a", 4, long_value.c_str()), node_cond("b", 4, long_value.c_str())});
    wide.state("next", {node_ref("wide")});
    StateEvalOut& t = wide.run();
    EXPECT_EQ(t.state_col_count, 1);
    EXPECT_EQ(wide.expr_of(0), "0");  // its REF names the state left out
    // The rest of the output must stay below the cap once the oversized state is out.
    EXPECT_LT(strlen(t.state_cols), (size_t)CELLS_SQL_CAP);
    EXPECT_NE(wide.err.find("will not be evaluated"), std::string::npos);
    // Exactly one newline: the state that only reads the missing one adds no message of its own.
    EXPECT_EQ(std::count(wide.err.begin(), wide.err.end(), '\n'), 1);
}

}  // namespace
