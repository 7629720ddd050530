// Index sort (Press et al., Numerical Recipes, 2nd ed., sec. 8.4): the
// permutation that orders an array, by quicksort with median-of-three
// partitioning and straight insertion for ranges of at most 7 elements. Equal
// values come out in the order that this particular sort leaves them, which
// fixes how the reduced-base refit ranks components of equal light.
#ifndef KORVANDEL_OPTIMIZER_INDEXX_HPP
#define KORVANDEL_OPTIMIZER_INDEXX_HPP

#include "core/text_records.hpp"

namespace korvandel::optimizer {

// On return arr(indx(1)) <= arr(indx(2)) <= ... <= arr(indx(n)); arr is not
// changed. Both arrays point at element 1 and indx holds 1-based indices.
// Stops with "NSTACK too small in indexx" if the stack of 50 pending-range
// entries overflows (it holds about 2 log2(n) entries, so not for n <= 300).
void indexx(int n, const float* arr, int* indx, core::Writer& msg);

}  // namespace korvandel::optimizer

#endif
