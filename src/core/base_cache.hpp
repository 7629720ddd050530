// The base of the last run, kept for the next runs of the process. A survey's
// grid file names one base list and one fitting grid for thousands of runs;
// reading 150-odd component files and putting them onto the fitting grid
// again for every run costs more than many a quick fit. Data only: the rules
// of its use (which inputs must match, when a file may be trusted) are in
// src/input/base_cache.
#ifndef KORVANDEL_CORE_BASE_CACHE_HPP
#define KORVANDEL_CORE_BASE_CACHE_HPP

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/arrays.hpp"

namespace korvandel::core {

// A file as stat(2) describes it: the file it is (device, inode), its size,
// and the times of its last change of content and of status, to the
// nanosecond. Two equal stamps are taken for one unchanged file.
struct FileStamp {
  unsigned long long dev = 0, ino = 0;
  long long size = 0;
  long long mtime_s = 0, mtime_ns = 0;
  long long ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The lines a step wrote, in order, each with its channel (true for the
// diagnostics side channel): what a reuse writes again.
using MessageLines = std::vector<std::pair<bool, std::string>>;

// Rows of spectra, rows(j)[i - 1] for component j and point i, reserved at
// their full size and left unwritten: the pages of memory come into use
// only as rows are filled, so that a process of one run, which never reuses
// its base, pays nothing for the room it does not fill.
class SpectrumRows {
 public:
  SpectrumRows(int n_components, int n_points)
      : n_(static_cast<std::size_t>(n_components) * static_cast<std::size_t>(n_points)),
        nl_(static_cast<std::size_t>(n_points)),
        v_(std::make_unique_for_overwrite<float[]>(n_)) {}
  // A copy (of a whole state, in the tests and benchmarks) holds the same bytes.
  SpectrumRows(const SpectrumRows& o)
      : n_(o.n_), nl_(o.nl_), v_(std::make_unique_for_overwrite<float[]>(n_)) {
    std::memcpy(v_.get(), o.v_.get(), n_ * sizeof(float));
  }
  SpectrumRows& operator=(const SpectrumRows& o) {
    SpectrumRows copy(o);
    std::swap(n_, copy.n_);
    std::swap(nl_, copy.nl_);
    std::swap(v_, copy.v_);
    return *this;
  }
  float* row(int j) { return v_.get() + static_cast<std::size_t>(j - 1) * nl_; }
  const float* row(int j) const { return v_.get() + static_cast<std::size_t>(j - 1) * nl_; }

 private:
  std::size_t n_, nl_;
  std::unique_ptr<float[]> v_;
};

struct BaseCache {
  BaseCache(int nb_max, int nl_max)
      : component_j(static_cast<std::size_t>(nb_max)),
        base_file(static_cast<std::size_t>(nb_max)),
        stamps(static_cast<std::size_t>(nb_max)),
        ol_base(nl_max),
        age_j(nb_max),
        Z_j(nb_max),
        Mstars(nb_max),
        aFe_j(nb_max),
        iYAV_flag(nb_max),
        of_base(nb_max, nl_max),
        l_syn(nl_max),
        on_grid(nb_max, nl_max) {}

  // ---- the read of the base list and its component files
  bool read_valid = false;
  // What the read depends on besides the files.
  std::string arq_base, base_dir;
  int i_FastBC03_FLAG_in = 0;
  bool power_law = false, verbose = false;
  // The files, stamped before they were read.
  FileStamp list_stamp;
  int N_base = 0;
  std::vector<std::string> component_j, base_file;
  std::vector<FileStamp> stamps;
  // What the read left in the run state.
  int Nl_base = 0;
  int i_FastBC03_FLAG_out = 0;
  Array1<float> ol_base, age_j, Z_j, Mstars, aFe_j;
  Array1<int> iYAV_flag;
  SpectrumRows of_base;  // rows 1..N_base, points 1..Nl_base
  MessageLines read_lines;

  // The run state holds the base of this entry, read or reused since the
  // run began (State::reset_for_run clears it).
  bool current = false;

  // ---- the base resampled onto a fitting grid
  bool grid_valid = false;
  int i_FastBC03_FLAG_grid = 0;
  int N_syn = 0;
  Array1<float> l_syn;  // the fitting grid, compared by its bits
  SpectrumRows on_grid;  // of_base(j, 1..N_syn) after resampling
  MessageLines grid_lines;

  // Counts, for the tests and the benchmarks.
  long long reads = 0, read_reuses = 0, resamplings = 0, resampling_reuses = 0;
};

}  // namespace korvandel::core

#endif
