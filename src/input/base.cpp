#include "input/base.hpp"

#include <string>

#include "core/rounding.hpp"
#include "core/stop.hpp"
#include "input/base_cache.hpp"
#include "spectral/read_spectrum.hpp"

namespace korvandel::input {

using core::A;
using core::I;
using core::Lit;

namespace {

// The BC03/STELIB grid of 6900 points, recognised by the truncated values of
// seven of its wavelengths.
bool is_bc03_stelib_grid(const core::Array1<float>& l, int n) {
  if (n != 6900) return false;
  constexpr int point[7] = {1, 1000, 2000, 3000, 4738, 6361, 6900};
  constexpr int lambda[7] = {91, 3974, 4974, 5974, 7712, 9990, 1600000};
  for (int k = 0; k < 7; ++k) {
    if (core::trunc_int(l(point[k])) != lambda[k]) return false;
  }
  return true;
}

// Component j (j >= 2), read into comp_l with N points, must lie on the grid
// of component 1, which ol_base holds: the same number of points and the same
// wavelengths as read. The run keeps one grid for the whole base, so a
// component on another grid would be read at the wrong wavelengths (or get
// no flux past its end). Stops naming the component, its file and its first
// record that differs.
void check_same_grid(const core::State& st, int j, int N, const std::string& file,
                     core::Writer& msg) {
  const core::Array1<float>& l1 = st.work.ol_base;
  const int N1 = st.run.Nl_base;
  const core::Array1<float>& l = st.scratch.comp_l;
  const core::Array1<int>& rec = st.scratch.comp_records;
  const std::string name(core::rtrim(st.run.component_j[static_cast<std::size_t>(j - 1)]));
  const std::string_view arq = core::rtrim(file);
  const char* head = " [MAIN] PROBLEM w/base spectrum: component";
  const char* what = " is not on the grid of component 1: ";
  int i = 1;
  while (i <= N && i <= N1 && l(i) == l1(i)) ++i;
  // The record at fault: the first that differs, or the last one read.
  const int at = i <= N ? rec(i) : N > 0 ? rec(N) : 0;
  if (i <= N && i <= N1) {
    msg.free(head, j, " ", name, what, "record", rec(i), " of ", arq, " holds lambda =", l(i),
             ", component 1 has", l1(i));
  } else if (i <= N) {
    msg.free(head, j, " ", name, what, "record", rec(i), " of ", arq, " holds point", i,
             ", component 1 has", N1, " points");
  } else if (i <= N1) {
    if (N == 0) {
      msg.free(head, j, " ", name, what, arq, " holds no point, component 1 has", N1);
    } else {
      msg.free(head, j, " ", name, what, arq, " ends at record", rec(N), " after", N,
               " points, component 1 has", N1);
    }
  } else {
    return;
  }
  throw core::Stop("base component " + std::to_string(j) + " on another grid").at(arq, at);
}

// The read itself: the list, then every component file, each stamped by
// `record` before it is opened.
void read_base_files(core::State& st, const core::GridHeader& h, BaseReadRecord& record) {
  core::Writer& msg = record.msg();
  core::Run& r = st.run;
  core::Config& cfg = r.cfg;
  core::Work& w = st.work;

  core::InFile list(r.rec.arq_base, msg);
  core::Reader& in = list.reader();
  int N_base = 0;
  in.get(N_base);
  if (N_base > core::Nb_max) {
    msg.free(" [MAIN] OOPS! N_base > Nb_max: ", N_base, core::Nb_max);
    msg.free(" [MAIN] Run aborted!");
    throw core::Stop("too many base components");
  }
  // The built-in power law takes one more place in the arrays (it is added
  // by the run preparation for any positive i_FitPowerLaw).
  if (cfg.i_FitPowerLaw > 0 && N_base == core::Nb_max) {
    msg.free(" [MAIN] OOPS! N_base + PowerLaw > Nb_max: ", N_base + 1, core::Nb_max);
    msg.free(" [MAIN] Run aborted!");
    throw core::Stop("no room for the power-law component");
  }
  // A negative count has no meaning; every later loop and the parameter
  // vector count on N_base >= 0.
  if (N_base < 0) {
    msg.free(" [MAIN] OOPS! N_base < 0: ", N_base);
    msg.free(" [MAIN] Run aborted!");
    throw core::Stop("negative number of base components");
  }
  st.base.N_base = N_base;

  for (int j = 1; j <= N_base; ++j) {
    std::string spec_file = core::name_field("");
    // An empty value (",,") or a slash leaves the name as the run reset it,
    // "none".
    std::string component = r.component_j[static_cast<std::size_t>(j - 1)];
    float age = 0, Z = 0, Mstars = 0, aFe = 0;
    int iYAV = 0;
    in.read({core::name_ref(spec_file), &age, &Z, core::text(component, 15), &Mstars,
             &iYAV, &aFe});
    st.age_and_met.age_j(j) = age;
    st.age_and_met.Z_j(j) = Z;
    r.component_j[static_cast<std::size_t>(j - 1)] = component;
    r.Mstars(j) = Mstars;
    st.yav_stuff.iYAV_flag(j) = iYAV;
    r.aFe_j(j) = aFe;

    // The flux goes straight into of_base(j, .); the grid into comp_l, then
    // into ol_base (the first component's) or checked against it.
    const std::string file = core::join_dir(h.base_dir, spec_file);
    r.base_file[static_cast<std::size_t>(j - 1)] = file;
    record.component_file(j, file);
    core::Array1<float>& l = st.scratch.comp_l;
    int N = 0;
    spectral::ReadSpecWithHeader(file, core::Nl_max, N, l.data(), st.obase.of_base.row(j), msg,
                                 st.scratch.comp_records.data());

    if (cfg.i_FastBC03_FLAG == 1 && !is_bc03_stelib_grid(l, N)) {
      const std::string marks(80, '?');
      msg.text(marks);
      msg.write({Lit("OOPS! You have specified "),
                 Lit("i_FastBC03_FLAG = 1 (in arq_config) but the file: ")});
      msg.write({A()}, {file});
      msg.write({Lit("does NOT match the lambdas of "),
                 Lit("BC03/STELIB!! Reverting to i_FastBC03_FLAG = 0!")});
      msg.text(marks);
      cfg.i_FastBC03_FLAG = 0;
    }

    for (int i = 1; i <= N - 1; ++i) {
      if (!(l(i) < l(i + 1))) {
        msg.free(" [MAIN] PROBLEM w/base spectrum: ",
                 "lambda should be given in increasing order! : ", i, l(i), l(i + 1));
        msg.free(" [MAIN] base-file = ", file);
        throw core::Stop("base wavelengths do not increase").at(file);
      }
    }

    if (j == 1) {
      for (int i = 1; i <= N; ++i) w.ol_base(i) = l(i);
      r.Nl_base = N;
    } else {
      check_same_grid(st, j, N, file, msg);
    }
  }

  // Masses: a non-positive Mstars is reported; when none is positive, all
  // become 1.
  bool any_positive = false;
  for (int j = 1; j <= N_base; ++j) {
    if (r.Mstars(j) > 0) {
      any_positive = true;
    } else {
      msg.free(" [MAIN] ATT: Mstars <= 0!! ", "Fix it or disregard mass fractions on output...", j);
    }
  }
  if (!any_positive) {
    msg.free(" [MAIN] ATT: ALL Mstars <= 0!! WILL SET IT TO 1!");
    for (int j = 1; j <= N_base; ++j) r.Mstars(j) = 1.0f;
  }

  if (cfg.i_verbose > 0) {
    msg.write({Lit("**> Read base files: "), A(45), Lit(" N_base  = "), I(3)},
              {r.rec.arq_base, N_base});
    msg.write({Lit("    from dir = "), A()}, {core::dir_part(h.base_dir)});
  }
}

}  // namespace

void read_base(core::State& st, const core::GridHeader& h, core::Writer& msg) {
  // A later run of a survey on the same, unchanged base takes it as the
  // earlier run read it (input/base_cache).
  if (base_read_reusable(st, h)) {
    reuse_base_read(st, msg);
    return;
  }
  BaseReadRecord record(st, h, msg);
  read_base_files(st, h, record);
  record.keep();
}

}  // namespace korvandel::input
