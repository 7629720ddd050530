#include "optimizer/indexx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <vector>

using korvandel::optimizer::indexx;
using korvandel::core::Writer;

namespace {

std::vector<int> sort_index(const std::vector<float>& arr) {
  std::ostringstream out;
  Writer msg(out);
  std::vector<int> idx(arr.size());
  indexx(static_cast<int>(arr.size()), arr.data(), idx.data(), msg);
  EXPECT_EQ(out.str(), "");
  return idx;
}

}  // namespace

TEST(Indexx, OrdersRandomArraysLikeAStableSort) {
  std::mt19937 gen(20240611);
  for (int n : {1, 2, 7, 8, 9, 15, 64, 97, 150, 299, 300}) {
    for (int levels : {3, 1000000}) {  // many ties, then nearly none
      std::uniform_int_distribution<int> pick(0, levels - 1);
      std::vector<float> arr(static_cast<std::size_t>(n));
      for (float& a : arr) a = static_cast<float>(pick(gen)) / static_cast<float>(levels);
      const std::vector<float> before = arr;
      const std::vector<int> idx = sort_index(arr);
      EXPECT_EQ(arr, before) << "arr is not changed";

      std::vector<int> perm = idx;
      std::sort(perm.begin(), perm.end());
      std::vector<int> one_to_n(static_cast<std::size_t>(n));
      std::iota(one_to_n.begin(), one_to_n.end(), 1);
      ASSERT_EQ(perm, one_to_n) << "a permutation of 1..n, n = " << n;

      std::vector<int> stable(one_to_n);
      std::stable_sort(stable.begin(), stable.end(),
                       [&](int a, int b) { return arr[a - 1] < arr[b - 1]; });
      for (int k = 0; k < n; ++k)
        EXPECT_EQ(arr[idx[k] - 1], arr[stable[k] - 1]) << "n = " << n << ", k = " << k + 1;
    }
  }
}

TEST(Indexx, TieOrderOfThePartitioningSort) {
  // Worked by hand for eight equal values: the median-of-three step swaps
  // entries 4 and 2 (k = 4); the scans stop on every equal entry and swap
  // 3 with 7 and 4 with 6, meet at 5 and cross; the partitioning entry goes
  // to position 4. The ranges 1..3 and 6..8 are then too short to partition
  // and insertion, which moves past larger values only, leaves them.
  EXPECT_EQ(sort_index(std::vector<float>(8, 0.25f)), (std::vector<int>{6, 4, 7, 1, 5, 2, 3, 8}));
  // Up to seven elements only straight insertion runs, which keeps ties in
  // index order.
  EXPECT_EQ(sort_index({0.5f, 0.1f, 0.5f, 0.1f, 0.3f, 0.1f, 0.5f}),
            (std::vector<int>{2, 4, 6, 5, 1, 3, 7}));
}
