#include "input/base.hpp"

#include <string>

#include "core/rounding.hpp"
#include "core/stop.hpp"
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

}  // namespace

void read_base(core::State& st, const core::GridHeader& h, core::Writer& msg) {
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

    // The flux goes straight into of_base(j, .); the grid into ol_base.
    const std::string file = core::join_dir(h.base_dir, spec_file);
    r.base_file[static_cast<std::size_t>(j - 1)] = file;
    spectral::ReadSpecWithHeader(file, core::Nl_max, r.Nl_base, w.ol_base.data(),
                                 st.obase.of_base.row(j), msg);

    if (cfg.i_FastBC03_FLAG == 1 && !is_bc03_stelib_grid(w.ol_base, r.Nl_base)) {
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

    for (int i = 1; i <= r.Nl_base - 1; ++i) {
      if (!(w.ol_base(i) < w.ol_base(i + 1))) {
        msg.free(" [MAIN] PROBLEM w/base spectrum: ",
                 "lambda should be given in increasing order! : ", i, w.ol_base(i),
                 w.ol_base(i + 1));
        msg.free(" [MAIN] base-file = ", file);
        throw core::Stop("base wavelengths do not increase").at(file);
      }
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

}  // namespace korvandel::input
