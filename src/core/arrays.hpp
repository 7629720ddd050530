// 1-based fixed-size arrays, so that the code reads like the formulas
// (`l_obs(i)`, `chainpar(k, c)`, `f_base(j, i)`) while the storage order stays
// hidden. All of them are sized once, at start-up, and never resized.
#ifndef KORVANDEL_CORE_ARRAYS_HPP
#define KORVANDEL_CORE_ARRAYS_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

namespace korvandel::core {

// a(i), i = 1 .. n.
template <class T>
class Array1 {
 public:
  explicit Array1(int n, T init = T{}) : v_(static_cast<std::size_t>(n), init) {}
  T& operator()(int i) { return v_[static_cast<std::size_t>(i - 1)]; }
  const T& operator()(int i) const { return v_[static_cast<std::size_t>(i - 1)]; }
  // Pointer to element 1; p[i - 1] is a(i).
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  int size() const { return static_cast<int>(v_.size()); }
  void fill(T value) { std::fill(v_.begin(), v_.end(), value); }

 private:
  std::vector<T> v_;
};

// a(i, k), i = 1 .. n1, k = 1 .. n2, first index fastest: column k (all i for
// one k) is contiguous. Used for the chain arrays, parameter index fastest.
template <class T>
class Array2 {
 public:
  Array2(int n1, int n2, T init = T{})
      : n1_(n1), n2_(n2), v_(static_cast<std::size_t>(n1) * static_cast<std::size_t>(n2), init) {}
  T& operator()(int i, int k) { return v_[index(i, k)]; }
  const T& operator()(int i, int k) const { return v_[index(i, k)]; }
  // Pointer to a(1, k); p[i - 1] is a(i, k).
  T* col(int k) { return v_.data() + index(1, k); }
  const T* col(int k) const { return v_.data() + index(1, k); }
  int n1() const { return n1_; }
  int n2() const { return n2_; }
  void fill(T value) { std::fill(v_.begin(), v_.end(), value); }

 private:
  std::size_t index(int i, int k) const {
    return static_cast<std::size_t>(k - 1) * static_cast<std::size_t>(n1_) +
           static_cast<std::size_t>(i - 1);
  }
  int n1_, n2_;
  std::vector<T> v_;
};

// Spectra of the base: s(j, i) is component j at point i. Each component's
// spectrum is contiguous in wavelength, which keeps the per-component loops
// (resampling, smoothing, the series terms of the fast chi2) contiguous.
class Spectra {
 public:
  Spectra(int n_components, int n_points)
      : nb_(n_components),
        nl_(n_points),
        v_(static_cast<std::size_t>(n_components) * static_cast<std::size_t>(n_points), 0.0f) {}
  float& operator()(int j, int i) { return v_[index(j, i)]; }
  const float& operator()(int j, int i) const { return v_[index(j, i)]; }
  // Pointer to s(j, 1); p[i - 1] is s(j, i).
  float* row(int j) { return v_.data() + index(j, 1); }
  const float* row(int j) const { return v_.data() + index(j, 1); }
  int n_components() const { return nb_; }
  int n_points() const { return nl_; }
  void fill(float value) { std::fill(v_.begin(), v_.end(), value); }

 private:
  std::size_t index(int j, int i) const {
    return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(nl_) +
           static_cast<std::size_t>(i - 1);
  }
  int nb_, nl_;
  std::vector<float> v_;
};

}  // namespace korvandel::core

#endif
