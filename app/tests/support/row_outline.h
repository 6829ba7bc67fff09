// Resident row labels in the real outline and label buffer without an open map: for the tests
// of what acts on the context selection's labels (moves, deletes, the controller's buttons).
#pragma once
#include "axes/headings.h"
#include "axes/labels.h"

#include <stdint.h>

#include <string>
#include <vector>

// Both axes' outlines, shifts, selection and label buffers back to empty.
inline void row_outline_reset(void)
{
    outlines_clear();
    clear_shifts_both_axes();
    clear_label_selection();
    lazy_label_buffer_clear(label_buffer_of_axis(1));
    lazy_label_buffer_clear(label_buffer_of_axis(2));
}

// Row labels at slots 0, 1, ... with these hashes, each named by its hash.
inline void row_outline_put(const std::vector<uint64_t>& hashes)
{
    LazyLabelBuffer* buf = label_buffer_of_axis(1);
    for (size_t i = 0; i < hashes.size(); i++) {
        Label l = {};
        l.text = create_text_from_char_string(std::to_string(hashes[i]).c_str());
        l.hash = hashes[i];
        l.index = l.original_index = l.db_index = (int64_t)i;
        label_buffer_put(buf, (int64_t)i, &l);
    }
    outline_set_total(axis_outline(1), (int64_t)hashes.size());
}

// The row outline, slot by slot: label hashes, 0 for a heading.
inline std::vector<uint64_t> row_outline_hashes(void)
{
    std::vector<uint64_t> out;
    for (int64_t s = 0; s < axis_outline(1)->total_items; s++) {
        const Label* l = get_label_with_index(1, s);
        out.push_back(l ? l->hash : 0);
    }
    return out;
}
