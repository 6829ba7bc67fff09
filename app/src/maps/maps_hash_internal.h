// The stb_ds hash-map calls the free-layout code uses, as functions: stb_ds takes the key's
// address, so these give every key expression a name. A lookup in an empty table would
// allocate one, and the table is passed by value, so an empty table answers before stb_ds is
// asked.
#pragma once
#include <stb/stb_ds.h>
#include <stddef.h>
#include <stdint.h>

template <typename E, typename K, typename V>
inline void maps__hm_put(E*& t, K k, V v)
{
    hmput(t, k, v);
}

template <typename E, typename K>
inline ptrdiff_t maps__hm_geti(E* t, K k)
{
    if (!t) return -1;
    return hmgeti(t, k);
}

template <typename E>
inline void maps__hm_del(E*& t, uint64_t k)
{
    (void)hmdel(t, k);
}
