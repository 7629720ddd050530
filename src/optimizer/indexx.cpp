#include "optimizer/indexx.hpp"

#include <array>
#include <utility>

#include "core/stop.hpp"

namespace korvandel::optimizer {

namespace {
constexpr int M = 7;        // ranges of at most M elements go to straight insertion
constexpr int NSTACK = 50;  // entries of the stack of pending ranges (two per range)
}  // namespace

void indexx(int n, const float* arr, int* indx, core::Writer& msg) {
  // 1-based views: a(i) is arr(i), ix(i) is indx(i).
  auto a = [arr](int i) { return arr[i - 1]; };
  auto ix = [indx](int i) -> int& { return indx[i - 1]; };

  for (int j = 1; j <= n; ++j) ix(j) = j;
  std::array<int, NSTACK + 1> istack{};
  int jstack = 0;
  int l = 1;
  int ir = n;
  for (;;) {
    if (ir - l < M) {
      // Straight insertion: an entry moves left past strictly larger values only.
      for (int j = l + 1; j <= ir; ++j) {
        const int indxt = ix(j);
        const float v = a(indxt);
        int i = j - 1;
        for (; i >= l; --i) {
          if (a(ix(i)) <= v) break;
          ix(i + 1) = ix(i);
        }
        ix(i + 1) = indxt;
      }
      if (jstack == 0) break;
      ir = istack[static_cast<std::size_t>(jstack)];
      l = istack[static_cast<std::size_t>(jstack - 1)];
      jstack -= 2;
    } else {
      // Median of three in this order, leaving a(ix(l+1)) <= a(ix(l)) <= a(ix(ir)):
      // ix(l) is the partitioning entry, the outer two are sentinels.
      const int k = (l + ir) / 2;
      std::swap(ix(k), ix(l + 1));
      if (a(ix(l + 1)) > a(ix(ir))) std::swap(ix(l + 1), ix(ir));
      if (a(ix(l)) > a(ix(ir))) std::swap(ix(l), ix(ir));
      if (a(ix(l + 1)) > a(ix(l))) std::swap(ix(l + 1), ix(l));
      int i = l + 1;
      int j = ir;
      const int indxt = ix(l);
      const float pivot = a(indxt);
      for (;;) {
        do ++i; while (a(ix(i)) < pivot);
        do --j; while (a(ix(j)) > pivot);
        if (j < i) break;
        std::swap(ix(i), ix(j));
      }
      ix(l) = ix(j);
      ix(j) = indxt;
      jstack += 2;
      if (jstack > NSTACK) {
        msg.text("NSTACK too small in indexx");
        throw core::Stop("indexx: NSTACK too small");
      }
      // Push the larger sub-range, go on with the smaller one.
      if (ir - i + 1 >= j - l) {
        istack[static_cast<std::size_t>(jstack)] = ir;
        istack[static_cast<std::size_t>(jstack - 1)] = i;
        ir = j - 1;
      } else {
        istack[static_cast<std::size_t>(jstack)] = j - 1;
        istack[static_cast<std::size_t>(jstack - 1)] = l;
        l = i;
      }
    }
  }
}

}  // namespace korvandel::optimizer
